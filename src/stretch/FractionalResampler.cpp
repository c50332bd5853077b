/*
 * Resamples several channels by a fractional ratio with a Kaiser-windowed sinc filter. Input goes
 * into one linear buffer per channel, and each output is read at a fractional position that grows
 * by ratio per output sample. The kernel is stored at phases + 1 fractional offsets and linearly
 * interpolated between neighbouring rows. The call order is prepare first, then per block
 * inputNeeded, writing through inputSpace, appended, and produce, which shifts consumed input to
 * the front.
 */
#include "stretch/FractionalResampler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846264338327950288;
constexpr double kaiserBeta = 9.0;  // about 90 dB of stopband

double besselI0 (double x) noexcept
{
    double term = 1.0, sum = 0.0;
    // Sums the series of ((x/2)^m / m!)^2, stopping once a term drops below 1e-12 of the sum; the
    // m == 0 test makes sure the first term is added.
    for (int m = 0; term > 1.0e-12 * sum || m == 0;)
    {
        sum += term;
        ++m;
        term *= x * x / (4.0 * m * m);
    }
    return sum;
}

// Cutoff as a fraction of the input's Nyquist frequency: just below the output's Nyquist
// frequency when reading faster (so nothing folds back), just below the input's otherwise.
double cutoffFor (double ratio) noexcept
{
    return ratio > 1.0 ? 0.9 / ratio : 0.95;
}
} // namespace

void FractionalResampler::prepare (int numChannels, int maximumOutput, double maximumRatio)
{
    channels = numChannels;
    // Room for the input that maximumOutput outputs at maximumRatio can read, plus the filter's
    // reach on both sides and a small margin.
    capacity = static_cast<int> (std::ceil (maximumOutput * maximumRatio)) + 2 * taps + 4;
    buffer.assign (static_cast<std::size_t> (channels) * static_cast<std::size_t> (capacity), 0.0f);
    coefficients.assign (static_cast<std::size_t> (taps), 0.0f);

    window.resize (static_cast<std::size_t> ((phases + 1) * taps));
    const double i0Beta = besselI0 (kaiserBeta);
    for (int p = 0; p <= phases; ++p)
        for (int k = 0; k < taps; ++k)
        {
            // The extra row p == phases equals the next whole offset, so interpolating from row
            // phases − 1 still has a row above it.
            const double r = (k - halfTaps + 1 - static_cast<double> (p) / phases) / halfTaps;
            const double inside = std::max (0.0, 1.0 - r * r);
            window[static_cast<std::size_t> (p * taps + k)] = static_cast<float> (besselI0 (kaiserBeta * std::sqrt (inside)) / i0Beta);
        }
    kernel.resize (window.size());
    // Zero makes setRatio rebuild the kernel, since it returns early on an unchanged ratio.
    ratio = 0.0;
    setRatio (1.0);
    reset();
}

void FractionalResampler::setRatio (double newRatio) noexcept
{
    if (newRatio == ratio)
        return;
    ratio = newRatio;
    const double c = cutoffFor (ratio);
    for (int p = 0; p <= phases; ++p)
        for (int k = 0; k < taps; ++k)
        {
            const double d = k - halfTaps + 1 - static_cast<double> (p) / phases;
            const double x = pi * c * d;
            const double sinc = std::abs (x) < 1.0e-9 ? 1.0 : std::sin (x) / x;
            const auto i = static_cast<std::size_t> (p * taps + k);
            // Scaling by the cutoff keeps the gain at zero frequency near one when the cutoff is
            // lowered.
            kernel[i] = static_cast<float> (c * sinc) * window[i];
        }
}

void FractionalResampler::reset() noexcept
{
    std::fill (buffer.begin(), buffer.end(), 0.0f);
    // Sample halfTaps is the first appended one, so the first output is centred on it with zeros
    // as its history.
    filled = halfTaps;
    position = halfTaps;
}

int FractionalResampler::inputNeeded (int outputs) const noexcept
{
    if (outputs <= 0)
        return 0;
    const double last = position + (outputs - 1) * ratio;
    // For example, with ratio 0.5 and position = filled = halfTaps, three outputs end at halfTaps
    // + 1 and need halfTaps + 2 more input samples.
    return std::max (0, static_cast<int> (std::floor (last)) + halfTaps + 1 - filled);
}

float* FractionalResampler::inputSpace (int channel) noexcept
{
    return buffer.data() + static_cast<std::size_t> (channel) * static_cast<std::size_t> (capacity) + static_cast<std::size_t> (filled);
}

void FractionalResampler::appended (int count) noexcept
{
    // Samples beyond capacity are not counted.
    filled = std::min (capacity, filled + count);
}

void FractionalResampler::produce (float* const* outputs, int count) noexcept
{
    assert (inputNeeded (count) == 0);
    const double base = position;
    float* __restrict h = coefficients.data();
    for (int j = 0; j < count; ++j)
    {
        const double x = base + j * ratio;
        const double whole = std::floor (x);
        const double scaled = (x - whole) * phases;
        // Clamping keeps h1 inside the table; g may then reach one.
        const int p = std::min (phases - 1, static_cast<int> (scaled));
        const auto g = static_cast<float> (scaled - p);
        const float* __restrict h0 = kernel.data() + p * taps;
        const float* __restrict h1 = h0 + taps;
        for (int k = 0; k < taps; ++k)
            h[k] = h0[k] + g * (h1[k] - h0[k]);

        const int first = static_cast<int> (whole) - halfTaps + 1;
        for (int c = 0; c < channels; ++c)
        {
            const float* __restrict in = buffer.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (capacity) + first;
            // Eight running sums: a fixed association the compiler can keep in vector lanes.
            float lanes[8] = {};
            for (int k = 0; k < taps; k += 8)
                for (int l = 0; l < 8; ++l)
                    lanes[l] += in[k + l] * h[k + l];
            outputs[c][j] = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
        }
    }
    position = base + count * ratio;

    // Drop what no later output reads.
    const int unused = std::max (0, static_cast<int> (std::floor (position)) - halfTaps + 1);
    if (unused > 0)
    {
        for (int c = 0; c < channels; ++c)
        {
            float* ring = buffer.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (capacity);
            std::memmove (ring, ring + unused, sizeof (float) * static_cast<std::size_t> (std::max (0, filled - unused)));
        }
        filled = std::max (0, filled - unused);
        position -= unused;
    }
}

} // namespace larkpin
