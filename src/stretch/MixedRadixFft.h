#pragma once

#include <cstddef>
#include <vector>

namespace larkpin
{

// Single-precision complex FFT of size M = P × m (P a power of two, m = 1, 3 or 5) over split
// real and imaginary arrays. Unscaled in both directions; the inverse uses conjugated twiddles.
// setSize allocates every table and the scratch area; forward and inverse never allocate.
class MixedRadixFft
{
public:
    void setSize (int size);

    int getSize() const noexcept { return size; }
    int getInnerSize() const noexcept { return innerSize; }
    int getOuterFactor() const noexcept { return outerFactor; }

    // Out of place: the input arrays must not overlap the output arrays.
    void forward (const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept;
    void inverse (const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept;

private:
    template <bool inverse>
    void transform (const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept;

    template <bool inverse>
    void powerOfTwo (const float* inRe, const float* inIm, int stride,
                     float* outRe, float* outIm, float* tmpRe, float* tmpIm, int n) const noexcept;

    template <bool inverse>
    void outerPass (float* re, float* im) const noexcept;

    // The twiddles e^(−2πi·r·j/n), r = 1, 2, 3, of one radix-4 level of size n, laid out
    // contiguously so that the level's butterfly loop reads them with unit stride.
    struct Level
    {
        int n = 0;
        std::size_t offset = 0;
    };
    const Level& levelFor (int n) const noexcept;

    int size = 0, innerSize = 0, outerFactor = 1;

    std::vector<float> innerRe, innerIm;          // e^(−2πi·j/P), j < 3P/4
    std::vector<float> levelTwiddles;             // per level: w1re w1im w2re w2im w3re w3im, n/4 each
    std::vector<Level> levels;
    std::vector<float> outerRe, outerIm;          // e^(−2πi·i·j/M), index i + (j − 1)·P
    std::vector<float> scratchRe, scratchIm;      // M values each
};

} // namespace larkpin
