/*
 * Tests FrameAnalyzer::analyseFrame, which returns pitch, level and per-job chord results for one
 * frame. One helper builds eight six-note chord jobs and another compares two results field by
 * field with exact equality. The tests check a harmonic tone's pitch and RMS together with a job
 * it hits and one it misses, and that digital silence gives zero pitch and no hits. They check
 * that an analyzer reused across frame lengths, rates, contexts and job lists gives results
 * identical to a fresh one, and that after warm-up it allocates nothing.
 */
#include "input/FrameAnalyzer.h"

#include "AnalysisTestSignals.h"

#include <support/AllocationCounter.h>

#include <gtest/gtest.h>

namespace larkpin
{
namespace
{
constexpr double rate = 48000.0;

// Job j holds six notes with s = 0..5 and f = (s + j) % 4; job 2's notes, for example, get f = 2,
// 3, 0, 1, 2, 3. Only job 3 sets bn to 1.0, and only job 5 sets hm, on its note with s = 2.
std::vector<ChordJob> eightJobsOfSixNotes()
{
    std::vector<ChordJob> jobs;
    for (int j = 0; j < 8; ++j)
    {
        ChordJob job { "chord " + juce::String (j), {} };
        for (int s = 0; s < 6; ++s)
        {
            ChordNote note;
            note.s = s;
            note.f = (s + j) % 4;
            note.bn = j == 3 ? 1.0 : 0.0;
            note.hm = j == 5 && s == 2;
            job.notes.push_back (note);
        }
        jobs.push_back (job);
    }
    return jobs;
}

// Doubles are compared with EXPECT_EQ, so any difference in rounding fails the test.
void expectSameResult (const AnalysisResult& a, const AnalysisResult& b)
{
    EXPECT_EQ (a.freq, b.freq);
    EXPECT_EQ (a.confidence, b.confidence);
    EXPECT_EQ (a.rms, b.rms);
    EXPECT_EQ (a.underBuffered, b.underBuffered);
    // ASSERT stops here on a size mismatch, so the loop never indexes past the shorter list.
    ASSERT_EQ (a.chords.size(), b.chords.size());
    for (size_t i = 0; i < a.chords.size(); ++i)
    {
        EXPECT_EQ (a.chords[i].key, b.chords[i].key);
        EXPECT_EQ (a.chords[i].score, b.chords[i].score);
        EXPECT_EQ (a.chords[i].isHit, b.chords[i].isHit);
        ASSERT_EQ (a.chords[i].results.size(), b.chords[i].results.size());
        for (size_t n = 0; n < a.chords[i].results.size(); ++n)
        {
            const auto& x = a.chords[i].results[n];
            const auto& y = b.chords[i].results[n];
            EXPECT_EQ (x.hit, y.hit);
            EXPECT_EQ (x.bandEnergy, y.bandEnergy);
            EXPECT_EQ (x.presence, y.presence);
            EXPECT_EQ (x.centsError, y.centsError);
        }
    }
}

TEST (FrameAnalyzer, ReportsPitchAndChordsOfTheSameFrame)
{
    const auto frame = test::harmonicTone (4096, rate, 110.0, { 0.5, 0.3, 0.2, 0.1, 0.05 });
    ChordNote a2;
    a2.s = 1;
    ChordNote b2 = a2;
    b2.f = 2;
    // B differs from A only in f = 2; the 110 Hz tone is expected to hit A and miss B.
    const std::vector<ChordJob> jobs { { "A", { a2 } }, { "B", { b2 } } };

    FrameAnalyzer analyzer;
    const auto& result = analyzer.analyseFrame (frame, rate, {}, jobs, 50.0, 0.6);
    EXPECT_NEAR (result.freq, 110.0, 0.05);
    EXPECT_GT (result.confidence, 0.9);
    // With the given amplitudes the squares sum to 0.3925. Halved, that is 0.19625, whose square
    // root is about 0.443.
    EXPECT_NEAR (result.rms, std::sqrt ((0.25 + 0.09 + 0.04 + 0.01 + 0.0025) / 2.0), 0.005);
    EXPECT_FALSE (result.underBuffered);
    ASSERT_EQ (result.chords.size(), 2u);
    EXPECT_EQ (result.chords[0].key, "A");
    EXPECT_TRUE (result.chords[0].isHit);
    EXPECT_EQ (result.chords[1].key, "B");
    EXPECT_FALSE (result.chords[1].isHit);

    // With no jobs the chord list is empty, but the pitch is still found.
    const auto& noJobs = analyzer.analyseFrame (frame, rate, {}, {}, 50.0, 0.6);
    EXPECT_TRUE (noJobs.chords.empty());
    EXPECT_NEAR (noJobs.freq, 110.0, 0.05);
}

TEST (FrameAnalyzer, DigitalSilenceGivesNoPitchAndNoHits)
{
    const std::vector<float> silence (4096, 0.0f);
    FrameAnalyzer analyzer;
    const auto& result = analyzer.analyseFrame (silence, rate, {}, eightJobsOfSixNotes(), 50.0, 0.6);
    EXPECT_EQ (result.freq, 0.0);
    EXPECT_EQ (result.confidence, 0.0);
    // One result per job, each with totalStrings equal to its six notes.
    ASSERT_EQ (result.chords.size(), 8u);
    for (const auto& chord : result.chords)
    {
        EXPECT_EQ (chord.hitStrings, 0);
        EXPECT_EQ (chord.totalStrings, 6);
        for (const auto& note : chord.results)
        {
            EXPECT_FALSE (note.hit);
            EXPECT_EQ (note.bandEnergy, 0.0);
            // Without a hit there is no cents value, so the optional stays empty.
            EXPECT_FALSE (note.centsDiff.has_value());
        }
    }
}

// Reused transforms and buffers must not change results, also after other frame lengths.
TEST (FrameAnalyzer, ReuseAcrossFrameLengthsGivesTheSameResults)
{
    const auto jobs = eightJobsOfSixNotes();
    auto guitar = test::harmonicTone (4096, rate, 146.83, { 0.4, 0.2, 0.1 });
    // The guitar frame mixes a 146.83 Hz tone and a 220 Hz tone.
    test::addInto (guitar, test::harmonicTone (4096, rate, 220.0, { 0.3, 0.1 }));
    // The bass frame has a different length (6400 samples), rate (96 kHz) and context, which
    // forces reused buffers to change size.
    const auto bass = test::harmonicTone (6400, 96000.0, 41.2, { 0.5, 0.3 });
    PitchContext bassContext;
    bassContext.isBass = true;
    bassContext.stringCount = 4;

    FrameAnalyzer fresh;
    // Kept by value, so later calls cannot change it.
    const AnalysisResult expected = fresh.analyseFrame (guitar, rate, {}, jobs, 50.0, 0.6);

    FrameAnalyzer reused;
    // The reused analyzer first sees the guitar frame, then the bass frame, then an empty job
    // list. Its fourth call must still match the fresh result exactly.
    reused.analyseFrame (guitar, rate, {}, jobs, 50.0, 0.6);
    reused.analyseFrame (bass, 96000.0, bassContext, jobs, 50.0, 0.6);
    reused.analyseFrame (guitar, rate, {}, {}, 50.0, 0.6);
    expectSameResult (reused.analyseFrame (guitar, rate, {}, jobs, 50.0, 0.6), expected);
}

TEST (FrameAnalyzer, WarmedUpAnalysisAllocatesNothing)
{
    const auto jobs = eightJobsOfSixNotes();
    const PitchContext context;
    const auto first = test::harmonicTone (4096, rate, 110.0, { 0.5, 0.3 });
    const auto second = test::harmonicTone (4096, rate, 196.0, { 0.4, 0.3, 0.1 });
    const std::vector<float> silence (4096, 0.0f);

    FrameAnalyzer analyzer;
    // The warm-up call runs before the counter exists, so the allocations it makes are not
    // counted.
    analyzer.analyseFrame (first, rate, context, jobs, 50.0, 0.6);

    test::AllocationCounter allocations;
    // Alternating frames, including silence, and switching between eight jobs and none checks that
    // later calls reuse what the first call set up.
    for (const auto* frame : { &second, &silence, &first })
    {
        analyzer.analyseFrame (*frame, rate, context, jobs, 50.0, 0.6);
        analyzer.analyseFrame (*frame, rate, context, {}, 50.0, 0.6);
        analyzer.analyseFrame (*frame, rate, context, jobs, 50.0, 0.6);
    }
    EXPECT_EQ (allocations.count(), 0);
}

} // namespace
} // namespace larkpin
