// "stretch-mode" through the engine binary: its answer, what counts as crisp, that "hello"
// lists it, and that the answer names the loaded session like "ratechange" does.

#include "support/HostProcess.h"
#include "support/LoopbackHttpServer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

// copy_if keeps the events in their original order, so answer i here belongs to the i-th command
// of that type.
std::vector<HostEvent> ofType (const std::vector<HostEvent>& events, const char* type)
{
    std::vector<HostEvent> result;
    std::copy_if (events.begin(), events.end(), std::back_inserter (result), [type] (const HostEvent& e) { return e.is (type); });
    return result;
}

// Half a second (24000 samples at 48 kHz) of a 440 Hz tone at amplitude 0.3, the same samples in
// both channels, written as 16-bit WAV into memory.
std::string shortWav()
{
    juce::MemoryBlock block;
    {
        // The inner scope destroys the writer before the return copies block, so everything the
        // writer produced is in the block by then.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (block, false), 48000.0, 2, 16, {}, 0));
        std::vector<float> tone (24000);
        for (std::size_t n = 0; n < tone.size(); ++n)
            tone[n] = 0.3f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * static_cast<double> (n) / 48000.0));
        const float* channels[] = { tone.data(), tone.data() };
        writer->writeFromFloatArrays (channels, 2, static_cast<int> (tone.size()));
    }
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}
} // namespace

// Only the exact lowercase string "crisp" gives crisp; "CRISP", the number 1, a missing value and
// "smooth" are all answered as smooth, and each of the six commands gets its own answer.
TEST (StretchModeCommand, AnswersWithTheModeAndTakesAnythingButCrispAsSmooth)
{
    const auto r = runHost (R"({"action":"hello","requestId":"1"})" "\n"
                            R"({"action":"stretch-mode","value":"crisp"})" "\n"
                            R"({"action":"stretch-mode","value":"CRISP"})" "\n"
                            R"({"action":"stretch-mode","value":"crisp"})" "\n"
                            R"({"action":"stretch-mode","value":1})" "\n"
                            R"({"action":"stretch-mode"})" "\n"
                            R"({"action":"stretch-mode","value":"smooth"})" "\n",
                            20s);
    ASSERT_TRUE (r.exited);
    const auto hello = ofType (r.events, "hello");
    ASSERT_EQ (hello.size(), 1u);
    const auto actions = stringsOf (hello[0].value["actions"]);
    const auto events = stringsOf (hello[0].value["events"]);
    EXPECT_NE (std::find (actions.begin(), actions.end(), "stretch-mode"), actions.end());
    EXPECT_NE (std::find (events.begin(), events.end(), "stretchmodechange"), events.end());

    const auto answers = ofType (r.events, "stretchmodechange");
    // Six answers for six commands: the third "crisp" is answered even though it follows "CRISP".
    ASSERT_EQ (answers.size(), 6u);
    const char* expected[] = { "crisp", "smooth", "crisp", "smooth", "smooth", "smooth" };
    for (std::size_t i = 0; i < answers.size(); ++i)
    {
        // Comparing vectors checks the members and their order, so any extra member fails the
        // test.
        EXPECT_EQ (answers[i].memberNames(), (std::vector<std::string> { "sessionId", "type", "mode", "stretchLatency" }));
        EXPECT_EQ (answers[i].value["mode"].toString(), expected[i]) << "answer " << i;
        // No session is loaded in this run, so the session id is empty and the latency is zero.
        EXPECT_EQ (answers[i].value["sessionId"].toString(), "");
        EXPECT_EQ (static_cast<double> (answers[i].value["stretchLatency"]), 0.0);
    }
}

// The first "crisp" is sent before any load and must have an empty session id; the later "smooth",
// sent after the load and a rate change, must carry the same session id as the ratechange.
TEST (StretchModeCommand, NamesTheLoadedSessionLikeRatechange)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/a.wav", { shortWav() });
    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    ASSERT_TRUE (host.writeLine (R"({"action":"stretch-mode","value":"crisp"})"));
    ASSERT_TRUE (host.writeLine (R"({"action":"load","sessionId":"song-1","url":")" + http.url ("/a.wav") + "\"}"));
    // Waiting for "loaded" makes sure the following rate and mode commands reach a loaded session.
    ASSERT_TRUE (host.waitForType ("loaded", 20s));
    ASSERT_TRUE (host.writeLine (R"({"action":"rate","value":0.5})"));
    ASSERT_TRUE (host.writeLine (R"({"action":"stretch-mode","value":"smooth"})"));
    // The closing hello works as a fence: its answer is awaited before finish, so the answers to
    // the earlier commands are already among the events.
    ASSERT_TRUE (host.writeLine (R"({"action":"hello","requestId":"fence"})"));
    ASSERT_TRUE (host.waitForType ("hello", 20s));
    const auto r = host.finish (20s);

    const auto answers = ofType (r.events, "stretchmodechange");
    const auto rates = ofType (r.events, "ratechange");
    ASSERT_EQ (answers.size(), 2u);
    ASSERT_EQ (rates.size(), 1u);
    EXPECT_EQ (answers[0].value["sessionId"].toString(), "");
    EXPECT_EQ (answers[1].value["sessionId"].toString(), rates[0].value["sessionId"].toString());
    EXPECT_EQ (answers[1].value["sessionId"].toString(), "song-1");
    EXPECT_EQ (answers[1].value["mode"].toString(), "smooth");
    // Without an audio device nothing is stretched yet: the latency is that of a pass-through.
    EXPECT_EQ (static_cast<double> (answers[1].value["stretchLatency"]), static_cast<double> (rates[0].value["stretchLatency"]));
}

} // namespace larkpin::test
