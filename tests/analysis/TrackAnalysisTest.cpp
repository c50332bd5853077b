/*
 * Checks the track analysis against backing tracks synthesised in memory, whose tempo, metre, key
 * and chords are known because the test played them. `render` turns a `Plan` into mono samples,
 * `readerFor` wraps them as an in-memory WAV reader, and `analyzeTrack` runs on that reader with a
 * progress callback. Each result is compared with the plan. Parameterised suites cover full
 * backing tracks and power-chord keys. Other tests cover strum onsets without drums, stopping
 * through the progress callback, the range of progress values, and silent or very short files.
 */
#include "analysis/TrackAnalysis.h"

#include "BeatScoring.h"
#include "support/TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace larkpin
{
namespace
{
struct Chord
{
    int root;                   // pitch class, C = 0
    std::string quality;        // as the analysis names it
    // Semitones above the root; `render` folds root plus interval into the octave from MIDI 60, so
    // 12, 16 and 19 sound the same pitches as 0, 4 and 7.
    std::vector<int> intervals;
};

// Shared by the plans below; `e7` adds the flat seventh (10 semitones), and its quality string is
// "7".
const Chord cMajor { 0, "maj", { 0, 4, 7 } }, gMajor { 7, "maj", { 0, 4, 7 } }, aMinor { 9, "min", { 0, 3, 7 } },
            fMajor { 5, "maj", { 0, 4, 7 } }, dMinor { 2, "min", { 0, 3, 7 } }, e7 { 4, "7", { 0, 4, 7, 10 } };

// A backing track made of plain synthesised parts: a kick on the first beat of each bar (and the
// third of four), a noise snare on the others, a bass note on the chord's root and the chord
// struck on every beat. One chord per bar.
struct Plan
{
    double bpm;
    int beatsPerBar;
    std::vector<Chord> bars;
    double sampleRate;
    std::string keyTonic, keyMode;
    bool drums = true;
    // Note k starts k times this after the beat: with 0.018 and six notes, the last one starts 90
    // ms late.
    double strumSpread = 0.0;   // seconds from one chord note to the next, low to high
    double bassAttack = 0.003;  // seconds
    // Harmonic h is weighted `partialDecay` to the power h - 1, so 4 partials at 0.5 give 1, 0.5,
    // 0.25 and 0.125.
    int partials = 4;           // of each chord note, each `partialDecay` of the one below
    double partialDecay = 0.5;
};

double midiHz (double note) { return 440.0 * std::pow (2.0, (note - 69.0) / 12.0); }

// Also sets `duration` to the played beats plus one second of tail. For example, 120 bpm with 9
// bars of 4 gives 36 × 0.5 + 1 = 19 s, which is 837900 samples at 44.1 kHz.
std::vector<float> render (const Plan& plan, double& duration)
{
    const double beat = 60.0 / plan.bpm;
    const int beats = (int) plan.bars.size() * plan.beatsPerBar;
    duration = beats * beat + 1.0;
    const double rate = plan.sampleRate;
    std::vector<float> out ((size_t) (duration * rate), 0.0f);
    // A fixed seed makes the snare noise, and so the analysis result, the same on every run.
    std::mt19937 noise (7);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    // Mixes a tone into `out`: a sum of harmonics, decaying with time constant `decay` and ramped
    // linearly from silence over `attack` seconds.
    auto addTone = [&] (double start, double hz, double amplitude, double decay, double length, double attack = 0.003,
                        int partials = 4, double partialDecay = 0.5)
    {
        const auto from = (size_t) (start * rate);
        // Stops at `length` or at the end of the buffer, whichever comes first, so tones near the
        // end are cut rather than written past it.
        for (size_t i = 0; i < (size_t) (length * rate) && from + i < out.size(); ++i)
        {
            const double t = (double) i / rate;
            double v = 0.0;
            for (int h = 1; h <= partials; ++h)
                v += std::pow (partialDecay, h - 1) * std::sin (2.0 * M_PI * hz * h * t);
            out[from + i] += (float) (amplitude * v * std::exp (-t / decay) * std::min (1.0, t / attack));
        }
    };

    for (int n = 0; n < beats; ++n)
    {
        const double t = n * beat;
        const int inBar = n % plan.beatsPerBar;
        const auto& chord = plan.bars[(size_t) (n / plan.beatsPerBar)];
        // In 3/4 only beat 0 gets a kick; beats 1 and 2 get the snare.
        const bool kick = inBar == 0 || (plan.beatsPerBar == 4 && inBar == 2);
        if (plan.drums && kick)
        {
            const auto from = (size_t) (t * rate);
            for (size_t i = 0; i < (size_t) (0.25 * rate) && from + i < out.size(); ++i)
            {
                const double s = (double) i / rate;
                // The kick's pitch falls from 130 Hz towards 50 Hz with a 20 ms time constant. The
                // downbeat kick is louder (0.5 against 0.35), which gives the analysis an accent
                // to find bars by.
                out[from + i] += (float) ((inBar == 0 ? 0.5 : 0.35) * std::sin (2.0 * M_PI * (50.0 + 80.0 * std::exp (-s / 0.02)) * s) * std::exp (-s / 0.08));
            }
        }
        else if (plan.drums)
        {
            const auto from = (size_t) (t * rate);
            for (size_t i = 0; i < (size_t) (0.12 * rate) && from + i < out.size(); ++i)
                out[from + i] += 0.2f * uniform (noise) * (float) std::exp (-(double) i / rate / 0.03);
        }
        // Bass two octaves below the chord's octave, lasting one beat, with an attack the strum
        // test slows to 40 ms.
        addTone (t, midiHz (36 + chord.root), 0.25, 0.5, beat, plan.bassAttack);
        for (size_t k = 0; k < chord.intervals.size(); ++k)
            addTone (t + (double) k * plan.strumSpread, midiHz (60 + (chord.root + chord.intervals[k]) % 12), 0.08, 0.6, beat, 0.003,
                     plan.partials, plan.partialDecay);
    }
    return out;
}

// The mono samples go into both channels of a float WAV. The stream is asked to keep its own copy
// of the bytes, so the string may be released when this returns.
std::unique_ptr<juce::AudioFormatReader> readerFor (const std::vector<float>& mono, double sampleRate)
{
    auto bytes = std::make_shared<std::string> (test::floatWav (mono, mono, (int) sampleRate));
    juce::WavAudioFormat wav;
    return std::unique_ptr<juce::AudioFormatReader> (
        wav.createReaderFor (new juce::MemoryInputStream (bytes->data(), bytes->size(), true), true));
}

// Progress callback that never asks the analysis to stop.
bool keepGoing (double) { return true; }

using test::shareFound;

// Chord spans must run from 0 to the file's end with no gap or overlap, each span longer than
// zero. The quality must be empty exactly when the root is "N".
void expectTiling (const TrackAnalysis& a)
{
    ASSERT_FALSE (a.chords.empty());
    EXPECT_EQ (a.chords.front().start, 0.0);
    EXPECT_DOUBLE_EQ (a.chords.back().end, a.duration);
    for (size_t i = 0; i < a.chords.size(); ++i)
    {
        EXPECT_LT (a.chords[i].start, a.chords[i].end) << "span " << i;
        if (i > 0)
        {
            EXPECT_EQ (a.chords[i].start, a.chords[i - 1].end) << "span " << i;
        }
        EXPECT_EQ (a.chords[i].root == "N", a.chords[i].quality.empty()) << "span " << i;
    }
}

class SynthesizedTrack : public ::testing::TestWithParam<Plan> {};

TEST_P (SynthesizedTrack, GivesTheTempoBeatsBarsKeyAndChordsItWasMadeWith)
{
    const auto& plan = GetParam();
    double duration = 0.0;
    const auto audio = render (plan, duration);
    auto reader = readerFor (audio, plan.sampleRate);
    ASSERT_NE (reader, nullptr);

    const auto analysis = analyzeTrack (*reader, keepGoing);
    ASSERT_TRUE (analysis.has_value());
    const auto& a = *analysis;

    // The tail second counts: 19 s for the first plan.
    EXPECT_NEAR (a.duration, (double) audio.size() / plan.sampleRate, 1e-9);
    // The tolerance is 2 %, so 120 bpm accepts 117.6 to 122.4.
    EXPECT_NEAR (a.tempo, plan.bpm, 0.02 * plan.bpm);
    EXPECT_EQ (a.beatsPerBar, plan.beatsPerBar);

    const double beat = 60.0 / plan.bpm;
    std::vector<double> beats, downbeats;
    for (int n = 0; n < (int) plan.bars.size() * plan.beatsPerBar; ++n)
    {
        beats.push_back (n * beat);
        if (n % plan.beatsPerBar == 0)
            downbeats.push_back (n * beat);
    }
    EXPECT_GE (shareFound (beats, a.beats), 0.9);
    EXPECT_GE (shareFound (a.beats, beats), 0.9) << "beats where none were played";
    EXPECT_GE (shareFound (downbeats, a.downbeats), 0.8);

    EXPECT_EQ (a.key.tonic, plan.keyTonic);
    EXPECT_EQ (a.key.mode, plan.keyMode);
    EXPECT_GE (a.key.confidence, 0.0);
    EXPECT_LE (a.key.confidence, 1.0);

    expectTiling (a);
    // Share of the played bars' time where the span says the bar's chord.
    static const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    // Seconds in which a span's root and quality match the bar it overlaps. Spans over the silent
    // tail add nothing, and the tail is not in the denominator.
    double right = 0.0;
    const double bar = beat * plan.beatsPerBar;
    for (const auto& span : a.chords)
        for (size_t b = 0; b < plan.bars.size(); ++b)
        {
            // Negative when the span and bar do not meet, which the test below skips.
            const double overlap = std::min (span.end, (b + 1) * bar) - std::max (span.start, b * bar);
            if (overlap > 0.0 && span.root == names[plan.bars[b].root] && span.quality == plan.bars[b].quality)
                right += overlap;
        }
    // For 9 bars of 2 s, at least 15.3 of the 18 s must be labelled right.
    EXPECT_GE (right / (bar * (double) plan.bars.size()), 0.85);
}

// Covers 4/4 and 3/4, major and minor, a seventh chord, and three sample rates.
INSTANTIATE_TEST_SUITE_P (Plans, SynthesizedTrack, ::testing::Values (
    Plan { 120.0, 4, { cMajor, gMajor, aMinor, fMajor, cMajor, gMajor, aMinor, fMajor, cMajor }, 44100.0, "C", "major" },
    Plan { 96.0, 3, { aMinor, dMinor, e7, aMinor, aMinor, dMinor, e7, aMinor, aMinor, dMinor }, 48000.0, "A", "minor" },
    Plan { 140.0, 4, { gMajor, cMajor, dMinor, gMajor, gMajor, cMajor, dMinor, gMajor, gMajor, cMajor }, 22050.0, "G", "major" }));

// Without drums, a strummed chord's onset is spread over tens of milliseconds and a fingered bass
// swells in; the onset envelope peaks late in the strum, but the beat is where the strum starts.
TEST (TrackAnalysisBeats, StrummedChordsWithoutDrumsAreOnTheStrumsStart)
{
    // Six strikes per chord whose upper three repeat the lower three pitches, each starting
    // `strumSpread` after the one before.
    const Chord cStrum { 0, "maj", { 0, 4, 7, 12, 16, 19 } }, gStrum { 7, "maj", { 0, 4, 7, 12, 16, 19 } },
                aStrum { 9, "min", { 0, 3, 7, 12, 15, 19 } }, fStrum { 5, "maj", { 0, 4, 7, 12, 16, 19 } };
    Plan plan { 100.0, 4, { cStrum, gStrum, aStrum, fStrum, cStrum, gStrum, aStrum, fStrum, cStrum }, 44100.0, "C", "major" };
    plan.drums = false;
    plan.strumSpread = 0.018;
    plan.bassAttack = 0.04;
    double duration = 0.0;
    auto reader = readerFor (render (plan, duration), plan.sampleRate);
    const auto analysis = analyzeTrack (*reader, keepGoing);
    ASSERT_TRUE (analysis.has_value());

    const double beat = 60.0 / plan.bpm;
    std::vector<double> lateness;
    for (double t : analysis->beats)
    {
        // Nearest played beat: at 100 bpm the beat is 0.6 s, so a beat found at 1.21 s rounds to
        // 1.2 s and is 10 ms late.
        const double played = std::round (t / beat) * beat;
        // Beats found in the silent tail have no played beat to be measured against.
        if (played < (double) plan.bars.size() * plan.beatsPerBar * beat)
            lateness.push_back (t - played);
    }
    // 9 bars of 4 give 36 played beats; most must be found.
    ASSERT_GE (lateness.size(), 30u);
    // The median is taken so that a few stray beats do not decide the result. The 20 ms tolerance
    // is well under the strum's 90 ms spread.
    std::nth_element (lateness.begin(), lateness.begin() + (long) lateness.size() / 2, lateness.end());
    EXPECT_NEAR (lateness[lateness.size() / 2], 0.0, 0.02) << "median distance from the strums' starts, s";
}

// Power chords have no third: the mode comes from the scale their roots and fifths fill and from
// rock's usual progressions. I-bVII-IV is major (the flat seventh's chord is borrowed), i-bVI-bVII
// minor, with plain tones and with rich partials that put a weak major third over every root.
struct PowerChordCase
{
    std::vector<int> roots;     // one bar each
    int partials;
    double partialDecay;
    std::string tonic, mode;
};

class PowerChordKey : public ::testing::TestWithParam<PowerChordCase> {};

TEST_P (PowerChordKey, ComesFromTheScaleAndTheProgression)
{
    const auto& c = GetParam();
    // The roots are played three times over, then the first bar again to close on the tonic: 13
    // bars of root and fifth with quality "5".
    Plan plan { 120.0, 4, {}, 44100.0, c.tonic, c.mode };
    for (int i = 0; i < 3; ++i)
        for (int root : c.roots)
            plan.bars.push_back ({ root, "5", { 0, 7 } });
    plan.bars.push_back (plan.bars.front());
    plan.partials = c.partials;
    plan.partialDecay = c.partialDecay;
    double duration = 0.0;
    auto reader = readerFor (render (plan, duration), plan.sampleRate);
    const auto analysis = analyzeTrack (*reader, keepGoing);
    ASSERT_TRUE (analysis.has_value());
    EXPECT_EQ (analysis->key.tonic, c.tonic);
    EXPECT_EQ (analysis->key.mode, c.mode);
}

// Each progression appears with four plain partials and with ten partials decaying slowly, whose
// fifth harmonic gives every root a faint major third.
INSTANTIATE_TEST_SUITE_P (Progressions, PowerChordKey, ::testing::Values (
    PowerChordCase { { 7, 7, 5, 0 }, 4, 0.5, "G", "major" },          // G5 G5 F5 C5
    PowerChordCase { { 9, 9, 7, 2 }, 10, 0.85, "A", "major" },        // A5 A5 G5 D5, rich partials
    PowerChordCase { { 6, 6, 2, 4 }, 4, 0.5, "F#", "minor" },         // F#5 F#5 D5 E5
    PowerChordCase { { 6, 6, 2, 4 }, 10, 0.85, "F#", "minor" }));

TEST (TrackAnalysisCancel, ReturnsNothingOnceProgressSaysStopAndAsksNoFurther)
{
    for (double stopAt : { 0.0, 0.2, 0.5, 0.85 })
    {
        double duration = 0.0;
        // 4 bars at 120 bpm: 8 s plus the tail.
        auto reader = readerFor (render ({ 120.0, 4, { cMajor, gMajor, aMinor, fMajor }, 44100.0, "C", "major" }, duration), 44100.0);
        int callsAfterStop = 0;
        bool stopped = false;
        double last = -1.0;
        // Returns false from the first call whose fraction reaches `stopAt`; for 0.0 that is the
        // very first call. After that, any further call is counted as an error.
        const auto analysis = analyzeTrack (*reader, [&] (double fraction)
        {
            EXPECT_GE (fraction, last) << "progress went back";
            last = fraction;
            if (stopped)
                ++callsAfterStop;
            // Once stopped it stays stopped, so every later call would be counted by the line
            // above.
            stopped = stopped || fraction >= stopAt;
            return ! stopped;
        });
        EXPECT_FALSE (analysis.has_value()) << "stopped at " << stopAt;
        EXPECT_EQ (callsAfterStop, 0) << "stopped at " << stopAt;
    }
}

TEST (TrackAnalysisCancel, ProgressRunsFromNearZeroToOne)
{
    double duration = 0.0;
    auto reader = readerFor (render ({ 120.0, 4, { cMajor, gMajor }, 44100.0, "C", "major" }, duration), 44100.0);
    std::vector<double> seen;
    // Records every progress value of an analysis that runs to the end.
    ASSERT_TRUE (analyzeTrack (*reader, [&] (double f) { seen.push_back (f); return true; }).has_value());
    ASSERT_GE (seen.size(), 5u);
    EXPECT_LT (seen.front(), 0.2);
    EXPECT_DOUBLE_EQ (seen.back(), 1.0);
}

// Files with nothing to find: the analysis still answers, with no chord but "N" tiling the file.
TEST (TrackAnalysisEdges, SilenceAndVeryShortFilesGiveATiledNoChord)
{
    // 0 s is an empty file with no chords at all. 0.3 s and 6 s must each be tiled by "N" spans.
    for (double seconds : { 0.0, 0.3, 6.0 })
    {
        std::vector<float> silence ((size_t) (seconds * 44100.0), 0.0f);
        auto reader = readerFor (silence, 44100.0);
        ASSERT_NE (reader, nullptr);
        const auto analysis = analyzeTrack (*reader, keepGoing);
        ASSERT_TRUE (analysis.has_value()) << seconds << " s";
        EXPECT_DOUBLE_EQ (analysis->duration, seconds);
        EXPECT_TRUE (std::isfinite (analysis->tempo));
        // An empty file has nothing to tile, so `expectTiling`, which needs at least one span, is
        // skipped.
        if (seconds == 0.0)
        {
            EXPECT_TRUE (analysis->chords.empty());
            continue;
        }
        expectTiling (*analysis);
        for (const auto& span : analysis->chords)
            EXPECT_EQ (span.root, "N") << seconds << " s";
    }
}
} // namespace
} // namespace larkpin
