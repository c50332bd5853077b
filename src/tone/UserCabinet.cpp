/*
 * Readies a user's mono cabinet response for a device rate by resampling it and cutting an
 * overlong tail. A silent or non-finite result is rejected, and anything else is scaled to the
 * mean energy of the synthesised cabinets.
 */
#include "tone/UserCabinet.h"

#include "tone/CabinetImpulse.h"
#include "tone/CabinetModel.h"
#include "tone/ImpulseResampler.h"

#include <cmath>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846;

double energyOf (const float* x, size_t length)
{
    double sum = 0.0;
    for (size_t n = 0; n < length; ++n)
        sum += (double) x[n] * x[n];
    return sum;
}
} // namespace

double synthesisedCabinetEnergy (double sampleRate)
{
    const auto names = cabinetModelNames();
    double sum = 0.0;
    for (const auto& name : names)
    {
        const auto response = buildCabinetImpulse (name, sampleRate);
        sum += energyOf (response.getReadPointer (0), (size_t) response.getNumSamples());
    }
    return sum / (double) names.size();
}

std::vector<float> prepareUserCabinet (const std::vector<float>& response, double fileRate, double deviceRate)
{
    auto h = resampleImpulse (response, fileRate, deviceRate);

    const auto longest = (size_t) std::lround (userCabinetMaxSeconds * deviceRate);
    if (h.size() > longest)
    {
        h.resize (longest);
        const auto fade = std::min (h.size(), (size_t) std::lround (userCabinetCutFadeSeconds * deviceRate));
        // The count i runs back from the last sample, so the gain there is 0 and it nears 1 at i =
        // fade - 1; at 48 kHz this is 480 samples.
        for (size_t i = 0; i < fade; ++i)
            h[h.size() - 1 - i] *= (float) (0.5 - 0.5 * std::cos (pi * (double) i / (double) fade));
    }

    // Below -120 dB of a unit impulse there is nothing to bring up to loudness.
    const double energy = energyOf (h.data(), h.size());
    // The negated comparison also rejects a NaN energy, for which every comparison is false.
    if (! (energy >= 1e-12) || ! std::isfinite (energy))
        return {};

    // Energy grows with the gain squared, so the square root of the ratio brings h to the
    // synthesised mean.
    const auto scale = (float) std::sqrt (synthesisedCabinetEnergy (deviceRate) / energy);
    for (auto& s : h)
        s *= scale;
    return h;
}

} // namespace larkpin
