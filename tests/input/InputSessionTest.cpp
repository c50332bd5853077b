// The input session's option handling and its session-id checks, on an InputSession over a
// device manager that has no device: the paths that need no audio driver.

#include "host/EventWriter.h"
#include "support/CapturedEvents.h"
#include "input/InputSession.h"
#include "tone/ToneChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace larkpin
{
namespace
{
// Checks how an input session turns JSON options into stored values, using a device manager that
// is never opened. The json helper parses UTF-8 text into a var. Each table case builds a fresh
// SessionRig, applies an optional "before" document and then its options, reads every stored value
// back through storedOptions and compares it with expectStored. The tone-chain test sends a sine
// through a prepared ToneChain. The configure and stop tests first set a session id under
// configMutex, then check that only a matching id changes state, and that a stop with another id
// gets a request-error event.
juce::var json (const char* text)
{
    return juce::JSON::parse (juce::String::fromUTF8 (text));
}

using test::CapturedEvents;

// An input session with its own state, over a device manager that was never opened.
struct SessionRig
{
    juce::AudioDeviceManager deviceManager;
    CaptureState capture;
    SessionConfig config;
    ToneChain toneChain;
    // Declared last because members are built in declaration order, so the device manager, capture
    // state, config and tone chain it takes already exist; moving it above them would hand it
    // unbuilt objects.
    InputSession session { deviceManager, capture, config, toneChain };
};

// Every value applyInputOptions stores.
struct StoredOptions
{
    // These defaults are the values a fresh session holds: the "{}" case, the non-object case and
    // the stale-id checks all compare against a default StoredOptions.
    int channel = 0;
    int outputChannel = 0;
    float inputGain = 1.0f;
    double pitchToleranceCents = 50.0;
    double chordHitRatio = 0.6;
    double monitorLevel = 35.0;
    juce::String tonePreset = "off";
};

StoredOptions storedOptions (const SessionRig& rig)
{
    // Aggregate initialisation is positional, so this order must match StoredOptions' field order;
    // the atomics are read with load() and the monitor level and preset come through the session's
    // getters.
    return { rig.capture.inputChannel.load(), rig.capture.outputChannel.load(), rig.capture.inputGain.load(),
             rig.config.pitchToleranceCents.load(), rig.config.chordHitRatio.load(),
             rig.session.getMonitorLevel(), rig.session.getTonePreset() };
}

void expectStored (const StoredOptions& actual, const StoredOptions& expected)
{
    // EXPECT rather than ASSERT, so one failing case reports every field that differs and not just
    // the first.
    EXPECT_EQ (actual.channel, expected.channel);
    EXPECT_EQ (actual.outputChannel, expected.outputChannel);
    EXPECT_FLOAT_EQ (actual.inputGain, expected.inputGain);
    EXPECT_DOUBLE_EQ (actual.pitchToleranceCents, expected.pitchToleranceCents);
    EXPECT_DOUBLE_EQ (actual.chordHitRatio, expected.chordHitRatio);
    EXPECT_DOUBLE_EQ (actual.monitorLevel, expected.monitorLevel);
    EXPECT_EQ (actual.tonePreset, expected.tonePreset);
}

// Only exact lower-case "mono", "left" and "right" map to -1, 0 and 1, so "RIGHT" and "Mono" fall
// to 0. Other values give an integer: 1.7 truncates to 1 and " 7x" reads as 7. Results are clamped
// to 0..255, so 300 and "256" give 255 and -5 gives 0.
TEST (InputChannelMode, TextAndNumbersGiveTheChannelSelector)
{
    const std::pair<juce::var, int> cases[] {
        { "mono", -1 },
        { "left", 0 },
        { "right", 1 },
        { "RIGHT", 0 },
        { "Mono", 0 },
        { "", 0 },
        { juce::var(), 0 },
        { "3", 3 },
        { 3, 3 },
        { 1.7, 1 },
        { " 7x", 7 },
        { "+4", 4 },
        { 300, 255 },
        { "256", 255 },
        { "99999999999999999999", 255 },
        { -5, 0 },
        { "-2", 0 },
        { "abc", 0 },
    };

    for (const auto& [value, expected] : cases)
    {
        // The JSON form names the failing input, so "3" and 3 can be told apart.
        SCOPED_TRACE (juce::JSON::toString (value).toStdString());
        EXPECT_EQ (parseInputChannelMode (value), expected);
    }
}

// Values are clamped: inputGain to 0.25..4 (10 gives 4), pitchToleranceCents to 10..100,
// chordHitRatio to 0.25..1, monitorLevel to 0..100, channels to 0..255. Explicit null or
// non-numeric text reads as 0 before the clamp, so "loud" gives gain 0.25. For the two channels,
// null keeps the stored value but "abc" gives 0. Absent members keep their value, and an unknown
// tonePreset is stored as given.
TEST (InputSessionOptions, ValuesAreConvertedAndClampedAndAbsentOnesKept)
{
    // Applied first, so that "kept" and "unchanged" are visible.
    const char* const configured =
        R"({"channel": "right", "outputChannel": 3, "inputGain": 2, "pitchToleranceCents": 20,
            "chordHitRatio": 0.8, "monitorLevel": 70, "tonePreset": "direct"})";
    // "right" becomes channel 1; every other value lies inside its range, so it is stored
    // unchanged.
    const StoredOptions afterConfigured { 1, 3, 2.0f, 20.0, 0.8, 70.0, "direct" };

    struct Case
    {
        const char* before;   // nullptr: fresh session
        const char* options;
        StoredOptions expected;
    };

    // Default-constructed, so it equals the values of a session that was never configured.
    const StoredOptions d; // a fresh session
    const Case cases[] {
        { nullptr, "{}", d },
        { nullptr, R"({"inputGain": 10})", { 0, 0, 4.0f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"inputGain": 0})", { 0, 0, 0.25f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"inputGain": 2.5})", { 0, 0, 2.5f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"inputGain": "1.5"})", { 0, 0, 1.5f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"inputGain": null})", { 0, 0, 0.25f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"inputGain": "loud"})", { 0, 0, 0.25f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"pitchToleranceCents": 5})", { 0, 0, 1.0f, 10.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"pitchToleranceCents": 250})", { 0, 0, 1.0f, 100.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"pitchToleranceCents": 33.5})", { 0, 0, 1.0f, 33.5, 0.6, 35.0, "off" } },
        { nullptr, R"({"chordHitRatio": 2})", { 0, 0, 1.0f, 50.0, 1.0, 35.0, "off" } },
        { nullptr, R"({"chordHitRatio": 0.1})", { 0, 0, 1.0f, 50.0, 0.25, 35.0, "off" } },
        { nullptr, R"({"monitorLevel": -3})", { 0, 0, 1.0f, 50.0, 0.6, 0.0, "off" } },
        { nullptr, R"({"monitorLevel": 250})", { 0, 0, 1.0f, 50.0, 0.6, 100.0, "off" } },
        { nullptr, R"({"tonePreset": "guitar-clean"})", { 0, 0, 1.0f, 50.0, 0.6, 35.0, "guitar-clean" } },
        { nullptr, R"({"tonePreset": "no such tone"})", { 0, 0, 1.0f, 50.0, 0.6, 35.0, "no such tone" } },
        { nullptr, R"({"channel": "mono"})", { -1, 0, 1.0f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"channel": 300})", { 255, 0, 1.0f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"outputChannel": "3"})", { 0, 3, 1.0f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"outputChannel": 2.9})", { 0, 2, 1.0f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"outputChannel": -4})", { 0, 0, 1.0f, 50.0, 0.6, 35.0, "off" } },
        { nullptr, R"({"outputChannel": 999})", { 0, 255, 1.0f, 50.0, 0.6, 35.0, "off" } },
        { configured, "{}", afterConfigured },
        { configured, R"({"channel": null, "outputChannel": null})", afterConfigured },
        { configured, R"({"channel": "RIGHT", "outputChannel": "abc"})", { 0, 0, 2.0f, 20.0, 0.8, 70.0, "direct" } },
        { configured, R"({"pitchToleranceCents": null, "chordHitRatio": null, "monitorLevel": null})",
          { 1, 3, 2.0f, 10.0, 0.25, 0.0, "direct" } },
        // Non-finite values count as 0 before the clamp, like any other non-numeric text.
        { configured, R"({"inputGain": "nan", "pitchToleranceCents": "NaN", "chordHitRatio": "-nan", "monitorLevel": "nan"})",
          { 1, 3, 0.25f, 10.0, 0.25, 0.0, "direct" } },
        { configured, R"({"inputGain": "inf", "pitchToleranceCents": "Infinity", "chordHitRatio": "+INF", "monitorLevel": "infinity"})",
          { 1, 3, 0.25f, 10.0, 0.25, 0.0, "direct" } },
        { configured, R"({"inputGain": 1e400, "pitchToleranceCents": -1e400, "chordHitRatio": "1e999", "monitorLevel": 1e400})",
          { 1, 3, 0.25f, 10.0, 0.25, 0.0, "direct" } },
        { configured, R"({"outputChannel": 1e400, "channel": "inf"})", { 0, 0, 2.0f, 20.0, 0.8, 70.0, "direct" } },
        { configured, R"({"outputChannel": "nan"})", { 1, 0, 2.0f, 20.0, 0.8, 70.0, "direct" } },
        // Not an object: no member is read, every stored value is kept.
        { configured, R"([{"inputGain": 4}])", afterConfigured },
        { configured, R"("inputGain")", afterConfigured },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.before != nullptr ? "after configured, " : "") + c.options);
        // A new rig for each case, so no case sees values left by an earlier one.
        SessionRig rig;
        if (c.before != nullptr)
            rig.session.applyInputOptions (json (c.before));
        rig.session.applyInputOptions (json (c.options));
        expectStored (storedOptions (rig), c.expected);
    }

    SessionRig rig;
    // An empty var is not an object, so the fresh defaults must stay.
    rig.session.applyInputOptions (juce::var());
    expectStored (storedOptions (rig), d);
}

TEST (InputSessionOptions, GateThresholdIsConvertedClampedAndKept)
{
    // The threshold starts at -96 and is clamped to -96..0: -120 gives -96 and 6 gives 0. Explicit
    // null or "quiet" reads as 0, so it gives 0 rather than keeping -50. 1e400 parses as infinity
    // and also lands on 0. Applying other options leaves the threshold alone.
    const struct { const char* before; const char* options; double expected; } cases[] {
        { "{}", "{}", -96.0 },
        { "{}", R"({"gateThresholdDb": -50})", -50.0 },
        { "{}", R"({"gateThresholdDb": "-42.5"})", -42.5 },
        { "{}", R"({"gateThresholdDb": -120})", -96.0 },
        { "{}", R"({"gateThresholdDb": 6})", 0.0 },
        { "{}", R"({"gateThresholdDb": 1e400})", 0.0 },
        { R"({"gateThresholdDb": -50})", "{}", -50.0 },
        { R"({"gateThresholdDb": -50})", R"({"tonePreset": "guitar-lead"})", -50.0 },
        { R"({"gateThresholdDb": -50})", R"({"gateThresholdDb": null})", 0.0 },
        { R"({"gateThresholdDb": -50})", R"({"gateThresholdDb": "quiet"})", 0.0 },
        { R"({"gateThresholdDb": -50})", R"({"gateThresholdDb": -96})", -96.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.before) + " then " + c.options);
        SessionRig rig;
        rig.session.applyInputOptions (json (c.before));
        rig.session.applyInputOptions (json (c.options));
        // Exact equality works because every expected value is exact in binary.
        EXPECT_EQ (rig.session.getGateThresholdDb(), c.expected);
    }
}

// The preset and level reach the tone chain: the "direct" path at a 1 kHz sine of amplitude
// 0.5 (below the soft-clip knee) gives 0.72 x 0.8 (level / 100)^2 of the input level.
TEST (InputSessionOptions, PresetAndLevelReachTheToneChain)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    struct Case
    {
        const char* options;
        double expectedGain;
    };
    const Case cases[] {
        { R"({"tonePreset": "direct", "monitorLevel": 100})", 0.72 * 0.8 },
        { R"({"tonePreset": "direct", "monitorLevel": 50})", 0.72 * 0.8 * 0.25 },
        { R"({"tonePreset": "direct", "monitorLevel": -3})", 0.0 },
        { R"({"tonePreset": "off", "monitorLevel": 100})", 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options);
        SessionRig rig;
        // 48 kHz with 256-sample blocks; 40 blocks is 10240 samples, about 0.21 s.
        rig.toneChain.prepare (rate, block);
        rig.session.applyInputOptions (json (c.options));

        juce::AudioBuffer<float> buffer (1, block);
        double inputEnergy = 0.0, outputEnergy = 0.0;
        for (int b = 0; b < 40; ++b)
        {
            // The phase uses the absolute sample index b * block + i, so the sine runs on across
            // blocks without a jump that would add other frequencies.
            for (int i = 0; i < block; ++i)
                buffer.setSample (0, i, (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (b * block + i) / rate)));
            // The level ramp and the high-pass settle within the first 20 blocks.
            if (b >= 20)
                for (int i = 0; i < block; ++i)
                    inputEnergy += juce::square ((double) buffer.getSample (0, i));
            // Processing happens in place, so the input energy must be summed before this call and
            // the output energy after it.
            rig.toneChain.process (buffer);
            if (b >= 20)
                for (int i = 0; i < block; ++i)
                    outputEnergy += juce::square ((double) buffer.getSample (0, i));
        }
        // The square root of the energy ratio is the RMS gain. The tolerance is 1% of the full
        // gain 0.576, that is ±0.00576. inputEnergy is never zero, so the silent cases do not
        // divide by zero.
        EXPECT_NEAR (std::sqrt (outputEnergy / inputEnergy), c.expectedGain, 0.01 * 0.72 * 0.8);
    }
}

TEST (InputSessionConfigure, OnlyTheRunningSessionsIdChangesAnything)
{
    SessionRig rig;
    {
        // The shared config fields are guarded by configMutex, so the test takes it too when
        // writing them.
        std::lock_guard<std::mutex> lock (rig.config.configMutex);
        rig.config.inputSessionId = "s1";
        rig.config.chordJobs = parseChordJobs (json (R"([{"key": "E", "notes": [{"s": 0, "f": 0}]}])"));
        rig.config.analysisId = 7;
    }
    const auto update = json (R"({"inputGain": 3, "monitorLevel": 80, "tonePreset": "direct",
        "pitchContext": {"instrument": "bass", "stringCount": 4},
        "chordJobs": [{"key": "A", "notes": [{"s": 1, "f": 0}]}, {"key": "D", "notes": [{"s": 2, "f": 0}]}]})");

    CapturedEvents events;
    // A different id, an empty id, one that differs only in case, and one with a trailing space:
    // matching must be exact.
    for (const char* staleId : { "s2", "", "S1", "s1 " })
    {
        SCOPED_TRACE (staleId);
        rig.session.handleInputConfigure (staleId, update);
        // Besides the stored options, neither pitchContext nor chordJobs may change for a stale
        // id.
        expectStored (storedOptions (rig), StoredOptions {});
        std::lock_guard<std::mutex> lock (rig.config.configMutex);
        EXPECT_FALSE (rig.config.pitchContext.isBass);
        ASSERT_EQ (rig.config.chordJobs.size(), 1u);
        EXPECT_EQ (rig.config.chordJobs[0].key, "E");
    }

    rig.session.handleInputConfigure ("s1", update);
    // Gain 3 and level 80 lie inside their ranges; tolerance and hit ratio stay at their defaults
    // because the update leaves them out.
    expectStored (storedOptions (rig), { 0, 0, 3.0f, 50.0, 0.6, 80.0, "direct" });
    {
        std::lock_guard<std::mutex> lock (rig.config.configMutex);
        EXPECT_TRUE (rig.config.pitchContext.isBass);
        EXPECT_EQ (rig.config.pitchContext.stringCount, 4);
        ASSERT_EQ (rig.config.chordJobs.size(), 2u);
        EXPECT_EQ (rig.config.chordJobs[0].key, "A");
        EXPECT_EQ (rig.config.chordJobs[1].key, "D");
        EXPECT_EQ (rig.config.analysisId, 7) << "configure does not restart the analysis count";
        EXPECT_EQ (rig.config.inputSessionId, "s1");
    }

    // A "chordJobs" that is not an array and a "pitchContext" that is not an object keep
    // what is stored; an empty array empties the list.
    rig.session.handleInputConfigure ("s1", json (R"({"chordJobs": {}, "pitchContext": "guitar"})"));
    {
        std::lock_guard<std::mutex> lock (rig.config.configMutex);
        EXPECT_EQ (rig.config.chordJobs.size(), 2u);
        EXPECT_TRUE (rig.config.pitchContext.isBass);
    }
    // An empty array is accepted and replaces the two jobs with none.
    rig.session.handleInputConfigure ("s1", json (R"({"chordJobs": []})"));
    {
        std::lock_guard<std::mutex> lock (rig.config.configMutex);
        EXPECT_TRUE (rig.config.chordJobs.empty());
    }

    // Checked after every configure call, so no path above may have written an event.
    EXPECT_EQ (events.text(), "") << "configure never answers";
}

TEST (InputSessionStop, AnotherIdIsAnsweredAndChangesNothing)
{
    SessionRig rig;
    {
        std::lock_guard<std::mutex> lock (rig.config.configMutex);
        rig.config.inputSessionId = "s1";
        rig.config.chordJobs = parseChordJobs (json (R"([{"key": "E", "notes": [{"s": 0, "f": 0}]}])"));
    }
    // Set so the test can see that a stop with another id does not clear it.
    rig.capture.captureActive = true;
    // Recorded so the test can confirm that a stale stop leaves the generation where it was.
    const auto generation = rig.capture.captureGeneration.load();

    CapturedEvents events;
    rig.session.handleInputStop ("r9", "s2");

    // The request id "r9" is echoed, so the caller can match the error to its own request.
    EXPECT_EQ (events.text(),
               "{\"requestId\": \"r9\", \"type\": \"request-error\", \"message\": \"The input session is no longer active.\"}\n");
    EXPECT_TRUE (rig.capture.captureActive.load());
    EXPECT_EQ (rig.capture.captureGeneration.load(), generation);
    std::lock_guard<std::mutex> lock (rig.config.configMutex);
    EXPECT_EQ (rig.config.inputSessionId, "s1");
    EXPECT_EQ (rig.config.chordJobs.size(), 1u);
}

} // namespace
} // namespace larkpin
