/*
 * Runs the gate sample by sample. A one-pole smoother of the squared signal is compared with the
 * threshold as power, a hold counter delays closing, and the gain moves in fixed linear steps.
 * prepare turns the timings into per-sample values; until it runs, the defaults make each step a
 * full one with no hold.
 */
#include "tone/NoiseGate.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{

void NoiseGate::prepare (double sampleRate) noexcept
{
    const double rate = std::max (1.0, sampleRate);
    // One-pole coefficient for a 2 ms time constant: at 48 kHz, 1 - exp(-1/96) ≈ 0.0104.
    keyCoefficient = static_cast<float> (1.0 - std::exp (-1.0 / (keyTimeConstantSeconds * rate)));
    openStep = static_cast<float> (1.0 / std::max (1.0, openSeconds * rate));
    closeStep = static_cast<float> (1.0 / std::max (1.0, closeSeconds * rate));
    // 50 ms is 2400 samples at 48 kHz.
    holdSamples = static_cast<int> (std::lround (holdSeconds * rate));
    reset();
}

void NoiseGate::setThresholdDb (float dB) noexcept
{
    thresholdDb = std::isnan (dB) ? lowestThresholdDb : std::clamp (dB, lowestThresholdDb, highestThresholdDb);
    neverCloses = thresholdDb <= lowestThresholdDb;
    // The key is a mean square, so dB/10 applies: -40 dBFS becomes 1e-4.
    thresholdPower = std::pow (10.0f, thresholdDb / 10.0f);
}

void NoiseGate::reset() noexcept
{
    keyPower = 0.0f;
    gain = 1.0f;
    holdLeft = holdSamples;
}

void NoiseGate::process (float* x, int numSamples) noexcept
{
    // Fully open and never closing: the samples pass untouched, bit for bit.
    if (neverCloses && gain >= 1.0f)
        return;

    for (int i = 0; i < numSamples; ++i)
    {
        keyPower += keyCoefficient * (x[i] * x[i] - keyPower);

        if (neverCloses || keyPower >= thresholdPower)
            holdLeft = holdSamples;
        else if (holdLeft > 0)
            --holdLeft;

        // At 48 kHz opening takes 24 samples and closing, once the hold has run out, 3840.
        gain = holdLeft > 0 ? std::min (1.0f, gain + openStep) : std::max (0.0f, gain - closeStep);
        x[i] *= gain;
    }

    // A non-finite sample would leave the key stuck; start it again from silence.
    if (! std::isfinite (keyPower))
        keyPower = 0.0f;
}

} // namespace larkpin
