// Cost of the monitor tone chain per preset: 48 kHz, 256-sample blocks, a real guitar or
// bass recording as input. Reports the CPU time per second of audio (cpu_per_audio_s) and
// the real-time factor (realtime_x: seconds of audio processed per CPU second, one core).

#include "tone/ToneChain.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

std::vector<float> loadMono (const char* name)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto file = juce::File (LARKPIN_DATA_DIR).getChildFile ("instruments").getChildFile (name);
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return std::vector<float> (48000, 0.0f);

    juce::AudioBuffer<float> audio (1, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, false);
    return { audio.getReadPointer (0), audio.getReadPointer (0) + audio.getNumSamples() };
}

void toneChain (benchmark::State& state, const char* preset, const char* recording)
{
    const auto input = loadMono (recording);
    if (input.size() < (size_t) blockSize)
    {
        state.SkipWithError ("recording missing");
        return;
    }

    larkpin::ToneChain chain;
    chain.setMonitorLevel (70.0);
    chain.prepare (sampleRate, blockSize);
    chain.setPreset (preset);

    std::vector<float> block ((size_t) blockSize);
    float* channels[] = { block.data() };
    size_t position = 0;

    for (auto _ : state)
    {
        if (position + (size_t) blockSize > input.size())
            position = 0;
        std::copy (input.begin() + (long) position, input.begin() + (long) position + blockSize, block.begin());
        position += (size_t) blockSize;

        juce::AudioBuffer<float> buffer (channels, 1, blockSize);
        chain.process (buffer);
        benchmark::DoNotOptimize (block.data());
        benchmark::ClobberMemory();
    }

    const double audioSecondsPerBlock = blockSize / sampleRate;
    state.counters["realtime_x"] = benchmark::Counter (audioSecondsPerBlock, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_per_audio_s"] = benchmark::Counter (audioSecondsPerBlock,
                                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr const char* guitar = "chord_006_gtr_p29_A.flac";
constexpr const char* bass = "chord_050_bass_p33_F5_s0_f1.flac";
} // namespace

#define TONE_BENCHMARK(name, preset, recording) \
    BENCHMARK_CAPTURE (toneChain, name, preset, recording)->MinTime (0.5)->Repetitions (5)->ReportAggregatesOnly (true)

TONE_BENCHMARK (direct, "direct", guitar);
TONE_BENCHMARK (guitar_clean, "guitar-clean", guitar);
TONE_BENCHMARK (guitar_crunch, "guitar-crunch", guitar);
TONE_BENCHMARK (guitar_lead, "guitar-lead", guitar);
TONE_BENCHMARK (bass_clean, "bass-clean", bass);
TONE_BENCHMARK (bass_drive, "bass-drive", bass);

BENCHMARK_MAIN();
