// Cost of analysing one captured frame: pitch estimate (FFT form and the direct W^2 form)
// and chord scoring, at 48 kHz with the standard 4096-sample frame of a guitar chord.
#include "input/ChordScorer.h"
#include "input/FrameAnalyzer.h"
#include "input/PitchEstimator.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
using namespace larkpin;

// Sample rate for every analysis call; it also sets where the recording is read from and the
// period of the synthetic sines.
constexpr double rate = 48000.0;

// 4096 samples of a strummed guitar chord, 0.3 s after its onset (a synthetic chord when
// the recordings are missing).
std::vector<float> chordFrame()
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto file = juce::File (LARKPIN_DATA_DIR).getChildFile ("instruments/chord_001_gtr_p24_E.flac");
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    // The frame starts zero-filled at standardFrameLength, so the fallback below can add each sine
    // into it with +=.
    std::vector<float> frame (standardFrameLength);
    if (reader != nullptr)
    {
        juce::AudioBuffer<float> buffer (1, standardFrameLength);
        // Reads one frame starting 0.4 × 48000 = 19200 samples into the file, taking only the
        // reader's left channel into channel 0.
        reader->read (&buffer, 0, standardFrameLength, (juce::int64) (0.4 * rate), true, false);
        std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + standardFrameLength, frame.begin());
        return frame;
    }

    // Fallback when the file cannot be opened: the six notes of an open E major chord (E2 to E4),
    // 0.08 each, so the sum never exceeds 6 × 0.08 = 0.48.
    for (int i = 0; i < standardFrameLength; ++i)
        for (double f : { 82.41, 123.47, 164.81, 207.65, 246.94, 329.63 })
            frame[(size_t) i] += (float) (0.08 * std::sin (2.0 * M_PI * f * i / rate));
    return frame;
}

// Eight common open chords, six strings each.
std::vector<ChordJob> eightChords()
{
    // Fret per string, in string order 0 to 5. Each fret becomes ChordNote::f, and its string
    // index becomes ChordNote::s.
    const std::pair<const char*, std::array<double, 6>> shapes[] {
        { "E", { 0, 2, 2, 1, 0, 0 } }, { "A", { 0, 0, 2, 2, 2, 0 } }, { "D", { 0, 0, 0, 2, 3, 2 } },
        { "G", { 3, 2, 0, 0, 0, 3 } }, { "C", { 0, 3, 2, 0, 1, 0 } }, { "Em", { 0, 2, 2, 0, 0, 0 } },
        { "Am", { 0, 0, 2, 2, 1, 0 } }, { "Dm", { 0, 0, 0, 2, 3, 1 } },
    };

    std::vector<ChordJob> jobs;
    for (const auto& [key, frets] : shapes)
    {
        ChordJob job;
        job.key = key;
        for (int s = 0; s < 6; ++s)
        {
            ChordNote note;
            note.s = s;
            note.f = frets[(size_t) s];
            job.notes.push_back (note);
        }
        jobs.push_back (job);
    }
    return jobs;
}

const std::vector<float>& frame()
{
    // The frame is built once, on the first call, and every benchmark then reads the same samples.
    static const auto f = chordFrame();
    return f;
}

void BM_EstimatePitch (benchmark::State& state)
{
    // The estimator is constructed outside the loop, so each iteration times only estimate().
    PitchEstimator estimator;
    for (auto _ : state)
        benchmark::DoNotOptimize (estimator.estimate (frame().data(), standardFrameLength, rate));
}

void BM_EstimatePitchDirect (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (estimatePitchDirect (frame().data(), standardFrameLength, rate));
}

void BM_ComputeSpectrum (benchmark::State& state)
{
    ChordScorer scorer;
    // Passing totalEnergy to DoNotOptimize keeps the compiler from dropping the spectrum
    // computation.
    for (auto _ : state)
        benchmark::DoNotOptimize (scorer.computeSpectrum (frame().data(), standardFrameLength, rate).totalEnergy);
}

void BM_ScoreChords (benchmark::State& state)
{
    ChordScorer scorer;
    const auto jobs = eightChords();
    const PitchContext context;
    // The same trailing arguments (50.0, 0.6) are used in the frame benchmarks below, so their
    // figures compare with this one.
    for (auto _ : state)
        benchmark::DoNotOptimize (scorer.scoreChords (frame().data(), standardFrameLength, rate, context, jobs, 50.0, 0.6).data());
}

// Argument: number of chord jobs (0 or 8, six notes each).
void BM_AnalyseFrame (benchmark::State& state)
{
    FrameAnalyzer analyzer;
    auto jobs = eightChords();
    // The range is 0 or 8: 0 empties the list and times the analysis without scoring, and 8 keeps
    // all the chords.
    jobs.resize ((size_t) state.range (0));
    const PitchContext context;
    for (auto _ : state)
        benchmark::DoNotOptimize (&analyzer.analyseFrame (frame().data(), standardFrameLength, rate, context, jobs, 50.0, 0.6));
}

// The same analysis with the difference function in direct form.
void BM_AnalyseFrameDirectPitch (benchmark::State& state)
{
    // The direct pitch estimate and the scoring run as two calls, for comparison with
    // BM_AnalyseFrame at the same argument.
    ChordScorer scorer;
    auto jobs = eightChords();
    jobs.resize ((size_t) state.range (0));
    const PitchContext context;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (estimatePitchDirect (frame().data(), standardFrameLength, rate));
        benchmark::DoNotOptimize (scorer.scoreChords (frame().data(), standardFrameLength, rate, context, jobs, 50.0, 0.6).data());
    }
}

// Each benchmark runs nine times, and ReportAggregatesOnly prints only the aggregates of those
// runs.
constexpr int repetitions = 9;

BENCHMARK (BM_EstimatePitch)->Unit (benchmark::kMicrosecond)->Repetitions (repetitions)->ReportAggregatesOnly (true);
BENCHMARK (BM_EstimatePitchDirect)->Unit (benchmark::kMicrosecond)->Repetitions (repetitions)->ReportAggregatesOnly (true);
BENCHMARK (BM_ComputeSpectrum)->Unit (benchmark::kMicrosecond)->Repetitions (repetitions)->ReportAggregatesOnly (true);
BENCHMARK (BM_ScoreChords)->Unit (benchmark::kMicrosecond)->Repetitions (repetitions)->ReportAggregatesOnly (true);
BENCHMARK (BM_AnalyseFrame)->Arg (0)->Arg (8)->Unit (benchmark::kMicrosecond)->Repetitions (repetitions)->ReportAggregatesOnly (true);
BENCHMARK (BM_AnalyseFrameDirectPitch)->Arg (0)->Arg (8)->Unit (benchmark::kMicrosecond)->Repetitions (repetitions)->ReportAggregatesOnly (true);
} // namespace

// BENCHMARK_MAIN supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
