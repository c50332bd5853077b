// Prints the data behind docs/images/tone-responses.png (drawn by scripts/plot_tone.py):
//
//   cabinet,<model>,<frequency Hz>,<curve dB>,<synthesised response dB>
//   sweep,<preset>,<clean|driven>,<input dB>,<frequency Hz>,<output dB>
//
// The cabinet rows give the model's curve and the magnitude of the impulse response
// synthesised from it at 48 kHz (both normalised to 0 dB at 1 kHz). The sweep rows give each
// preset's output level while an exponential sine sweep runs through the chain at monitor
// level 100, for a quiet (clean) and a loud (driven) input; levels are RMS in dB relative to
// a full-scale sine.

#include "tone/CabinetImpulse.h"
#include "tone/CabinetModel.h"
#include "tone/ToneChain.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

const char* const cabinetNames[] = { "guitar-open", "guitar-closed", "guitar-lead", "bass-modern", "bass-vintage" };
const char* const presetNames[] = { "direct", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" };

struct InputLevel
{
    const char* name;
    float amplitude;
};
constexpr InputLevel inputLevels[] = { { "clean", 0.02f }, { "driven", 0.5f } };

double magnitudeAt (const float* h, int length, double f)
{
    std::complex<double> sum = 0.0;
    for (int n = 0; n < length; ++n)
        sum += (double) h[n] * std::polar (1.0, -2.0 * pi * f * n / sampleRate);
    return std::abs (sum);
}

void printCabinets()
{
    for (const char* name : cabinetNames)
    {
        const auto impulse = larkpin::buildCabinetImpulse (name, sampleRate);
        const float* h = impulse.getReadPointer (0);
        const double curveAt1k = larkpin::cabinetMagnitude (name, 1000.0);
        const double impulseAt1k = magnitudeAt (h, impulse.getNumSamples(), 1000.0);

        for (double f = 20.0; f <= 20000.0; f *= std::pow (2.0, 1.0 / 24.0))
            std::printf ("cabinet,%s,%.2f,%.3f,%.3f\n", name, f,
                         20.0 * std::log10 (larkpin::cabinetMagnitude (name, f) / curveAt1k),
                         20.0 * std::log10 (magnitudeAt (h, impulse.getNumSamples(), f) / impulseAt1k));
    }
}

// Exponential sweep from f0 to f1 over the given seconds; the output RMS is measured in
// windows and reported at each window's instantaneous frequency.
void printSweep (const char* preset, const InputLevel& level)
{
    const double f0 = 40.0, f1 = 16000.0, seconds = 10.0;
    const int length = (int) (seconds * sampleRate);
    const double rate = std::log (f1 / f0);

    std::vector<float> signal ((size_t) length);
    for (int n = 0; n < length; ++n)
    {
        const double t = n / sampleRate;
        signal[(size_t) n] = level.amplitude * (float) std::sin (2.0 * pi * f0 * seconds / rate * (std::exp (t / seconds * rate) - 1.0));
    }

    larkpin::ToneChain chain;
    chain.setMonitorLevel (100.0);
    chain.prepare (sampleRate, blockSize);
    chain.setPreset (preset);
    for (int start = 0; start < length; start += blockSize)
    {
        float* channels[] = { signal.data() + start };
        juce::AudioBuffer<float> block (channels, 1, std::min (blockSize, length - start));
        chain.process (block);
    }

    const int window = 4096, hop = 1024;
    for (int start = hop; start + window <= length; start += hop)
    {
        double out = 0;
        for (int n = start; n < start + window; ++n)
            out += (double) signal[(size_t) n] * signal[(size_t) n];
        const double fullScaleSine = 0.5 * window;
        const double t = (start + window / 2) / sampleRate;
        const double f = f0 * std::exp (t / seconds * rate);
        std::printf ("sweep,%s,%s,%.1f,%.2f,%.3f\n", preset, level.name, 20.0 * std::log10 (level.amplitude), f,
                     10.0 * std::log10 (std::max (out, 1e-30) / fullScaleSine));
    }
}
} // namespace

int main()
{
    printCabinets();
    for (const char* preset : presetNames)
        for (const auto& level : inputLevels)
            printSweep (preset, level);
    return 0;
}
