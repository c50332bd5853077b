#include "tone/ImpulseResampler.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double zeroCrossings = 32.0;   // on each side of the kernel's centre
constexpr double passBand = 0.45;        // of the lower rate

// Blackman window over u in [-1, 1].
double blackman (double u)
{
    return 0.42 + 0.5 * std::cos (pi * u) + 0.08 * std::cos (2.0 * pi * u);
}
} // namespace

std::vector<float> resampleImpulse (const std::vector<float>& input, double fromRate, double toRate)
{
    if (input.empty() || ! (fromRate > 0.0) || ! (toRate > 0.0) || fromRate == toRate)
        return input;

    const double ratio = toRate / fromRate;
    const auto length = (size_t) std::ceil ((double) input.size() * ratio - 1e-9);

    // In input samples: the cut-off (cycles per sample) and the kernel's half width.
    const double cutoff = passBand * std::min (1.0, ratio);
    const double halfWidth = zeroCrossings / (2.0 * cutoff);

    std::vector<float> output (length);
    for (size_t m = 0; m < length; ++m)
    {
        const double t = (double) m / ratio;
        const auto first = (long) std::max (0.0, std::ceil (t - halfWidth));
        const auto last = (long) std::min ((double) input.size() - 1.0, std::floor (t + halfWidth));

        double sum = 0.0;
        for (long n = first; n <= last; ++n)
        {
            const double d = t - (double) n;
            const double w = blackman (d / halfWidth);
            const double x = 2.0 * cutoff * d;
            const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
            sum += input[(size_t) n] * 2.0 * cutoff * sinc * w;
        }
        output[m] = (float) sum;
    }
    return output;
}

} // namespace larkpin
