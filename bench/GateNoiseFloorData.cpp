// Prints the data behind docs/images/gate-noise-floor.png (drawn by scripts/plot_gate.py): a
// phrase of two guitar notes (-20 dBFS peak) over -60 dBFS hiss through "guitar-lead" at
// monitor level 100, without the gate and with it at -50 dBFS.
//
//   level,<input|ungated|gated>,<time s>,<RMS dBFS over 10 ms>
//   spectrum,<input|ungated|gated>,<frequency Hz>,<dB re a full-scale sine>
//
// The spectrum rows are the average spectrum (Hann windows of 4096 samples, half overlap) of
// the hiss alone, between the notes once the gate has closed (1.1 s to 1.5 s). A level or
// spectrum of digital silence, or below it, is printed as -200.

#include "tone/ToneChain.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr double floorDb = -200.0;

std::vector<float> note (const char* name, size_t length)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto file = juce::File (LARKPIN_DATA_DIR).getChildFile ("instruments").getChildFile (name);
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio (1, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, false);
    const float* x = audio.getReadPointer (0);
    const float peak = audio.getMagnitude (0, 0, audio.getNumSamples());
    int onset = 0;
    while (onset < audio.getNumSamples() && std::abs (x[onset]) < 0.01f * peak)
        ++onset;

    std::vector<float> out (length, 0.0f);
    for (size_t n = 0; n < length && onset + (int) n < audio.getNumSamples(); ++n)
        out[n] = x[onset + (int) n] * 0.1f / peak;
    const size_t fade = 240;
    for (size_t n = 0; n < fade; ++n)
        out[length - 1 - n] *= (float) n / (float) fade;
    return out;
}

std::vector<float> phrase()
{
    const auto samples = [] (double seconds) { return (size_t) std::lround (seconds * sampleRate); };
    std::mt19937 generator (7);
    std::normal_distribution<double> hiss (0.0, 0.001);
    std::vector<float> x (samples (2.56));   // 480 blocks
    for (auto& s : x)
        s = (float) hiss (generator);
    for (const auto& [name, at] : { std::pair { "note_052_gtr_p27_A2.flac", 0.3 }, std::pair { "note_057_gtr_p27_G3.flac", 1.6 } })
    {
        const auto n = note (name, samples (0.6));
        for (size_t i = 0; i < n.size(); ++i)
            x[samples (at) + i] += n[i];
    }
    return x;
}

std::vector<float> throughChain (std::vector<float> x, double gateThresholdDb)
{
    larkpin::ToneChain chain;
    chain.setMonitorLevel (100.0);
    chain.prepare (sampleRate, blockSize);
    chain.setPreset ("guitar-lead");
    chain.setGateThreshold (gateThresholdDb);
    for (size_t start = 0; start + blockSize <= x.size(); start += blockSize)
    {
        float* channels[] = { x.data() + start };
        juce::AudioBuffer<float> block (channels, 1, blockSize);
        chain.process (block);
    }
    return x;
}

double dB (double power)
{
    return power > 0.0 ? std::max (floorDb, 10.0 * std::log10 (power)) : floorDb;
}

void printLevels (const char* name, const std::vector<float>& x)
{
    const size_t window = 480;
    for (size_t start = 0; start + window <= x.size(); start += window)
    {
        double sum = 0.0;
        for (size_t n = start; n < start + window; ++n)
            sum += (double) x[n] * x[n];
        std::printf ("level,%s,%.3f,%.2f\n", name, (double) (start + window / 2) / sampleRate, dB (sum / (double) window));
    }
}

void printSpectrum (const char* name, const std::vector<float>& x, size_t from, size_t to)
{
    constexpr int order = 12, size = 1 << order;
    juce::dsp::FFT fft (order);
    std::vector<double> power (size / 2 + 1, 0.0);
    std::vector<float> frame (2 * size);
    int frames = 0;
    double windowSum = 0.0;
    for (int n = 0; n < size; ++n)
        windowSum += 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * n / size);

    for (size_t start = from; start + size <= to; start += size / 2, ++frames)
    {
        std::fill (frame.begin(), frame.end(), 0.0f);
        for (int n = 0; n < size; ++n)
            frame[(size_t) n] = x[start + (size_t) n] * (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * n / size));
        fft.performFrequencyOnlyForwardTransform (frame.data());
        for (int k = 0; k <= size / 2; ++k)
            power[(size_t) k] += (double) frame[(size_t) k] * frame[(size_t) k];
    }
    // A full-scale sine gives a peak of windowSum / 2 in its bin: that is 0 dB.
    const double reference = (windowSum / 2.0) * (windowSum / 2.0);
    for (int k = 1; k <= size / 2; ++k)
        std::printf ("spectrum,%s,%.2f,%.2f\n", name, k * sampleRate / size, dB (power[(size_t) k] / frames / reference));
}
} // namespace

int main()
{
    const auto input = phrase();
    const auto ungated = throughChain (input, -96.0);
    const auto gated = throughChain (input, -50.0);

    printLevels ("input", input);
    printLevels ("ungated", ungated);
    printLevels ("gated", gated);

    const auto from = (size_t) (1.1 * sampleRate), to = (size_t) (1.5 * sampleRate);
    printSpectrum ("input", input, from, to);
    printSpectrum ("ungated", ungated, from, to);
    printSpectrum ("gated", gated, from, to);
    return 0;
}
