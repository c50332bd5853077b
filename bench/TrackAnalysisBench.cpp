// Cost of the track analysis of a 4-minute stereo 44.1 kHz file (the budget is 4 s of one core),
// whole and by stage, from an in-memory WAV and FLAC. The music is the project's rendered
// backing track looped when it is there, else a synthesised chord loop with a beat.
#include "analysis/AnalysisSignal.h"
#include "analysis/BeatAlignment.h"
#include "analysis/BeatTracker.h"
#include "analysis/Chromagram.h"
#include "analysis/OnsetEnvelope.h"
#include "analysis/TrackAnalysis.h"

#include "CpuTimeReporter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace
{
using namespace larkpin;

// The encoded files use this rate, and a backing file is used only when its rate equals it
// exactly.
constexpr double rate = 44100.0;
constexpr int seconds = 240;

// Tries the FLAC and then the WAV backing file under LARKPIN_DATA_DIR and returns the first one
// that opens at 44.1 kHz. Otherwise it returns an 8-second synthesised loop.
juce::AudioBuffer<float> loopSource()
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (const char* name : { "backing/backing_rock_E_100bpm.flac", "backing/backing_rock_E_100bpm.wav" })
    {
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (LARKPIN_DATA_DIR).getChildFile (name)));
        if (reader != nullptr && reader->sampleRate == rate)
        {
            juce::AudioBuffer<float> buffer (2, (int) reader->lengthInSamples);
            reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
            return buffer;
        }
    }
    // Four bars of C G Am F at 120 BPM: a bass root and the triad struck on every beat.
    juce::AudioBuffer<float> buffer (2, (int) (8.0 * rate));
    // addSample adds to what is already there, so the buffer must start silent.
    buffer.clear();
    // Semitones above C for C, G, A and F. A 4 is a major third, and the 3 makes the A chord
    // minor.
    const int roots[] = { 0, 7, 9, 5 };
    const int thirds[] = { 4, 4, 3, 4 };
    // Sixteen half-second beats fill the 8 s buffer exactly. Each beat writes only its own slice.
    for (int beat = 0; beat < 16; ++beat)
        for (int i = 0; i < (int) (0.5 * rate); ++i)
        {
            const double t = i / rate;
            const int root = roots[beat / 4];
            // A bass root from 65.4 Hz: G, at 7 semitones, gives 65.4 × 2^(7/12) ≈ 98 Hz.
            double v = 0.3 * std::sin (2.0 * M_PI * 65.4 * std::pow (2.0, root / 12.0) * t);
            for (int interval : { 0, thirds[beat / 4], 7 })
                v += 0.1 * std::sin (2.0 * M_PI * 261.6 * std::pow (2.0, (root + interval) / 12.0) * t);
            // Each beat decays with a 0.3 s time constant. By the end of the beat, t = 0.5 s, it
            // is down to about e^-1.67 ≈ 0.19.
            const auto sample = (float) (v * std::exp (-t / 0.3));
            buffer.addSample (0, beat * (int) (0.5 * rate) + i, sample);
            buffer.addSample (1, beat * (int) (0.5 * rate) + i, sample);
        }
    return buffer;
}

// The 4-minute file, encoded once per format.
const juce::MemoryBlock& encoded (bool flac)
{
    // Writes 240 s of 16-bit stereo by repeating the loop and cutting the last copy short. The 8 s
    // synthesised loop fits exactly 30 times.
    static const auto make = [] (bool asFlac)
    {
        const auto loop = loopSource();
        juce::MemoryBlock block;
        std::unique_ptr<juce::AudioFormat> format;
        if (asFlac)
            format = std::make_unique<juce::FlacAudioFormat>();
        else
            format = std::make_unique<juce::WavAudioFormat>();
        std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (new juce::MemoryOutputStream (block, false), rate, 2, 16, {}, 0));
        for (int done = 0; done < seconds * (int) rate;)
        {
            const int count = std::min (loop.getNumSamples(), seconds * (int) rate - done);
            writer->writeFromAudioSampleBuffer (loop, 0, count);
            done += count;
        }
        // Destroying the writer finalises the stream's header and flushes it into `block`. The
        // block is incomplete before that.
        writer.reset();
        return block;
    };
    // Both formats are encoded on the first call, whichever one is asked for. Later calls reuse
    // them.
    static const juce::MemoryBlock wav = make (false), flacBlock = make (true);
    return flac ? flacBlock : wav;
}

std::unique_ptr<juce::AudioFormatReader> readerOf (bool flac)
{
    const auto& block = encoded (flac);
    // The stream reads the static block in place and does not keep a copy, so the block outlives
    // every reader.
    auto* stream = new juce::MemoryInputStream (block, false);
    if (flac)
        return std::unique_ptr<juce::AudioFormatReader> (juce::FlacAudioFormat().createReaderFor (stream, true));
    return std::unique_ptr<juce::AudioFormatReader> (juce::WavAudioFormat().createReaderFor (stream, true));
}

// The progress callback never cancels, so every analysis runs to the end.
bool keepGoing (double) { return true; }

void BM_AnalyzeTrack (benchmark::State& state)
{
    const bool flac = state.range (0) == 1;
    // Encodes before the timing loop, so that the one-off encoding cost is not counted in the
    // first iteration.
    encoded (flac);
    for (auto _ : state)
    {
        // A fresh reader in each iteration, so that opening and decoding from memory are timed
        // along with the analysis.
        auto reader = readerOf (flac);
        auto result = analyzeTrack (*reader, keepGoing);
        benchmark::DoNotOptimize (result);
    }
    state.SetLabel (flac ? "4 min FLAC" : "4 min WAV");
}
// Argument 0 is the WAV file and 1 is the FLAC file. Each runs exactly three times.
BENCHMARK (BM_AnalyzeTrack)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->Iterations (3);

// Stages, from the WAV: decoding with mixing and resampling, the onset envelope, the chromagram,
// moving the tracker's beats to the onsets' starts.
void BM_Stage (benchmark::State& state)
{
    // The signal and the tracked beats are made once, outside the timing, so that stages 1 to 3
    // time only themselves. keepGoing never cancels, so the optional always holds a value.
    auto reader = readerOf (false);
    const auto signal = *readAnalysisSignal (*reader, keepGoing);
    const auto beats = trackCountedBeats (*computeOnsetEnvelope (signal, keepGoing)).beats;
    for (auto _ : state)
    {
        switch (state.range (0))
        {
            case 0: { auto r = readerOf (false); auto s = readAnalysisSignal (*r, keepGoing); benchmark::DoNotOptimize (s); break; }
            case 1: { auto e = computeOnsetEnvelope (signal, keepGoing); benchmark::DoNotOptimize (e); break; }
            case 2: { auto c = computeChromagram (signal, keepGoing); benchmark::DoNotOptimize (c); break; }
            // Covers argument 3, the last value of the dense range.
            default: { auto o = onsetAlignmentOffset (signal, beats); benchmark::DoNotOptimize (o); break; }
        }
    }
    // Indexed by the same 0..3 argument as the switch.
    static const char* names[] = { "read, mix, resample", "onset envelope", "chromagram", "beats to onset starts" };
    state.SetLabel (names[state.range (0)]);
}
BENCHMARK (BM_Stage)->DenseRange (0, 3)->Unit (benchmark::kMillisecond)->Iterations (3);
} // namespace

// A custom reporter collects the CPU times, so that the two whole-track runs can be set against
// the 4 s budget afterwards.
int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    larkpin::bench::CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    std::printf ("\nTrack analysis of a 4-minute stereo 44.1 kHz file, CPU seconds (budget 4 s):\n");
    // The names the benchmark library gives the two BM_AnalyzeTrack runs with their fixed
    // iteration count.
    for (const char* name : { "BM_AnalyzeTrack/0/iterations:3", "BM_AnalyzeTrack/1/iterations:3" })
    {
        // A run that did not take place, for example one excluded by a filter, yields -1 and is
        // skipped. For example, 2.0 CPU seconds prints 50 % of the budget and 240 / 2 = 120x real
        // time.
        const double cpu = reporter.cpuSeconds (name, -1.0);
        if (cpu >= 0.0)
            std::printf ("  %-34s %6.2f s  (%.0f %% of the budget, %.0fx real time)\n", name, cpu, 100.0 * cpu / 4.0, seconds / cpu);
    }
    benchmark::Shutdown();
    return 0;
}
