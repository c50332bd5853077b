#pragma once

#include <vector>

namespace larkpin
{

// The transform size the stretch engine uses for a wanted size s: q × p with p a power of two
// (at least 16 once s > 1, and large enough that 8p ≥ s) and q = ceil(s / p), 7 raised to 8.
// Every result therefore has no odd factor other than 1, 3 or 5.
int chooseFftSize (int wantedSize) noexcept;

// Real FFT of size N (a multiple of 4) whose bins sit half a bin above the usual ones:
//   forward  X[k] = Σₙ x[n]·e^(−2πi·n·(k + 1/2)/N),        k = 0 … N/2 − 1
//   inverse  y[n] = 2·Re(Σₖ X[k]·e^(+2πi·n·(k + 1/2)/N)),   n = 0 … N − 1
// No DC and no Nyquist bin; forward then inverse multiplies by N. The transform is
// anti-periodic in n: a sample at n − N acts as the sample at n with its sign inverted.
// The real side is N contiguous floats; the spectral side is N/2 bins, either as split real and
// imaginary arrays or as interleaved (re, im) pairs.
//
// Computed as one complex FFT of size N/2 (FFTW, planned in setSize) between a pre-twiddle and
// the even/odd split. forward and inverse never allocate; one object is used by one thread at a
// time.
class HalfBinRealFft
{
public:
    HalfBinRealFft() = default;
    ~HalfBinRealFft();
    HalfBinRealFft (const HalfBinRealFft&) = delete;
    HalfBinRealFft& operator= (const HalfBinRealFft&) = delete;

    void setSize (int N);
    int getSize() const noexcept { return size; }

    void forward (const float* x, float* re, float* im) noexcept;
    void inverse (const float* re, const float* im, float* x) noexcept;

    void forward (const float* x, float* spectrum) noexcept;
    void inverse (const float* spectrum, float* x) noexcept;

private:
    void release() noexcept;
    void twiddleIn (const float* x) noexcept;
    void twiddleOut (float* x) noexcept;
    void unpack (float* re, float* im) noexcept;
    void pack (const float* re, const float* im) noexcept;

    int size = 0, half = 0;
    std::vector<float> preRe, preIm;    // t[i] = e^(−2πi·i/N), i < N/2
    std::vector<float> postRe, postIm;  // u[i] = e^(i·(−2π·(i + 1/2)/N − π/2)), i ≤ N/4
    std::vector<float> splitRe, splitIm;  // the transform's side, split
    std::vector<float> binsRe, binsIm;    // the interleaved functions' bins, split
    float* packed = nullptr;            // N/2 interleaved complex values each, FFTW-aligned
    float* transformed = nullptr;
    void* forwardPlan = nullptr;        // packed → transformed, e^(−) and e^(+)
    void* inversePlan = nullptr;
};

} // namespace larkpin
