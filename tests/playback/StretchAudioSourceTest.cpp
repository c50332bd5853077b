/*
 * Each test drives StretchAudioSource over ToneSource, a deterministic upstream that continues its
 * tones from call to call and records every request size. Tests render whole runs of blocks, then
 * check several things against exact sample values and request counts: how the rate is clamped,
 * the reported latency, how the wrapped source is prepared and released, silence outside prepare
 * and release, bit-exact pass-through at rate 1, when engine history is kept or flushed, how left
 * and right fan out to any number of channels, how much input each block pulls, and that a block
 * never allocates.
 */
#include "stretch/FractionalResampler.h"
#include "playback/StretchAudioSource.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using larkpin::StretchAudioSource;
constexpr double pi = 3.14159265358979323846;

// A two-tone stand-in for the transport: left 440 Hz, right 660 Hz (further channels 880 Hz…),
// continuing from request to request. Records the sizes it was asked for.
class ToneSource : public juce::AudioSource
{
public:
    // Reserving up front means recording never reallocates, and the allocation-counting test
    // depends on that. Once the capacity is full, recording simply stops.
    ToneSource() { requests.reserve (1 << 16); }

    void prepareToPlay (int block, double rate) override
    {
        preparedBlock = block;
        preparedRate = rate;
    }
    void releaseResources() override { ++released; }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        // This guard keeps push_back from growing the vector past its reserved capacity.
        if (requests.size() < requests.capacity())
            requests.push_back (info.numSamples);
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            float* out = info.buffer->getWritePointer (c, info.startSample);
            for (int n = 0; n < info.numSamples; ++n)
                out[n] = valueAt (c, position + n);
        }
        position += info.numSamples;
    }

    static float valueAt (int channel, juce::int64 n)
    {
        // Channel 0 is 440 Hz at 0.5, channel 1 is 660 Hz at 0.4, and channel 2 is 880 Hz at 0.3.
        // The 48000 here is fixed and does not depend on the prepared rate.
        return static_cast<float> ((0.5 - 0.1 * channel) * std::sin (2.0 * pi * 440.0 * (1 + 0.5 * channel) * static_cast<double> (n) / 48000.0));
    }

    int preparedBlock = 0, released = 0;
    double preparedRate = 0;
    juce::int64 position = 0;
    std::vector<int> requests;
};

// Every block is cleared before the call, so samples the source leaves unwritten show up as zeros
// rather than stale data.
juce::AudioBuffer<float> render (StretchAudioSource& source, int channels, int blockSize, int blocks)
{
    juce::AudioBuffer<float> all (channels, blockSize * blocks);
    juce::AudioBuffer<float> block (channels, blockSize);
    for (int b = 0; b < blocks; ++b)
    {
        block.clear();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
        for (int c = 0; c < channels; ++c)
            all.copyFrom (c, b * blockSize, block, c, 0, blockSize);
    }
    return all;
}

// The range is half-open: samples from 'from' up to but not including 'to'.
bool allZero (const juce::AudioBuffer<float>& buffer, int channel, int from, int to)
{
    for (int n = from; n < to; ++n)
        if (buffer.getSample (channel, n) != 0.0f)
            return false;
    return true;
}

TEST (StretchAudioSource, SetRateClampsAndEngagesOutsideTheDeadBand)
{
    // 3.0 clamps to 2.0 and 0.1 to 0.25. The value 1.0000005 is stored as given but still passes
    // through, while 1.01 already stretches.
    const struct { double requested, stored; bool stretching; } cases[] = {
        { 3.0, 2.0, true }, { 0.1, 0.25, true }, { 1.0000005, 1.0000005, false },
        { 1.01, 1.01, true }, { 1.0, 1.0, false }, { 0.25, 0.25, true }, { 2.0, 2.0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.requested);
        ToneSource tone;
        StretchAudioSource source (&tone);
        source.prepareToPlay (256, 48000.0);
        EXPECT_EQ (source.setRate (c.requested), c.stored);
        // One block is rendered first, because latency is reported only once stretching has
        // actually begun.
        render (source, 2, 256, 1);
        // While passing through the latency is 0; while stretching it is
        // (2880 + 2880 × rate) / 48000 at 48 kHz.
        const double expected = c.stretching ? (2880.0 + 2880.0 * c.stored) / 48000.0 : 0.0;
        EXPECT_DOUBLE_EQ (source.getLatencySeconds(), expected);
    }
}

TEST (StretchAudioSource, LatencySecondsPerSampleRate)
{
    // The first figure is (2880 + 1440) / 48000. At 44.1 kHz the base is 2646, which is 2880 ×
    // 44100 / 48000, and the rate term is 2646 × 0.5 = 1323.
    const struct { double sampleRate, rate, seconds; } cases[] = {
        { 48000.0, 0.5, 0.09 },
        { 48000.0, 2.0, (2880.0 + 5760.0) / 48000.0 },
        { 44100.0, 0.5, (2646.0 + 1323.0) / 44100.0 },
        { 96000.0, 0.75, (5760.0 + 4320.0) / 96000.0 },
    };
    for (const auto& c : cases)
    {
        ToneSource tone;
        StretchAudioSource source (&tone);
        EXPECT_EQ (source.getLatencySeconds(), 0.0);  // unprepared
        source.prepareToPlay (512, c.sampleRate);
        source.setRate (c.rate);
        EXPECT_EQ (source.getLatencySeconds(), 0.0);  // not yet stretching
        render (source, 2, 512, 1);
        EXPECT_NEAR (source.getLatencySeconds(), c.seconds, 1e-12) << c.sampleRate << " " << c.rate;
        source.releaseResources();
        // Releasing resources brings the reported latency back to zero.
        EXPECT_EQ (source.getLatencySeconds(), 0.0);
    }
}

TEST (StretchAudioSource, PreparesAndReleasesTheWrappedSource)
{
    ToneSource tone;
    StretchAudioSource source (&tone);
    source.prepareToPlay (480, 44100.0);
    // The largest pull: the block at rate 2, plus the resampler's look-ahead when transposing.
    EXPECT_EQ (tone.preparedBlock, 2 * 480 + 4 + 2 * larkpin::FractionalResampler::halfTaps);
    EXPECT_EQ (tone.preparedRate, 44100.0);
    source.prepareToPlay (0, 48000.0);
    // With a block size of 0 the expected pull is 6 + 2 × halfTaps, which does not follow the 2 ×
    // block + 4 form used above.
    EXPECT_EQ (tone.preparedBlock, 6 + 2 * larkpin::FractionalResampler::halfTaps);
    source.releaseResources();
    EXPECT_EQ (tone.released, 1);
}

// A device may call back once more after its stop was announced (or before its start): the
// source then has no buffers and renders silence, on every path, instead of writing through
// an empty buffer. Once prepared again it plays.
TEST (StretchAudioSource, ABlockOutsidePrepareAndReleaseIsSilent)
{
    struct Path { const char* name; double rate; double pitch; };
    // Each path (passing through, stretching, transposing) must be silent before preparation and
    // after release.
    for (const auto& path : { Path { "passing through", 1.0, 0.0 }, Path { "stretching", 0.75, 0.0 }, Path { "transposing", 1.0, 3.0 } })
    {
        SCOPED_TRACE (path.name);
        ToneSource tone;
        StretchAudioSource source (&tone);
        source.setRate (path.rate);
        source.setPitch (path.pitch);
        juce::AudioBuffer<float> block (2, 256);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (block.getWritePointer (c), 0.25f, 256);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 256));   // never prepared
        EXPECT_TRUE (allZero (block, 0, 0, 256) && allZero (block, 1, 0, 256));

        source.prepareToPlay (256, 48000.0);
        render (source, 2, 256, 20);
        source.releaseResources();
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (block.getWritePointer (c), 0.25f, 256);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 256));   // after the release
        EXPECT_TRUE (allZero (block, 0, 0, 256) && allZero (block, 1, 0, 256));

        source.prepareToPlay (256, 48000.0);
        const auto again = render (source, 2, 256, 40);
        // The RMS level must exceed 0.05, so the source really plays once prepared again.
        EXPECT_GT (again.getRMSLevel (0, 0, again.getNumSamples()), 0.05) << "plays once prepared again";
    }
}

TEST (StretchAudioSource, RateOnePassesThroughBitIdentical)
{
    ToneSource tone;
    StretchAudioSource source (&tone);
    source.prepareToPlay (256, 48000.0);
    juce::AudioBuffer<float> buffer (3, 700);
    buffer.clear();
    // The request is 600 samples at offset 50, larger than the prepared 256. It is forwarded as a
    // single pull, and samples 0 to 50 and 650 to 700 must stay untouched.
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 50, 600));  // beyond the prepared size too
    for (int c = 0; c < 3; ++c)
    {
        for (int n = 0; n < 600; ++n)
            ASSERT_EQ (buffer.getSample (c, 50 + n), ToneSource::valueAt (c, n)) << c << " " << n;
        EXPECT_TRUE (allZero (buffer, c, 0, 50));
        EXPECT_TRUE (allZero (buffer, c, 650, 700));
    }
    ASSERT_EQ (tone.requests, std::vector<int> ({ 600 }));
    EXPECT_EQ (source.getLatencySeconds(), 0.0);
}

TEST (StretchAudioSource, EngineHistoryKeptAcrossRateChangesAndFlushedOnResetAndSwitches)
{
    // After a flush the engine's first frame sees an empty history: the first H = 1440 output
    // samples are exactly zero. With the history kept, output continues at once.
    const int block = 480;
    ToneSource tone;
    StretchAudioSource source (&tone);
    source.prepareToPlay (block, 48000.0);

    source.setRate (0.8);
    const auto first = render (source, 2, block, 3);
    // At the first render after preparing, the history is empty, so the first 1440 output samples
    // are exactly zero.
    EXPECT_TRUE (allZero (first, 0, 0, 1440));
    render (source, 2, block, 30);

    source.setRate (1.25);  // kept
    const auto changed = render (source, 2, block, 3);
    EXPECT_FALSE (allZero (changed, 0, 0, 1440));

    // Flushed: the old output fades out over 5 ms (never a step to zero), then nothing of it.
    constexpr int fade = 240;
    // The last sample's magnitude before the reset sets the step limit during the fade: at most
    // max(0.05, 0.1 × before) per sample.
    const float before = std::abs (changed.getSample (0, 3 * block - 1));
    source.requestReset();
    const auto afterReset = render (source, 2, block, 6);
    EXPECT_FALSE (allZero (afterReset, 0, 0, 8));
    for (int n = 1; n < fade; ++n)
        ASSERT_LE (std::abs (afterReset.getSample (0, n) - afterReset.getSample (0, n - 1)),
                   std::max (0.05f, 0.1f * before)) << n;
    // 240 samples is 5 ms at 48 kHz. From there to sample 1440, nothing of the old output may
    // remain.
    EXPECT_TRUE (allZero (afterReset, 0, fade, 1440));
    EXPECT_TRUE (allZero (afterReset, 1, fade, 1440));
    EXPECT_FALSE (allZero (afterReset, 0, 1440, 6 * block));
    render (source, 2, block, 30);

    // To rate 1: after a 5 ms crossfade, the source's own samples; then back to stretching:
    // flushed again.
    source.setRate (1.0);
    // The tone's position is captured here so that, after the fade, output sample n must equal the
    // tone's sample at position + n. This shows pass-through resumes where the upstream stands.
    const juce::int64 position = tone.position;
    const auto passing = render (source, 2, block, 2);
    for (int n = fade; n < 2 * block; ++n)
        ASSERT_EQ (passing.getSample (1, n), ToneSource::valueAt (1, position + n)) << n;
    source.setRate (0.8);
    const auto back = render (source, 2, block, 3);
    // Going back to stretching from rate 1 flushes the history again, as after a reset.
    EXPECT_TRUE (allZero (back, 0, 0, 1440));
}

TEST (StretchAudioSource, LeftAndRightFanOutToAnyNumberOfDestinationChannels)
{
    // Rate 0.8 is reproducible, so sources fed the same input give the same output.
    auto renderWith = [] (int channels)
    {
        ToneSource tone;
        StretchAudioSource source (&tone);
        source.prepareToPlay (256, 48000.0);
        source.setRate (0.8);
        return render (source, channels, 256, 60);
    };
    const auto stereo = renderWith (2), mono = renderWith (1), four = renderWith (4);
    const int length = stereo.getNumSamples();
    ASSERT_FALSE (allZero (stereo, 0, 0, length));
    ASSERT_FALSE (allZero (stereo, 1, 0, length));
    bool channelsDiffer = false;
    for (int n = 0; n < length; ++n)
    {
        ASSERT_EQ (mono.getSample (0, n), stereo.getSample (0, n)) << n;
        ASSERT_EQ (four.getSample (0, n), stereo.getSample (0, n)) << n;
        for (int c = 1; c < 4; ++c)
            ASSERT_EQ (four.getSample (c, n), stereo.getSample (1, n)) << c << " " << n;
        channelsDiffer = channelsDiffer || stereo.getSample (0, n) != stereo.getSample (1, n);
    }
    // Requiring left and right to differ somewhere keeps the fan-out checks from passing on two
    // identical channels.
    EXPECT_TRUE (channelsDiffer);
}

TEST (StretchAudioSource, OneSampleBlocksAtQuarterRatePullOneInputSampleInFour)
{
    ToneSource tone;
    StretchAudioSource source (&tone);
    source.prepareToPlay (1, 48000.0);
    source.setRate (0.25);
    juce::AudioBuffer<float> buffer (2, 1);
    for (int call = 0; call < 40; ++call)
    {
        const auto before = tone.requests.size();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 1));
        // At rate 0.25 each output sample consumes a quarter of an input sample. A pull happens on
        // calls 3, 7, 11 and so on, so 40 calls give 10 single-sample requests.
        if (call % 4 == 3)
            ASSERT_EQ (tone.requests.size(), before + 1) << call;
        else
            ASSERT_EQ (tone.requests.size(), before) << call;
    }
    EXPECT_EQ (tone.requests, std::vector<int> (10, 1));
}

TEST (StretchAudioSource, LargeBlocksAreMadeInPreparedChunksAndTheFractionIsCarried)
{
    ToneSource tone;
    StretchAudioSource source (&tone);
    source.prepareToPlay (256, 48000.0);
    source.setRate (1.5);
    render (source, 2, 256, 20);  // past the engine's latency
    tone.requests.clear();
    juce::AudioBuffer<float> buffer (2, 1100);
    buffer.clear();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 100, 1000));
    // 1000 output samples are made in prepared chunks of 256, 256, 256 and 232. At 1.5 those need
    // 384 each and 232 × 1.5 = 348 input samples.
    EXPECT_EQ (tone.requests, std::vector<int> ({ 384, 384, 384, 348 }));  // 256, 256, 256, 232 output
    EXPECT_TRUE (allZero (buffer, 0, 0, 100));
    EXPECT_FALSE (allZero (buffer, 0, 100, 1100));

    // Odd block sizes at 0.75: over the run the source advances by exactly Σ n × rate.
    tone.requests.clear();
    tone.position = 0;
    source.setRate (0.75);
    long outputTotal = 0;
    for (int size : { 1, 3, 5, 7, 255, 256, 100, 0, 33, 2 })
    {
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, size));
        outputTotal += size;
        // Worked example: sizes 1, 3 and 5 bring the total to 1, 4 and 9, so the expected
        // positions are 0, 3 and 6. The fraction is carried across calls rather than rounded away
        // per block.
        EXPECT_EQ (tone.position, static_cast<juce::int64> (std::floor (outputTotal * 0.75))) << size;
    }

    // A request for 0 samples while stretching pulls nothing.
    const auto requestsBefore = tone.requests.size();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 0));
    EXPECT_EQ (tone.requests.size(), requestsBefore);
}

TEST (StretchAudioSource, GetNextAudioBlockDoesNotAllocate)
{
    ToneSource tone;
    StretchAudioSource source (&tone);
    source.prepareToPlay (256, 48000.0);
    juce::AudioBuffer<float> buffer (2, 256);
    // The counter starts after prepareToPlay, so only allocations made by setRate, setPitch,
    // getNextAudioBlock and requestReset are counted.
    larkpin::test::AllocationCounter counter;
    const struct { double rate, pitch; } settings[] = {
        { 1.0, 0.0 }, { 0.75, 0.0 }, { 1.5, 0.0 }, { 1.0, 0.0 }, { 0.25, 0.0 },
        { 1.0, 7.0 }, { 0.25, 12.0 }, { 2.0, -12.0 }, { 0.75, -0.5 }, { 0.75, 0.0 },
    };
    // The settings alternate between pass-through, stretching and transposing, and a reset follows
    // each one, so every switch and flush path runs under the counter.
    for (const auto& [rate, pitch] : settings)
    {
        source.setRate (rate);
        source.setPitch (pitch);
        for (int block = 0; block < 200; ++block)
            source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, 256));
        source.requestReset();
    }
    EXPECT_EQ (counter.count(), 0);
}

} // namespace
