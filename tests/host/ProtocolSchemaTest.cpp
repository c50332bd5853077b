// docs/protocol.schema.json: it tells valid lines from broken ones, it covers every action and
// event the engine lists in "hello", and every example in docs/protocol.md matches it. (Every
// event line of every test through the binary is checked against it by HostProcess.)

#include "support/HostProcess.h"
#include "support/ProtocolSchema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

// Reads a file from the source tree, found through LARKPIN_SOURCE_DIR, in binary mode so line
// endings stay as stored. A file that cannot be opened gives an empty string, which the document
// test asserts against.
std::string sourceFile (const std::string& relativePath)
{
    std::ifstream file (std::string (LARKPIN_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The members of a valid state-shaped event after type. Cases append to this text or replace one
// member, so each tests a single rule.
const std::string stateMembers =
    R"("currentTime": 1.5, "duration": 25.0, "playing": true, "rate": 0.8, "stretchLatency": 0.108, "volume": 0.800000011920929)";

struct SchemaCase
{
    const char* name;
    std::string line;
    // Whether schemaViolation must return an empty string (valid) or a message.
    bool valid;
};

TEST (ProtocolSchema, TellsValidEventsFromBrokenOnes)
{
    // Valid shapes sit beside broken variants: a null or NaN number, a missing or undocumented
    // member, text where a number or boolean belongs, an unknown type or code, a format without
    // its dot, and a fractional channel count. Out-of-range values include rate 2.5, pitch 13,
    // confidence 1.5 and a negative byte count. totalBytes -1 is valid, and device-lost must carry
    // an empty requestId.
    const std::vector<SchemaCase> cases {
        { "state", R"({"sessionId": "t", "type": "state", )" + stateMembers + "}", true },
        { "state with a null number", R"({"sessionId": "t", "type": "state", "currentTime": null, "duration": 25.0, "playing": true, "rate": 0.8, "stretchLatency": 0.108, "volume": 0.8})", false },
        { "rate out of its range", R"({"sessionId": "t", "type": "ratechange", "currentTime": 0.0, "duration": 0.0, "playing": false, "rate": 2.5, "stretchLatency": 0.0, "volume": 1.0})", false },
        { "state without a member", R"({"sessionId": "t", "type": "state", "currentTime": 1.5, "duration": 25.0, "playing": true, "rate": 0.8, "volume": 0.8})", false },
        { "state with an undocumented member", R"({"sessionId": "t", "type": "state", )" + stateMembers + R"(, "extra": 1})", false },
        { "playing as text", R"({"sessionId": "t", "type": "play", "currentTime": 0.0, "duration": 1.0, "playing": "true", "rate": 1.0, "stretchLatency": 0.0, "volume": 1.0})", false },
        { "unknown type", R"({"sessionId": "t", "type": "rewound"})", false },
        { "no type", R"({"sessionId": "t"})", false },
        { "not an object", R"(["state"])", false },
        { "not JSON", R"({"sessionId": "t", "type": "state")", false },
        { "NaN literal", R"({"sessionId": "t", "type": "state", "currentTime": NaN, "duration": 25.0, "playing": true, "rate": 0.8, "stretchLatency": 0.1, "volume": 0.8})", false },
        { "plain loaded", R"({"sessionId": "t", "type": "loaded", "duration": 25.0, "latency": 0.010666666666667})", true },
        { "background loaded", R"({"sessionId": "t", "type": "loaded", "duration": 25.0, "latency": 0.0, "format": ".flac", "sampleRate": 44100.0, "channels": 2})", true },
        { "format without its dot", R"({"sessionId": "t", "type": "loaded", "duration": 25.0, "latency": 0.0, "format": "flac", "sampleRate": 44100.0, "channels": 2})", false },
        { "fractional channel count", R"({"sessionId": "t", "type": "loaded", "duration": 25.0, "latency": 0.0, "format": ".wav", "sampleRate": 44100.0, "channels": 1.5})", false },
        { "error", R"({"sessionId": "t", "type": "error", "message": "Desktop audio could not download the audio file."})", true },
        { "error with code and status", R"({"sessionId": "t", "type": "error", "message": "m", "code": "http-status", "httpStatus": 404})", true },
        { "error with an unknown code", R"({"sessionId": "t", "type": "error", "message": "m", "code": "gone", "httpStatus": 0})", false },
        { "progress without a length", R"({"sessionId": "t", "type": "loadprogress", "receivedBytes": 16384, "totalBytes": -1})", true },
        { "progress with a negative count", R"({"sessionId": "t", "type": "loadprogress", "receivedBytes": -5, "totalBytes": -1})", false },
        { "device-lost", R"({"requestId": "", "type": "device-lost", "deviceId": "JACK::system"})", true },
        { "answer with its request id last", R"({"sessionId": "t", "type": "ratechange", "currentTime": 0.0, "duration": 1.0, "playing": false, "rate": 0.5, "stretchLatency": 0.0, "volume": 1.0, "requestId": "r2"})", true },
        { "request id that is not text", R"({"sessionId": "t", "type": "pause", "currentTime": 0.0, "duration": 1.0, "playing": false, "rate": 0.5, "stretchLatency": 0.0, "volume": 1.0, "requestId": 7})", false },
        { "request-error with a code", R"({"requestId": "r", "type": "request-error", "message": "m", "code": "invalid-value"})", true },
        { "request-error with an unknown code", R"({"requestId": "r", "type": "request-error", "message": "m", "code": "oops"})", false },
        { "state with transposition and loop", R"({"sessionId": "t", "type": "state", )" + stateMembers + R"(, "pitch": 2.0, "looping": true, "loopStart": 1.0, "loopEnd": 2.0})", true },
        { "preloaded", R"({"requestId": "p", "type": "preloaded", "sessionId": "next", "duration": 2.0, "format": ".wav", "sampleRate": 48000, "channels": 2})", true },
        { "preloaded without its format", R"({"requestId": "p", "type": "preloaded", "sessionId": "next", "duration": 2.0, "sampleRate": 48000, "channels": 2})", false },
        { "cancelled", R"({"requestId": "c", "type": "cancelled", "target": "l"})", true },
        { "pong", R"({"requestId": "p", "type": "pong"})", true },
        { "state-options", R"({"requestId": "o", "type": "state-options", "intervalMs": 250, "whilePaused": "changes"})", true },
        { "device-lost with a request id", R"({"requestId": "7", "type": "device-lost", "deviceId": "JACK::system"})", false },
        { "device-restored without its device", R"({"requestId": "", "type": "device-restored"})", false },
        { "hello with the protocol as text", R"({"requestId": "1", "type": "hello", "engine": "LarkpinAudioHost", "version": "0.1.0", "protocol": "2", "actions": [], "events": [], "tonePresets": [], "formats": []})", false },
        { "analysis with null cents", R"({"sessionId": "s", "type": "input-analysis", "id": 3, "pitch": {"freq": 0.0, "confidence": 0.0, "underBuffered": false}, "chords": [{"key": "E", "score": 0.0, "hitStrings": 0, "totalStrings": 1, "isHit": false, "results": [{"s": 0, "f": 0.0, "hit": false, "bandEnergy": 0.0, "presence": 0.0, "centsDiff": null, "centsError": null}]}], "timing": {"capturedAtMs": 1797415200123.456, "inputLatencyMs": 5.3, "analysisMs": 0.09, "sampleRate": 48000.0}})", true },
        { "analysis with a null frequency", R"({"sessionId": "s", "type": "input-analysis", "id": 3, "pitch": {"freq": null, "confidence": 0.0, "underBuffered": false}, "chords": [], "timing": {"capturedAtMs": 1.0, "inputLatencyMs": 5.3, "analysisMs": 0.09, "sampleRate": 48000.0}})", false },
        { "pitchchange", R"({"sessionId": "t", "type": "pitchchange", )" + stateMembers + R"(, "pitch": 2.0})", true },
        { "pitch beyond an octave", R"({"sessionId": "t", "type": "pitchchange", )" + stateMembers + R"(, "pitch": 13.0})", false },
        { "loop off", R"({"sessionId": "t", "type": "loopchange", "looping": false, "loopStart": 0.0, "loopEnd": 0.0})", true },
        { "cabinet back to synthesised", R"({"requestId": "c", "type": "cabinet-ir", "name": "", "samples": 0, "sampleRate": 0})", true },
        { "latency with confidence above 1", R"({"requestId": "l", "type": "latency-test", "roundTripMs": 12.0, "reportedMs": 10.0, "confidence": 1.5})", false },
    };
    for (const auto& c : cases)
    {
        // schemaViolation returns an empty string for a valid line and a description otherwise.
        // The case name is printed on failure because the lines themselves are long.
        const auto violation = schemaViolation (c.line, ProtocolPart::event);
        if (c.valid)
            EXPECT_EQ (violation, "") << c.name;
        else
            EXPECT_NE (violation, "") << c.name;
    }
}

TEST (ProtocolSchema, TellsValidCommandsFromBrokenOnes)
{
    // The command schema is looser than the event schema: numeric text for rate, unused members
    // and unused options all pass. A known option of the wrong type, a fractional protocol, an
    // intervalMs of 20 and an unknown whilePaused mode are rejected.
    const std::vector<SchemaCase> cases {
        { "hello", R"({"action": "hello", "requestId": "1"})", true },
        { "background load", R"({"action": "load", "sessionId": "t", "url": "https://example.com/a.flac", "background": true})", true },
        { "rate as numeric text", R"({"action": "rate", "value": "0.5"})", true },
        { "rate as an object", R"({"action": "rate", "value": {"v": 1}})", false },
        { "unknown action", R"({"action": "rewind"})", false },
        // The engine ignores members a command does not use, and so does the schema.
        { "member the command does not use", R"({"action": "seek", "valeu": 3})", true },
        { "play with a request id", R"({"action": "play", "requestId": "x"})", true },
        { "input-start with a gate", R"({"action": "input-start", "requestId": "r", "sessionId": "s", "options": {"tonePreset": "guitar-lead", "gateThresholdDb": -50}})", true },
        { "input-configure with an option it does not use", R"({"action": "input-configure", "sessionId": "s", "options": {"gain": 2}})", true },
        { "input-configure with a wrong option type", R"({"action": "input-configure", "sessionId": "s", "options": {"inputGain": [2]}})", false },
        { "hello asking for protocol 6", R"({"action": "hello", "requestId": "1", "protocol": 6, "client": "MyApp 2.1"})", true },
        { "hello with a fractional protocol", R"({"action": "hello", "requestId": "1", "protocol": 6.5})", false },
        { "cancel", R"({"action": "cancel", "requestId": "c1", "target": "l1"})", true },
        { "state-options", R"({"action": "state-options", "requestId": "o", "intervalMs": 250, "whilePaused": "changes"})", true },
        { "state-options out of range", R"({"action": "state-options", "intervalMs": 20})", false },
        { "state-options with another mode", R"({"action": "state-options", "whilePaused": "never"})", false },
        { "preload", R"({"action": "preload", "requestId": "p1", "sessionId": "next", "url": "https://example.com/b.flac"})", true },
        { "loop", R"({"action": "loop", "start": 12.5, "end": 20.0})", true },
    };
    for (const auto& c : cases)
    {
        const auto violation = schemaViolation (c.line, ProtocolPart::command);
        if (c.valid)
            EXPECT_EQ (violation, "") << c.name;
        else
            EXPECT_NE (violation, "") << c.name;
    }
}

// An engine that lists a name the schema does not describe would write lines no application
// can check.
TEST (ProtocolSchema, DescribesEveryActionAndEventTheEngineLists)
{
    // The schema keeps one definition per name under $defs, named with a "command-" or "event-"
    // prefix, which the loop below looks up.
    const auto schema = juce::JSON::parse (juce::String (sourceFile ("docs/protocol.schema.json")));
    const auto definitions = schema["$defs"];
    ASSERT_TRUE (definitions.isObject());

    // Even without the opt-in, the hello answer lists actions and events; the run must produce
    // exactly that one event.
    const auto r = runHost (R"({"action":"hello","requestId":"1"})" "\n", 20s);
    ASSERT_EQ (r.events.size(), 1u);
    // Each list is paired with its definition prefix. A listed name with no definition fails, with
    // the list and name printed.
    for (const auto& [list, prefix] : { std::pair { "actions", "command-" }, std::pair { "events", "event-" } })
    {
        // getArray gives null when the member is missing or is not an array, which the next check
        // reports.
        const auto* names = r.events[0].value[list].getArray();
        ASSERT_NE (names, nullptr) << list;
        for (const auto& name : *names)
            EXPECT_TRUE (definitions.hasProperty (prefix + name.toString())) << list << ": " << name.toString();
    }
}

// A block holds one line per example, or one example wrapped over several lines for reading.
std::vector<std::string> examplesIn (const std::string& block)
{
    // Lines made only of spaces are dropped, so blank lines between examples are not counted.
    std::vector<std::string> lines;
    std::istringstream text (block);
    for (std::string line; std::getline (text, line);)
        if (line.find_first_not_of (' ') != std::string::npos)
            lines.push_back (line);

    // If every remaining line parses alone as a JSON object, each one is an example. An object
    // wrapped over several lines has a first line such as "{" that does not parse, so the block is
    // joined instead. An empty block leaves no lines, all_of is true, and no example is returned.
    const bool oneEach = std::all_of (lines.begin(), lines.end(), [] (const std::string& line) {
        return juce::JSON::parse (juce::String (line)).isObject();
    });
    if (oneEach)
        return lines;

    // Joined with spaces into a single example, which the caller parses and requires to be an
    // object.
    std::string joined;
    for (const auto& line : lines)
        joined += line + " ";
    return { joined };
}

// The JSON examples of the protocol document are what an application developer copies.
TEST (ProtocolSchema, EveryExampleInTheProtocolDocumentMatches)
{
    const auto document = sourceFile ("docs/protocol.md");
    ASSERT_FALSE (document.empty());
    int examples = 0;
    // Finds each opening fence in turn; only fences labelled json are read.
    for (size_t at = 0; (at = document.find ("```json\n", at)) != std::string::npos;)
    {
        // 8 is the length of the opening fence with its newline, so start is the first character
        // inside the block.
        const auto start = at + 8;
        const auto end = document.find ("```", start);
        // An unclosed fence fails the test instead of reading on to the end of the document.
        ASSERT_NE (end, std::string::npos);
        const auto block = document.substr (start, end - start);
        // Continues past the closing fence, so its backticks are never taken for the start of
        // another block.
        at = end + 3;

        for (const auto& example : examplesIn (block))
        {
            const auto value = juce::JSON::parse (juce::String (example));
            ASSERT_TRUE (value.isObject()) << example;
            // Examples with an action member are commands and all others are events; each is
            // checked against its own part of the schema.
            const auto part = value.hasProperty ("action") ? ProtocolPart::command : ProtocolPart::event;
            EXPECT_EQ (schemaViolation (example, part), "") << example;
            ++examples;
        }
    }
    // Requiring more than 20 examples means losing the json labels or the blocks fails the test
    // instead of passing with nothing checked.
    EXPECT_GT (examples, 20);
}

} // namespace
} // namespace larkpin::test
