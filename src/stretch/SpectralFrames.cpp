/*
 * Runs a multichannel short-time transform with overlap-add. Input goes into one ring per channel;
 * analyse windows one frame of B samples and transforms it, synthesise inverse-transforms a
 * spectrum and adds it, windowed, into an output ring, and readOutput divides that sum by the
 * summed window products at the same position. setLayout sizes everything and then calls
 * buildWindows and reset, so it must precede the rest. Every frame's time origin is its window's
 * peak.
 */
#include "stretch/SpectralFrames.h"
#include "stretch/VectorLoops.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846264338327950288;

// Modified Bessel function of order zero, as a series summed while its terms exceed 1e-4.
double besselI0 (double x) noexcept
{
    double term = 1.0, sum = 0.0;
    for (int m = 0; term > 0.0001;)
    {
        sum += term;
        ++m;
        term *= x * x / (4.0 * m * m);
    }
    return sum;
}

inline int wrap (int index, int length) noexcept
{
    // % keeps the dividend's sign: wrap (−3, 10) turns −3 into 7.
    index %= length;
    return index < 0 ? index + length : index;
}

// destination[j] = sign · window[j] · source[j]
inline void windowed (float* __restrict destination, const float* __restrict window,
                      const float* __restrict source, int count, float sign) noexcept
{
    for (int j = 0; j < count; ++j)
        destination[j] = sign * window[j] * source[j];
}

// destination[j] += window[j] · sign · source[j]
inline void addWindowed (float* __restrict destination, const float* __restrict window,
                         const float* __restrict source, int count, float sign) noexcept
{
    for (int j = 0; j < count; ++j)
        destination[j] += window[j] * (sign * source[j]);
}
} // namespace

// Example: bandwidth 4 gives b = 4 + 8/49 ≈ 4.163 and β = π·√(4.333 − 1) ≈ 5.74. The floor of 2
// keeps the root's argument non-negative; b = 2 gives β = 0, a rectangular window.
double SpectralFrames::kaiserBeta (double bandwidth) noexcept
{
    double b = bandwidth + 8.0 / ((bandwidth + 3.0) * (bandwidth + 3.0)) + 0.25 * std::max (3.0 - bandwidth, 0.0);
    b = std::max (2.0, b);
    return pi * std::sqrt (b * b / 4.0 - 1.0);
}

void SpectralFrames::setLayout (int numChannels, int B, int H)
{
    assert (numChannels >= 1 && B >= 2 && H >= 1 && H <= B);
    channels = numChannels;
    frameSamples = B;
    hopSamples = H;
    // The argument is ceil(B/4), and chooseFftSize returns at least its argument, so fftSize is a
    // multiple of 4 no smaller than B. Example: B = 1000 gives 250, then 256, so fftSize = 1024
    // and 512 bins.
    fftSize = 4 * chooseFftSize ((((B + 1) / 2) + 1) / 2);
    binCount = fftSize / 2;
    inputLength = B + H + 1;
    fft.setSize (fftSize);

    const auto C = static_cast<std::size_t> (channels);
    inputRing.assign (C * static_cast<std::size_t> (inputLength), 0.0f);
    outputRing.assign (C * static_cast<std::size_t> (B), 0.0f);
    windowProducts.assign (static_cast<std::size_t> (B), 0.0f);
    timeBuffer.assign (static_cast<std::size_t> (fftSize), 0.0f);

    buildWindows();
    reset();
}

void SpectralFrames::buildWindows()
{
    const int B = frameSamples, H = hopSamples;
    const double beta = kaiserBeta (static_cast<double> (B) / static_cast<double> (H));
    const double i0Beta = besselI0 (beta);
    const int c = B % 2;

    synthesisWindow.resize (static_cast<std::size_t> (B));
    for (int i = 0; i < B; ++i)
    {
        // r = 0 falls on index B/2 (integer division) for even and odd B alike, so that index is
        // the window's centre.
        const double r = static_cast<double> (2 * i + c) / B - 1.0;
        synthesisWindow[static_cast<std::size_t> (i)] = static_cast<float> (besselI0 (beta * std::sqrt (1.0 - r * r)) / i0Beta);
    }

    // Perfect reconstruction: the squares of the entries H apart sum to 1 for every residue.
    for (int i = 0; i < H; ++i)
    {
        double sum = 0.0;
        for (int j = i; j < B; j += H)
            sum += static_cast<double> (synthesisWindow[static_cast<std::size_t> (j)]) * synthesisWindow[static_cast<std::size_t> (j)];
        const double scale = std::sqrt (sum);
        for (int j = i; j < B; j += H)
            synthesisWindow[static_cast<std::size_t> (j)] = static_cast<float> (synthesisWindow[static_cast<std::size_t> (j)] / scale);
    }
    // With equal windows, the products H apart sum to 1 after the normalisation, and both offsets
    // come out equal, so d below is 0.
    analysisWindow = synthesisWindow;

    auto peakOf = [B] (const std::vector<float>& w)
    {
        int peak = B / 2;
        for (int i = 0; i < B; ++i)
            if (w[static_cast<std::size_t> (i)] > w[static_cast<std::size_t> (peak)])
                peak = i;
        return peak;
    };
    analysisOffset = peakOf (analysisWindow);
    synthesisOffset = peakOf (synthesisWindow);

    const int d = synthesisOffset - analysisOffset;
    const auto N = static_cast<float> (fftSize);
    windowProduct.assign (static_cast<std::size_t> (B), 0.0f);
    // Synthesis sample i meets analysis sample i − d at the same output position once both frames
    // sit on their peaks; the factor fftSize matches a forward-then-inverse gain of N, so dividing
    // by the summed products restores unit gain.
    for (int i = std::max (0, d); i < std::min (B, B + d); ++i)
        windowProduct[static_cast<std::size_t> (i)] = analysisWindow[static_cast<std::size_t> (i - d)] * synthesisWindow[static_cast<std::size_t> (i)] * N;
}

void SpectralFrames::reset() noexcept
{
    const int B = frameSamples, H = hopSamples;
    inputPos = B;
    outputPos = 0;
    std::fill (inputRing.begin(), inputRing.end(), 0.0f);
    std::fill (outputRing.begin(), outputRing.end(), 0.0f);
    std::fill (windowProducts.begin(), windowProducts.end(), 0.0f);

    // Prime the weights with the steady-state sum of frames started at 0, −H, −2H, …, weighted
    // by 0.1 so that the first frames fade in instead of being divided by a near-zero weight.
    addWindowProducts();
    float* wp = windowProducts.data();
    // Suffix sum: wp[i] becomes Σ_k product[i + k·H], the weight at i of frames started at 0, −H,
    // −2H, …. Example with B = 4 and H = 2: wp[0] = p0 + p2 and wp[1] = p1 + p3.
    for (int i = B - H - 1; i >= 0; --i)
        wp[i] += wp[i + H];
    for (int i = 0; i < B; ++i)
        wp[i] = 0.1f * wp[i] + 1e-30f;
    // After moving on by H, the primed sums are those of frames started H, 2H, … before the new
    // outputPos, where the next frame adds its own product.
    advanceOutput (H);
}

void SpectralFrames::writeInput (const float* const* inputs, int from, int to) noexcept
{
    // Only the last B + H samples of [from, to) are kept; the cap stays below inputLength, so one
    // call never overwrites its own samples.
    const int length = std::min (to - from, frameSamples + hopSamples);
    if (length <= 0)
        return;
    // Example: with inputLength 11, inputPos 9 and length 5, positions 9 and 10 are written, then
    // 0 … 2, and inputPos ends at 3.
    const int first = std::min (length, inputLength - inputPos);
    for (int c = 0; c < channels; ++c)
    {
        const float* source = inputs[c] + (to - length);
        float* ring = inputRing.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (inputLength);
        std::memcpy (ring + inputPos, source, sizeof (float) * static_cast<std::size_t> (first));
        std::memcpy (ring, source + first, sizeof (float) * static_cast<std::size_t> (length - first));
    }
    inputPos = (inputPos + length) % inputLength;
}

LARKPIN_VECTOR_LOOPS void SpectralFrames::analyse (int channel, int delay, float* re, float* im) noexcept
{
    const int B = frameSamples, A = analysisOffset, N = fftSize, L = inputLength;
    const float* ring = inputRing.data() + static_cast<std::size_t> (channel) * static_cast<std::size_t> (L);
    const float* w = analysisWindow.data();
    float* t = timeBuffer.data();
    // inputPos is one past the newest sample, so the frame is the B samples ending delay samples
    // before it.
    const int start = wrap (inputPos - delay - B, L);

    // x[j] for j in [j0, j1) windowed into destination[j − j0], splitting at the ring's end.
    auto windowRange = [&] (float* destination, int j0, int j1, float sign)
    {
        int position = (start + j0) % L;
        int j = j0;
        while (j < j1)
        {
            const int count = std::min (j1 - j, L - position);
            windowed (destination + (j - j0), w + j, ring + position, count, sign);
            j += count;
            position = 0;
        }
    };

    // Samples before the peak go to negative times: negated at the end of the buffer.
    windowRange (t + (N - A), 0, A, -1.0f);
    windowRange (t, A, B, 1.0f);
    // fftSize ≥ B keeps the two parts apart; everything between them is zero.
    std::fill (t + (B - A), t + (N - A), 0.0f);

    fft.forward (t, re, im);
}

LARKPIN_VECTOR_LOOPS void SpectralFrames::addWindowProducts() noexcept
{
    const int B = frameSamples, d = synthesisOffset - analysisOffset;
    const int i0 = std::max (0, d), i1 = std::min (B, B + d);
    const float* __restrict product = windowProduct.data();
    float* __restrict wp = windowProducts.data();
    // Product index i lands where synthesise puts windowed sample i, at (outputPos + i) mod B, so
    // each weight matches its numerator.
    int position = (outputPos + i0) % B;
    for (int i = i0; i < i1;)
    {
        const int count = std::min (i1 - i, B - position);
        float* __restrict target = wp + position;
        const float* __restrict source = product + i;
        for (int j = 0; j < count; ++j)
            target[j] += source[j];
        i += count;
        position = 0;
    }
}

LARKPIN_VECTOR_LOOPS void SpectralFrames::synthesise (int channel, const float* re, const float* im) noexcept
{
    const int B = frameSamples, S = synthesisOffset, N = fftSize;
    // The matching weights are added by addWindowProducts, which takes no channel, not here.
    fft.inverse (re, im, timeBuffer.data());
    const float* y = timeBuffer.data();
    const float* w = synthesisWindow.data();
    float* ring = outputRing.data() + static_cast<std::size_t> (channel) * static_cast<std::size_t> (B);

    // outputRing[(outputPos + j) mod B] += w[j] · v[j], v[j] = −y[N − S + j] before the peak
    // (anti-periodic wrap) and y[j − S] from it on.
    auto addRange = [&] (const float* source, int j0, int j1, float sign)
    {
        int position = (outputPos + j0) % B;
        int j = j0;
        while (j < j1)
        {
            const int count = std::min (j1 - j, B - position);
            addWindowed (ring + position, w + j, source + (j - j0), count, sign);
            j += count;
            position = 0;
        }
    };
    // Mirrors analyse: the S samples before the peak come from the end of y with their sign
    // restored.
    addRange (y + (N - S), 0, S, -1.0f);
    addRange (y, S, B, 1.0f);
}

float SpectralFrames::readOutput (int channel) const noexcept
{
    // A sample is final only once every frame covering it has been synthesised and its product
    // added.
    return outputRing[static_cast<std::size_t> (channel) * static_cast<std::size_t> (frameSamples) + static_cast<std::size_t> (outputPos)]
         / windowProducts[static_cast<std::size_t> (outputPos)];
}

void SpectralFrames::advanceOutput() noexcept
{
    for (int c = 0; c < channels; ++c)
        outputRing[static_cast<std::size_t> (c) * static_cast<std::size_t> (frameSamples) + static_cast<std::size_t> (outputPos)] = 0.0f;
    // The floor rather than 0, so that the cleared position reads back as 0.
    windowProducts[static_cast<std::size_t> (outputPos)] = 1e-30f;
    outputPos = (outputPos + 1) % frameSamples;
}

LARKPIN_VECTOR_LOOPS void SpectralFrames::readOutput (int channel, float* destination, int count) const noexcept
{
    const int B = frameSamples;
    const float* ring = outputRing.data() + static_cast<std::size_t> (channel) * static_cast<std::size_t> (B);
    // Reads from outputPos without advancing, splitting the run at the ring's end.
    int position = outputPos;
    for (int i = 0; i < count;)
    {
        const int run = std::min (count - i, B - position);
        float* __restrict out = destination + i;
        const float* __restrict numerator = ring + position;
        const float* __restrict weight = windowProducts.data() + position;
        for (int j = 0; j < run; ++j)
            out[j] = numerator[j] / weight[j];
        i += run;
        position = 0;
    }
}

LARKPIN_VECTOR_LOOPS void SpectralFrames::advanceOutput (int count) noexcept
{
    const int B = frameSamples;
    int position = outputPos;
    for (int i = 0; i < count;)
    {
        const int run = std::min (count - i, B - position);
        for (int c = 0; c < channels; ++c)
            std::fill_n (outputRing.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (B) + static_cast<std::size_t> (position),
                         run, 0.0f);
        std::fill_n (windowProducts.data() + position, run, 1e-30f);
        i += run;
        position = (position + run) % B;
    }
    outputPos = position;
}

} // namespace larkpin
