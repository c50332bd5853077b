// Loudness measurement of a whole 4-minute stereo track at 44.1 kHz (integrated loudness,
// 4x-oversampled true peak and loudness range), read through the framework's WAV reader from
// memory: what "normalize" waits for after a load and what "analyze" spends before its rhythm
// and harmony stages. One core, wall and CPU time per track.
#include "analysis/LoudnessMeter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{
using namespace larkpin;

constexpr double rate = 44100.0;
constexpr int seconds = 240;

// Noise shaped into a crest and a level that move every second, like music.
const juce::MemoryBlock& trackWav()
{
    static const juce::MemoryBlock block = [] {
        juce::MemoryBlock b;
        const int frames = (int) rate * seconds;
        juce::AudioBuffer<float> audio (2, frames);
        std::mt19937 random (3);
        std::normal_distribution<float> noise (0.0f, 0.1f);
        for (int n = 0; n < frames; ++n)
        {
            const float level = 0.5f + 0.4f * (float) std::sin (2.0 * M_PI * n / (rate * 7.0));
            audio.setSample (0, n, level * noise (random));
            audio.setSample (1, n, level * noise (random));
        }
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (b, false), rate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
        return b;
    }();
    return block;
}

void measureFourMinuteTrack (benchmark::State& state)
{
    const auto& wav = trackWav();
    for (auto _ : state)
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (new juce::MemoryInputStream (wav, false), true));
        const auto figures = measureLoudness (*reader, {});
        benchmark::DoNotOptimize (figures);
    }
    state.counters["x_realtime"] = benchmark::Counter ((double) seconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}
} // namespace

BENCHMARK (measureFourMinuteTrack)->Unit (benchmark::kMillisecond)->Iterations (3);

BENCHMARK_MAIN();
