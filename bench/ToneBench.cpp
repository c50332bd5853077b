// Cost of the monitor tone chain per preset: 48 kHz, 256-sample blocks, a real guitar or
// bass recording as input. Reports the CPU time per second of audio (cpu_per_audio_s) and
// the real-time factor (realtime_x: seconds of audio processed per CPU second, one core).
// The noise gate is measured alone and inside "guitar-lead", at a threshold where it works
// (-50 dBFS: it opens and closes with the recording's notes); "guitar-lead" also with a
// user's cabinet response of 0.1 s and of the longest length, 1 s, in place of its own.

#include "tone/NoiseGate.h"
#include "tone/ToneChain.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <cmath>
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

// Feeds the recording block by block (looping) to `process`, then reports the rates.
template <typename Process>
void runBlocks (benchmark::State& state, const char* recording, Process&& process)
{
    const auto input = loadMono (recording);
    if (input.size() < (size_t) blockSize)
    {
        state.SkipWithError ("recording missing");
        return;
    }

    std::vector<float> block ((size_t) blockSize);
    size_t position = 0;

    for (auto _ : state)
    {
        if (position + (size_t) blockSize > input.size())
            position = 0;
        std::copy (input.begin() + (long) position, input.begin() + (long) position + blockSize, block.begin());
        position += (size_t) blockSize;

        process (block.data());
        benchmark::DoNotOptimize (block.data());
        benchmark::ClobberMemory();
    }

    const double audioSecondsPerBlock = blockSize / sampleRate;
    state.counters["realtime_x"] = benchmark::Counter (audioSecondsPerBlock, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_per_audio_s"] = benchmark::Counter (audioSecondsPerBlock,
                                                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void toneChain (benchmark::State& state, const char* preset, const char* recording, double gateThresholdDb)
{
    larkpin::ToneChain chain;
    chain.setMonitorLevel (70.0);
    chain.prepare (sampleRate, blockSize);
    chain.setPreset (preset);
    chain.setGateThreshold (gateThresholdDb);

    runBlocks (state, recording, [&chain] (float* block)
    {
        float* channels[] = { block };
        juce::AudioBuffer<float> buffer (channels, 1, blockSize);
        chain.process (buffer);
    });
}

void userCabinet (benchmark::State& state, const char* recording, double seconds)
{
    // A decaying noise burst, the shape of a measured cabinet's response.
    std::vector<float> response ((size_t) (seconds * sampleRate));
    juce::Random random (5);
    for (size_t n = 0; n < response.size(); ++n)
        response[n] = (random.nextFloat() * 2.0f - 1.0f) * std::exp (-(float) n / 2000.0f);

    larkpin::ToneChain chain;
    chain.setMonitorLevel (70.0);
    chain.useCabinet (response, sampleRate);
    chain.prepare (sampleRate, blockSize);
    chain.setPreset ("guitar-lead");

    runBlocks (state, recording, [&chain] (float* block)
    {
        float* channels[] = { block };
        juce::AudioBuffer<float> buffer (channels, 1, blockSize);
        chain.process (buffer);
    });
}

void noiseGate (benchmark::State& state, const char* recording)
{
    larkpin::NoiseGate gate;
    gate.prepare (sampleRate);
    gate.setThresholdDb (-50.0f);

    runBlocks (state, recording, [&gate] (float* block) { gate.process (block, blockSize); });
}

constexpr const char* guitar = "chord_006_gtr_p29_A.flac";
constexpr const char* bass = "chord_050_bass_p33_F5_s0_f1.flac";
} // namespace

#define TONE_BENCHMARK(name, preset, recording) \
    BENCHMARK_CAPTURE (toneChain, name, preset, recording, -96.0)->MinTime (0.5)->Repetitions (5)->ReportAggregatesOnly (true)

TONE_BENCHMARK (direct, "direct", guitar);
TONE_BENCHMARK (guitar_clean, "guitar-clean", guitar);
TONE_BENCHMARK (guitar_crunch, "guitar-crunch", guitar);
TONE_BENCHMARK (guitar_lead, "guitar-lead", guitar);
TONE_BENCHMARK (bass_clean, "bass-clean", bass);
TONE_BENCHMARK (bass_drive, "bass-drive", bass);
BENCHMARK_CAPTURE (toneChain, guitar_lead_gated, "guitar-lead", guitar, -50.0)->MinTime (0.5)->Repetitions (5)->ReportAggregatesOnly (true);
BENCHMARK_CAPTURE (userCabinet, guitar_lead_user_0_1s, guitar, 0.1)->MinTime (0.5)->Repetitions (5)->ReportAggregatesOnly (true);
BENCHMARK_CAPTURE (userCabinet, guitar_lead_user_1s, guitar, 1.0)->MinTime (0.5)->Repetitions (5)->ReportAggregatesOnly (true);
BENCHMARK_CAPTURE (noiseGate, alone, guitar)->MinTime (0.5)->Repetitions (5)->ReportAggregatesOnly (true);

BENCHMARK_MAIN();
