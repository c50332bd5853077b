// The device callback: the per-sample input read and the output mix as free functions, and
// the callback of a prepared AudioHost driven block by block with a fake device, so that
// chunking, capture into the ring and the full-ring case can be checked sample by sample.

#include "host/AudioHost.h"
#include "support/FakeCallbackDevice.h"
#include "host/EventWriter.h"
#include "input/DeviceCallback.h"

#include <gtest/gtest.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace larkpin
{
namespace
{
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// readInputSample

struct InputCase
{
    const char* name;
    std::vector<std::optional<float>> channels;   // sample 2 of each channel; nullopt = null pointer
    // -1 selects the mono mean and 0 or 1 select a channel. Any other value, above the channel
    // count or negative, reads channel 0.
    int selector;
    float gain;
    float expected;
};

// Each case builds its own channel buffers and checks one sample read at index 2. The worked
// numbers are these. Mono over 0.2 and 0.6 gives 0.4. With gain 4 that becomes 1.6, which clamps
// to 1. With a null middle channel the mean divides by the two real channels, so (0.5 + 0.1) / 2 =
// 0.3. Right at gain 0.25 gives 0.6 × 0.25 = 0.15.
TEST (ReadInputSample, SelectsAveragesScalesAndClamps)
{
    const InputCase cases[] = {
        { "mono is the mean of the inputs", { 0.2f, 0.6f }, -1, 1.0f, 0.4f },
        { "mono with gain 4 clamps to 1", { 0.2f, 0.6f }, -1, 4.0f, 1.0f },
        { "mono skips a null channel", { 0.5f, std::nullopt, 0.1f }, -1, 1.0f, 0.3f },
        { "mono over only null channels is silence", { std::nullopt, std::nullopt }, -1, 1.0f, 0.0f },
        { "left", { 0.2f, 0.6f }, 0, 1.0f, 0.2f },
        { "right", { 0.2f, 0.6f }, 1, 1.0f, 0.6f },
        { "channel beyond the inputs falls back to 0", { 0.2f, 0.6f }, 5, 1.0f, 0.2f },
        { "a negative selector other than mono falls back to 0", { 0.2f, 0.6f }, -7, 1.0f, 0.2f },
        { "selected null channel is silence", { 0.2f, std::nullopt }, 1, 1.0f, 0.0f },
        { "gain 0.25", { 0.2f, 0.6f }, 1, 0.25f, 0.15f },
        { "negative clamps to -1", { -0.3f, 0.6f }, 0, 4.0f, -1.0f },
        { "exactly full scale passes", { 1.0f }, 0, 1.0f, 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // storage holds one entry per case channel, empty for a null one, so storage and
        // c.channels share indexes in the pointer loop below.
        std::vector<std::vector<float>> storage;
        std::vector<const float*> pointers;
        for (const auto& value : c.channels)
            storage.push_back (value ? std::vector<float> { 9.0f, -9.0f, *value, 9.0f } : std::vector<float>());
        for (size_t i = 0; i < storage.size(); ++i)
            pointers.push_back (c.channels[i] ? storage[i].data() : nullptr);

        // Arguments are the channel pointers, their count, sample index 2, the selector and the
        // gain.
        EXPECT_FLOAT_EQ (readInputSample (pointers.data(), (int) pointers.size(), 2, c.selector, c.gain), c.expected);
    }

    const float sample[] = { 0.5f };
    const float* one[] = { sample };
    // A null pointer array with a count of 2 still yields silence.
    EXPECT_EQ (readInputSample (nullptr, 2, 0, 0, 1.0f), 0.0f);
    // A valid array with zero channels also yields silence, so the count decides what is read.
    EXPECT_EQ (readInputSample (one, 0, 0, 0, 1.0f), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// mixToOutputs

constexpr float untouched = -9.0f;

struct MixCase
{
    const char* name;
    int numOutputs;
    // Index of the output that takes the left side of the pair; out of range or negative starts
    // the pair at output 0.
    int firstOutput;
    std::optional<float> left, right, monitor;   // nullopt = null array
    std::vector<float> expected;                  // per output channel; `untouched` = not written
};

// Each case writes 2 samples at start 1 into 4-sample channels: index 0 and 3 must stay as they were.
TEST (MixToOutputs, WritesThePairFoldsAndClampsOnlyWithAMonitor)
{
    // Folding averages the pair: (0.4 + 0.2) / 2 = 0.3. The monitor is added to each side: 0.2 +
    // 0.1 and 0.3 + 0.1. With a monitor present, 0.7 + 0.5 = 1.2 is expected as 0.985, and the
    // fold 0.9 + 0.5 = 1.4 likewise. Without one, 1.2 and -1.3 pass through unclamped. Output 3 of
    // 4 has no partner, so it folds.
    const MixCase cases[] = {
        { "first pair", 2, 0, 0.4f, 0.2f, std::nullopt, { 0.4f, 0.2f } },
        { "one output folds to mono", 1, 0, 0.4f, 0.2f, std::nullopt, { 0.3f } },
        { "pair from output 1 of 4", 4, 1, 0.4f, 0.2f, std::nullopt, { untouched, 0.4f, 0.2f, untouched } },
        { "pair from output 2 of 4", 4, 2, 0.4f, 0.2f, std::nullopt, { untouched, untouched, 0.4f, 0.2f } },
        { "last output alone folds to mono", 4, 3, 0.4f, 0.2f, std::nullopt, { untouched, untouched, untouched, 0.3f } },
        { "first output beyond the device starts at 0", 4, 9, 0.4f, 0.2f, std::nullopt, { 0.4f, 0.2f, untouched, untouched } },
        { "negative first output starts at 0", 2, -1, 0.4f, 0.2f, std::nullopt, { 0.4f, 0.2f } },
        { "monitor is added to both sides", 2, 0, 0.2f, 0.3f, 0.1f, { 0.3f, 0.4f } },
        { "monitor 0.5 on playback 0.7 clamps", 2, 0, 0.7f, 0.7f, 0.5f, { 0.985f, 0.985f } },
        { "negative clamp", 2, 0, -0.7f, -0.7f, -0.5f, { -0.985f, -0.985f } },
        { "without a monitor nothing is clamped", 2, 0, 1.2f, -1.3f, std::nullopt, { 1.2f, -1.3f } },
        { "monitor alone", 2, 0, std::nullopt, std::nullopt, 0.25f, { 0.25f, 0.25f } },
        { "fold with monitor", 1, 0, 0.4f, 0.2f, 0.1f, { 0.4f } },
        { "fold then clamp", 1, 0, 0.9f, 0.9f, 0.5f, { 0.985f } },
        { "nothing at all writes silence", 2, 0, std::nullopt, std::nullopt, std::nullopt, { 0.0f, 0.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Two-sample constant sources; a nullopt source is passed as a null array further down.
        const std::vector<float> left (2, c.left.value_or (0.0f)), right (2, c.right.value_or (0.0f)),
            monitor (2, c.monitor.value_or (0.0f));
        // Every output channel is four samples of `untouched`, so any write outside samples 1 and
        // 2 is caught.
        std::vector<std::vector<float>> outputs ((size_t) c.numOutputs, std::vector<float> (4, untouched));
        std::vector<float*> pointers;
        for (auto& channel : outputs)
            pointers.push_back (channel.data());

        // The last two arguments are the start sample 1 and the count 2.
        mixToOutputs (c.left ? left.data() : nullptr, c.right ? right.data() : nullptr,
                      c.monitor ? monitor.data() : nullptr, pointers.data(), c.numOutputs, c.firstOutput, 1, 2);

        // A fatal check, so the loop below never indexes past c.expected.
        ASSERT_EQ (c.expected.size(), outputs.size());
        for (size_t ch = 0; ch < outputs.size(); ++ch)
        {
            EXPECT_EQ (outputs[ch][0], untouched) << "channel " << ch;
            EXPECT_EQ (outputs[ch][3], untouched) << "channel " << ch;
            EXPECT_FLOAT_EQ (outputs[ch][1], c.expected[ch]) << "channel " << ch;
            EXPECT_FLOAT_EQ (outputs[ch][2], c.expected[ch]) << "channel " << ch;
        }
    }
}

TEST (MixToOutputs, NullChannelsAndMissingOutputsAreSkipped)
{
    const float left[] = { 0.4f }, right[] = { 0.2f };
    std::vector<float> first (1, untouched);

    // The right output of the pair is null. The left still receives 0.4 rather than the folded
    // 0.3, so a missing pointer is skipped rather than treated as a one-output device.
    float* rightMissing[] = { first.data(), nullptr };
    mixToOutputs (left, right, nullptr, rightMissing, 2, 0, 0, 1);
    EXPECT_FLOAT_EQ (first[0], 0.4f) << "the pair keeps its left side, no fold-down";

    first[0] = untouched;
    float* one[] = { first.data() };
    // A count of zero outputs writes nothing, and a null output array writes nothing either.
    mixToOutputs (left, right, nullptr, one, 0, 0, 0, 1);
    mixToOutputs (left, right, nullptr, nullptr, 1, 0, 0, 1);
    EXPECT_EQ (first[0], untouched);
}

TEST (WallClock, MillisecondsSince1970WithSubMillisecondResolution)
{
    // JUCE's millisecond clock serves as the reference for the epoch check at the end.
    const double before = (double) juce::Time::currentTimeMillis();
    bool fraction = false;
    double previous = 0.0;
    // Reads up to 1000 times and stops at the first reading with a fractional part.
    for (int i = 0; i < 1000 && ! fraction; ++i)
    {
        const double now = wallClockMs();
        // Successive readings must never go backwards.
        EXPECT_GE (now, previous);
        previous = now;
        fraction = now != std::floor (now);
    }
    EXPECT_TRUE (fraction) << "no reading between whole milliseconds";
    // Within a second of JUCE's reading, so both count from the same epoch.
    EXPECT_NEAR (previous, before, 1000.0);
}

// ---------------------------------------------------------------------------------------------
// The callback of a prepared AudioHost

using test::FakeCallbackDevice;
using test::NoDeviceManager;

// JUCE's message manager for the whole test program, and the hosts' events (the watcher's
// "state" lines, transport answers) kept off the test's output.
void ensureJuce()
{
    // A function-local static, so JUCE is initialised on the first call and stays up until the
    // program exits.
    static juce::ScopedJuceInitialiser_GUI initialiser;
    // The lambda runs once: host events go to an anonymous temporary file instead of the test
    // output.
    static std::FILE* events = [] {
        auto* file = std::tmpfile();
        setEventStream (file);
        return file;
    }();
    (void) events;
}

// A 48 kHz stereo 32-bit float WAV, written byte by byte so its samples are known exactly.
juce::File writeFloatWav (const std::vector<float>& left, const std::vector<float>& right)
{
    auto file = juce::File::createTempFile (".wav");
    juce::MemoryOutputStream out;
    const auto frames = (juce::uint32) left.size();
    // Two channels of 4-byte floats make 8 bytes per frame; 8192 frames give 65536 data bytes.
    const juce::uint32 dataBytes = frames * 2 * 4;
    out.write ("RIFF", 4);
    // The RIFF size counts the 36 header bytes after this field plus the data: 36 + 65536 = 65572.
    // JUCE's writeInt and writeFloat write little-endian, as WAV requires.
    out.writeInt ((int) (36 + dataBytes));
    out.write ("WAVEfmt ", 8);
    // fmt chunk size, followed by the format tag.
    out.writeInt (16);
    out.writeShort (3);   // IEEE float
    // Channel count, sample rate, byte rate (48000 × 8), block align 8 and 32 bits per sample
    // follow in that order.
    out.writeShort (2);
    out.writeInt (48000);
    out.writeInt (48000 * 8);
    out.writeShort (8);
    out.writeShort (32);
    out.write ("data", 4);
    out.writeInt ((int) dataBytes);
    // Samples are interleaved left then right for each frame.
    for (size_t i = 0; i < left.size(); ++i)
    {
        out.writeFloat (left[i]);
        out.writeFloat (right[i]);
    }
    file.replaceWithData (out.getData(), out.getDataSize());
    return file;
}

juce::var optionsObject (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    // setProperty replaces an earlier value, so a repeated name keeps its last value.
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    // The var holds its own reference to the object, which keeps it alive once the local Ptr is
    // gone.
    return juce::var (object.get());
}

constexpr double sampleRate = 48000.0;
constexpr int deviceBlock = 256;
constexpr int inputLatencySamples = 480;   // 10 ms

struct HostRig
{
    // Starts read-ahead and then the device; every AudioHostCallback test using the rig finds the
    // host already prepared.
    HostRig()
    {
        host.startReadAhead();
        host.audioDeviceAboutToStart (&device);
    }

    ~HostRig()
    {
        // Stopping a playing transport waits for the audio thread's last block: give it blocks.
        auto stopped = std::async (std::launch::async, [this] { host.stop(); });
        // Silent output buffers for the blocks that drive the audio thread during stop.
        std::vector<float> a ((size_t) deviceBlock), b ((size_t) deviceBlock);
        float* outs[] = { a.data(), b.data() };
        // Polls every millisecond and renders an input-less block each time until stop returns, so
        // a playing transport sees its last block.
        while (stopped.wait_for (1ms) != std::future_status::ready)
            render (nullptr, 0, outs, 2, deviceBlock);
        // Runs only after stop has finished.
        host.audioDeviceStopped();
    }

    void render (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples)
    {
        host.audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
    }

    // Declared first, so the comma expression runs ensureJuce before manager and host are
    // constructed.
    bool juceReady = (ensureJuce(), true);
    NoDeviceManager manager;
    // The host takes the manager, which is declared above it and so already exists.
    AudioHost host { manager };
    FakeCallbackDevice device { sampleRate, deviceBlock, 4, inputLatencySamples };
    // A value-initialised context, reused for every block.
    juce::AudioIODeviceCallbackContext context {};
};

// Output channels pre-filled with a value the callback must overwrite.
struct Outputs
{
    // Filled with 7, a value no correct output produces, so any sample the callback leaves alone
    // shows.
    Outputs (int channels, int samples) : data ((size_t) channels, std::vector<float> ((size_t) samples, 7.0f))
    {
        for (auto& c : data)
            pointers.push_back (c.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

TEST (AudioHostCallback, DeviceStartAndStopSetTheCaptureState)
{
    HostRig rig;
    auto& capture = rig.host.getCaptureState();
    EXPECT_EQ (capture.deviceSampleRate.load(), sampleRate);
    // 480 samples at 48 kHz is 10 ms.
    EXPECT_DOUBLE_EQ (capture.inputLatencyMs.load(), 10.0);
    const auto generation = capture.captureGeneration.load();

    // Starting an already started device again still bumps the generation by exactly one.
    rig.host.audioDeviceAboutToStart (&rig.device);
    EXPECT_EQ (capture.captureGeneration.load(), generation + 1) << "every start restarts the captured stream";

    rig.host.audioDeviceStopped();
    // Stopping clears the device rate to 0.
    EXPECT_EQ (capture.deviceSampleRate.load(), 0.0);
    EXPECT_DOUBLE_EQ (capture.inputLatencyMs.load(), 10.0) << "kept until the next start";
    // Leaves the device started, so the rig's destructor can stop and render as usual.
    rig.host.audioDeviceAboutToStart (&rig.device);
}

// No audioDeviceAboutToStart call here, unlike HostRig.
TEST (AudioHostCallback, BeforeAnyDeviceStartTheOutputsAreOnlyCleared)
{
    ensureJuce();
    NoDeviceManager manager;
    AudioHost host (manager);
    // Capture is switched on and the input is 0.5, yet every output sample must still be 0.
    host.getCaptureState().captureActive.store (true);

    std::vector<float> in ((size_t) deviceBlock, 0.5f);
    const float* inputs[] = { in.data() };
    Outputs out (2, deviceBlock);
    juce::AudioIODeviceCallbackContext context {};
    host.audioDeviceIOCallbackWithContext (inputs, 1, out.pointers.data(), 2, deviceBlock, context);

    for (const auto& channel : out.data)
        for (float s : channel)
            ASSERT_EQ (s, 0.0f);
    host.getCaptureState().captureActive.store (false);
}

// Playback at rate 1 of a 48 kHz file: every block, long or short, carries the next samples
// of the file, so a 1024-sample block after a 256-sample start is four consecutive chunks.
TEST (AudioHostCallback, LongBlocksAreRenderedInChunksOfTheStartedBlockSize)
{
    // Left is (1 + n % 997) / 2048 and right is -(1 + n % 991) / 4096. For n = 0 these are 1/2048
    // and -1/4096. The two periods differ, so no sample is zero and a misaligned chunk shows on at
    // least one side.
    constexpr int frames = 8192;
    std::vector<float> left (frames), right (frames);
    for (int n = 0; n < frames; ++n)
    {
        left[(size_t) n] = (float) (1 + n % 997) / 2048.0f;
        right[(size_t) n] = -(float) (1 + n % 991) / 4096.0f;
    }
    const auto file = writeFloatWav (left, right);

    HostRig rig;
    rig.host.loadFromUrl ("chunks", juce::URL (file));
    rig.host.play();

    // Blocks of 256, 1024 (after switching to the pair at output 2 of 4), 256 and 1000.
    struct Block { int size; int numOutputs; int outputChannel; };
    // The first block matches the device's started size, 1024 is four chunks, and 1000 is not a
    // multiple of 256. The total of 2536 frames stays well inside the 8192-frame file.
    const Block blocks[] = { { 256, 2, 0 }, { 1024, 4, 2 }, { 256, 4, 2 }, { 1000, 2, 0 } };
    int position = 0;
    for (const auto& block : blocks)
    {
        SCOPED_TRACE ("block of " + std::to_string (block.size) + " at " + std::to_string (position));
        // Each block first moves the output pair, to output 2 of 4 or back to output 0.
        rig.host.getInputSession().applyInputOptions (optionsObject ({ { "outputChannel", block.outputChannel } }));
        Outputs out (block.numOutputs, block.size);
        rig.render (nullptr, 0, out.pointers.data(), block.numOutputs, block.size);

        for (int ch = 0; ch < block.numOutputs; ++ch)
        {
            // Channels outside the pair must be cleared to 0, not left at 7.
            const bool isLeft = ch == block.outputChannel, isRight = ch == block.outputChannel + 1;
            for (int i = 0; i < block.size; ++i)
            {
                // Exact equality: the file holds floats and playback runs at rate 1.
                const float expected = isLeft ? left[(size_t) (position + i)] : (isRight ? right[(size_t) (position + i)] : 0.0f);
                ASSERT_EQ (out.data[(size_t) ch][(size_t) i], expected) << "channel " << ch << " sample " << i;
            }
        }
        position += block.size;
    }
    file.deleteFile();
}

// The monitor path of a 1024-sample block equals four 256-sample blocks on a twin host.
TEST (AudioHostCallback, MonitorOfALongBlockEqualsItsChunksRenderedOneByOne)
{
    constexpr int longBlock = 4 * deviceBlock;
    std::vector<float> in0 (longBlock), in1 (longBlock);
    for (int n = 0; n < longBlock; ++n)
    {
        // Two sines, 196 Hz at 0.5 and 330 Hz at 0.3, so the mono mean mixes distinct inputs.
        in0[(size_t) n] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 196.0 * n / sampleRate);
        in1[(size_t) n] = 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * n / sampleRate);
    }
    const auto options = optionsObject ({ { "tonePreset", "direct" }, { "monitorLevel", 80.0 }, { "channel", "mono" } });

    // Twin rigs given identical options, so only the block sizes differ between them.
    HostRig whole, chunked;
    for (auto* rig : { &whole, &chunked })
    {
        rig->host.getInputSession().applyInputOptions (options);
        rig->host.getCaptureState().captureActive.store (true);
    }

    const float* inputs[] = { in0.data(), in1.data() };
    Outputs a (2, longBlock);
    whole.render (inputs, 2, a.pointers.data(), 2, longBlock);

    Outputs b (2, longBlock);
    // Four 256-sample calls on offset pointers into the same buffers as the whole-block run.
    for (int offset = 0; offset < longBlock; offset += deviceBlock)
    {
        const float* chunkInputs[] = { in0.data() + offset, in1.data() + offset };
        float* chunkOutputs[] = { b.pointers[0] + offset, b.pointers[1] + offset };
        chunked.render (chunkInputs, 2, chunkOutputs, 2, deviceBlock);
    }

    double energy = 0.0;
    for (int i = 0; i < longBlock; ++i)
    {
        // Bit-exact: the chunked and whole renders must agree sample by sample.
        ASSERT_EQ (a.data[0][(size_t) i], b.data[0][(size_t) i]) << "sample " << i;
        ASSERT_EQ (a.data[0][(size_t) i], a.data[1][(size_t) i]) << "the monitor is equal on both sides";
        energy += a.data[0][(size_t) i] * a.data[0][(size_t) i];
    }
    // A mean square above 1e-4, an RMS above 0.01, rules out two silent outputs that trivially
    // match.
    EXPECT_GT (energy / longBlock, 1.0e-4) << "the monitor must be audible for the comparison to mean anything";

    for (auto* rig : { &whole, &chunked })
        rig->host.getCaptureState().captureActive.store (false);
}

// Reads everything waiting in the capture ring (the test plays the analysis worker's part,
// holding analysisMutex so the real worker cannot drain it meanwhile).
std::vector<float> drainRing (CaptureState& capture)
{
    // The ring wraps, so the ready samples come in up to two regions, read in order.
    std::vector<float> samples;
    int start1, size1, start2, size2;
    capture.captureFifo.prepareToRead (capture.captureFifo.getNumReady(), start1, size1, start2, size2);
    samples.insert (samples.end(), capture.captureBuffer.begin() + start1, capture.captureBuffer.begin() + start1 + size1);
    samples.insert (samples.end(), capture.captureBuffer.begin() + start2, capture.captureBuffer.begin() + start2 + size2);
    // Returns the read space so the audio thread can write again.
    capture.captureFifo.finishedRead (size1 + size2);
    return samples;
}

struct CaptureCase
{
    const char* name;
    // A var, so both names ("mono", "left", "right") and a numeric string ("5") pass through the
    // options object.
    juce::var channel;
    double gain;
    bool secondInputNull;
    float (*expected) (float in0, float in1);
};

float clampUnit (float x) { return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x); }

TEST (AudioHostCallback, CaptureWritesTheSelectedScaledInputIntoTheRing)
{
    // Gain 0.01 is raised to 0.25, so left reads a × 0.25. Right at gain 4 starts at 0.3 × 4 = 1.2
    // and clamps to 1. Left at gain 2 peaks at 0.62 and never clamps.
    const CaptureCase cases[] = {
        { "mono mean", "mono", 1.0, false, [] (float a, float b) { return (a + b) * 0.5f; } },
        { "left with gain 2", "left", 2.0, false, [] (float a, float) { return clampUnit (a * 2.0f); } },
        { "right with gain 4 clamps", "right", 4.0, false, [] (float, float b) { return clampUnit (b * 4.0f); } },
        { "channel 5 of 2 falls back to the first", "5", 1.0, false, [] (float a, float) { return a; } },
        { "mono with a null second input", "mono", 1.0, true, [] (float a, float) { return a; } },
        { "gain below the range is raised to 0.25", "left", 0.01, false, [] (float a, float) { return a * 0.25f; } },
    };

    std::vector<float> in0 ((size_t) deviceBlock), in1 ((size_t) deviceBlock);
    for (int n = 0; n < deviceBlock; ++n)
    {
        // in0 rises from -0.2 to 0.31, and in1 falls from 0.3 to -0.0825 over the 256 samples.
        in0[(size_t) n] = 0.002f * (float) n - 0.2f;
        in1[(size_t) n] = 0.3f - 0.0015f * (float) n;
    }

    HostRig rig;
    auto& capture = rig.host.getCaptureState();
    // The tone preset is set once; each case below changes only the channel and the gain.
    rig.host.getInputSession().applyInputOptions (optionsObject ({ { "tonePreset", "direct" } }));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rig.host.getInputSession().applyInputOptions (optionsObject ({ { "channel", c.channel }, { "inputGain", c.gain } }));
        const float* inputs[] = { in0.data(), c.secondInputNull ? nullptr : in1.data() };
        Outputs out (2, deviceBlock);

        std::vector<float> captured;
        {
            // Holding analysisMutex keeps the real worker from draining the ring during this case.
            std::lock_guard<std::mutex> lock (capture.analysisMutex);
            // Discards whatever earlier cases left in the ring.
            drainRing (capture);
            capture.captureActive.store (true);
            // Zeroed, so a stamp afterwards can only come from this block.
            capture.capturedAtMs.store (0.0);
            const double before = wallClockMs();
            rig.render (inputs, 2, out.pointers.data(), 2, deviceBlock);
            const double after = wallClockMs();
            capture.captureActive.store (false);

            // Stamped with the wall clock minus the device's 10 ms input latency.
            EXPECT_GE (capture.capturedAtMs.load(), before - 10.0 - 0.001);
            EXPECT_LE (capture.capturedAtMs.load(), after - 10.0 + 0.001);
            captured = drainRing (capture);
        }

        // Exactly one block of samples, no more and no less, reached the ring.
        ASSERT_EQ (captured.size(), (size_t) deviceBlock);
        for (int n = 0; n < deviceBlock; ++n)
            ASSERT_FLOAT_EQ (captured[(size_t) n], c.expected (in0[(size_t) n], in1[(size_t) n])) << "sample " << n;
    }
}

// The worker stops draining: the ring fills to 262143 samples, the newest samples of later
// blocks are dropped (the oldest are kept in order), and monitoring goes on regardless.
TEST (AudioHostCallback, FullRingDropsTheNewestSamplesWhileOutputContinues)
{
    HostRig rig;
    auto& capture = rig.host.getCaptureState();
    rig.host.getInputSession().applyInputOptions (
        optionsObject ({ { "tonePreset", "direct" }, { "monitorLevel", 100.0 }, { "channel", "left" }, { "inputGain", 1.0 } }));

    // One less than fifoCapacity: the 262143 samples the ring can hold.
    constexpr int capacity = CaptureState::fifoCapacity - 1;
    // 262143 / 256 = 1023 whole blocks fill 261888 samples. Block 1023 fills the last 255 slots
    // and loses one sample. The 6 extra blocks make 1029 in all, so blocks 1024 to 1028 find the
    // ring full.
    constexpr int blocks = capacity / deviceBlock + 6;
    // Sample n of the stream is ±n / 2^19, the sign alternating: exact in float, so the ring shows
    // which samples it kept, and loud enough at high frequency to pass the monitor's filters.
    const auto streamValue = [] (int n) { return (float) ((n & 1) != 0 ? -n : n) / 524288.0f; };

    std::vector<float> in ((size_t) deviceBlock);
    const float* inputs[] = { in.data() };
    Outputs out (2, deviceBlock);

    // The lock is held for the whole test, including the final drain.
    std::lock_guard<std::mutex> lock (capture.analysisMutex);
    drainRing (capture);
    capture.captureActive.store (true);
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < deviceBlock; ++i)
            in[(size_t) i] = streamValue (b * deviceBlock + i);

        // Checked before rendering, so only blocks that start with a full ring run the checks
        // below.
        const bool ringWasFull = capture.captureFifo.getFreeSpace() == 0;
        capture.capturedAtMs.store (0.0);
        rig.render (inputs, 1, out.pointers.data(), 2, deviceBlock);

        if (ringWasFull)
        {
            SCOPED_TRACE ("block " + std::to_string (b) + " after the ring filled");
            EXPECT_GT (capture.capturedAtMs.load(), 0.0) << "the capture time is still stamped";
            double energy = 0.0;
            for (float s : out.data[0])
                energy += s * s;
            EXPECT_GT (energy / deviceBlock, 1.0e-6) << "the monitor goes on";
            // The monitor is the same on both output sides.
            EXPECT_EQ (out.data[0], out.data[1]);
        }
    }
    capture.captureActive.store (false);

    const auto captured = drainRing (capture);
    // Exactly the ring's capacity survives, and those are the first 262143 stream samples in
    // order: later samples were dropped, not the earlier ones overwritten.
    ASSERT_EQ (captured.size(), (size_t) capacity);
    for (int n = 0; n < capacity; ++n)
        ASSERT_EQ (captured[(size_t) n], streamValue (n)) << "ring position " << n;
}

} // namespace
} // namespace larkpin
