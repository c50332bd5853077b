/*
 * Synthesises a cabinet's impulse response from its magnitude curve. buildCabinetImpulse looks up
 * the named model's curve and turns it into a minimum-phase response through the real cepstrum. It
 * then adds the model's early reflections, fades the tail and scales the peak, each step working
 * in place on the single channel returned by the first. The order matters: reflections copy the
 * response before the fade, and normalising last keeps the peak at cabinetPeak whatever the
 * earlier steps added.
 */
#include "tone/CabinetImpulse.h"

#include "tone/ComplexFft.h"

#include <cmath>
#include <complex>
#include <vector>

namespace larkpin
{

juce::AudioBuffer<float> minimumPhaseCabinetImpulse (const CabinetModel& model, double sampleRate)
{
    constexpr int N = cabinetFftSize;
    constexpr int half = N / 2;
    // Order 12 gives 4096 points, the same as cabinetFftSize; only the first 2048 samples of the
    // result are kept.
    const ComplexFft fft (12);
    std::vector<std::complex<double>> c ((size_t) N);

    // Log magnitude, mirrored so that the cepstrum is real and even.
    for (int k = 0; k <= half; ++k)
    {
        // Bin k lies at k·sampleRate/N Hz, e.g. bin 100 at 48 kHz is about 1171.9 Hz. The floor of
        // 1e-5 (-100 dB) keeps the log finite where the curve falls to zero.
        const double L = std::log (std::max (0.00001, cabinetMagnitude (model, k * sampleRate / N)));
        c[(size_t) k] = L;
        if (k > 0 && k < half)
            c[(size_t) (N - k)] = L;
    }

    // The inverse transform of a real, even log spectrum is the real cepstrum.
    fft.inverse (c.data());

    // Fold the cepstrum onto positive quefrencies: the causal, minimum-phase part.
    for (int k = 1; k < half; ++k)
        c[(size_t) k] = { 2.0 * c[(size_t) k].real(), c[(size_t) k].imag() };
    // Bins 0 and half are kept, positive quefrencies doubled and negative ones cleared. This gives
    // the cepstrum of the minimum-phase response with the same magnitude.
    for (int k = half + 1; k < N; ++k)
        c[(size_t) k] = 0.0;

    // Back to a now complex log spectrum. Taking exp of the real part as magnitude and the
    // imaginary part as phase gives the minimum-phase spectrum, and the inverse yields its impulse
    // response.
    fft.forward (c.data());
    for (auto& z : c)
        z = std::exp (z.real()) * std::complex<double> (std::cos (z.imag()), std::sin (z.imag()));
    fft.inverse (c.data());

    juce::AudioBuffer<float> response (1, cabinetImpulseLength);
    auto* h = response.getWritePointer (0);
    for (int n = 0; n < cabinetImpulseLength; ++n)
    {
        const auto sample = static_cast<float> (c[(size_t) n].real());
        h[n] = std::isfinite (sample) ? sample : 0.0f;
    }
    return response;
}

// E.g. 0.58 ms at 48 kHz is 27.84 samples, which rounds to 28.
int reflectionDelaySamples (float delayMs, double sampleRate)
{
    // nearbyint rounds halves to even in the default rounding mode.
    return static_cast<int> (std::nearbyint (sampleRate * delayMs / 1000.0));
}

void addEarlyReflections (float* response, int length, const ReflectionSet& reflections, double sampleRate)
{
    // Each reflection is fed from this copy of the direct response, so reflections never pick up
    // one another's additions.
    const std::vector<float> direct (response, response + length);

    for (int r = 0; r < reflections.count; ++r)
    {
        const auto& reflection = reflections.taps[(size_t) r];
        const int delay = reflectionDelaySamples (reflection.delayMs, sampleRate);
        // A negative delay, or one at or past the end, would add nothing inside the buffer, so it
        // is skipped.
        if (delay < 0 || delay >= length)
            continue;

        for (int n = delay; n < length; ++n)
            response[n] += reflection.gain * direct[(size_t) (n - delay)];
    }
}

void fadeCabinetTail (float* response)
{
    const double pi = 3.14159265358979323846;
    // fadeStart is 2048 - 307 = 1741. The gain is 1 there and falls to about 2.6e-5 at the last
    // sample, never exactly 0.
    const int fadeStart = cabinetImpulseLength - cabinetFadeLength;

    for (int n = fadeStart; n < cabinetImpulseLength; ++n)
        response[n] *= static_cast<float> ((std::cos ((double) (n - fadeStart) / cabinetFadeLength * pi) + 1.0) * 0.5);
}

void normaliseCabinetPeak (float* response, int length)
{
    float p = 0.0f;
    for (int n = 0; n < length; ++n)
        p = std::max (p, std::abs (response[n]));

    // An all-zero response is left as it is rather than divided by zero.
    if (p > 0.0f)
    {
        const float scale = cabinetPeak / p;
        for (int n = 0; n < length; ++n)
            response[n] *= scale;
    }
}

juce::AudioBuffer<float> buildCabinetImpulse (const juce::String& modelName, double sampleRate)
{
    // Curve and reflections are looked up separately: an unknown name beginning with "guitar" gets
    // the bass-vintage curve with the guitar reflections.
    auto response = minimumPhaseCabinetImpulse (cabinetModelFromName (modelName), sampleRate);
    auto* h = response.getWritePointer (0);

    addEarlyReflections (h, cabinetImpulseLength, reflectionSetFromName (modelName), sampleRate);
    fadeCabinetTail (h);
    normaliseCabinetPeak (h, cabinetImpulseLength);
    return response;
}

} // namespace larkpin
