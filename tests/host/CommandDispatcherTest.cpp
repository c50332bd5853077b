// handleCommand: the action table, member defaults and conversions, and lines that must be
// ignored without harm.

#include "host/CommandDispatcher.h"
#include "host/JsonText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkpin
{
namespace
{
// Records every operation as one text: its name and its arguments, each argument written
// with the event serializer (strings quoted, numbers in the event number form, options as
// JSON text, a void var as "void").
class RecordingTarget final : public CommandTarget
{
public:
    // Holds one entry per operation call, in call order.
    std::vector<std::string> calls;

    // Each override only records, so a call shows which operation was chosen and the exact values
    // passed to it.
    void handleHello (const juce::String& requestId) override { record ("handleHello", { requestId }); }
    void loadFromUrl (const juce::String& sessionId, const juce::URL& url) override
    {
        // The URL is written with its query parameters, so the token in the load case must arrive
        // unchanged.
        record ("loadFromUrl", { sessionId, url.toString (true) });
    }
    void loadInBackground (const juce::String& sessionId, const juce::URL& url) override
    {
        record ("loadInBackground", { sessionId, url.toString (true) });
    }
    void play() override { record ("play", {}); }
    void pause() override { record ("pause", {}); }
    void stop() override { record ("stop", {}); }
    // Doubles are written in the serializer's number form, so -3 appears as -3.0 in the expected
    // text.
    void seek (double seconds) override { record ("seek", { seconds }); }
    void setPlaybackRate (double value) override { record ("setPlaybackRate", { value }); }
    void setPlaybackVolume (double value) override { record ("setPlaybackVolume", { value }); }
    void setLoop (double start, double end) override { record ("setLoop", { start, end }); }
    void setPitch (double semitones) override { record ("setPitch", { semitones }); }
    void setStretchMode (const juce::String& mode) override { record ("setStretchMode", { mode }); }
    void handleInputDevices (const juce::String& requestId) override { record ("handleInputDevices", { requestId }); }
    void handleInputRouting (const juce::String& requestId, const juce::var& options) override
    {
        record ("handleInputRouting", { requestId, options });
    }
    void handleOutputDevice (const juce::String& requestId, const juce::var& options) override
    {
        record ("handleOutputDevice", { requestId, options });
    }
    void handleInputStart (const juce::String& requestId, const juce::String& sessionId, const juce::var& options) override
    {
        record ("handleInputStart", { requestId, sessionId, options });
    }
    void handleInputConfigure (const juce::String& sessionId, const juce::var& options) override
    {
        record ("handleInputConfigure", { sessionId, options });
    }
    void handleInputStop (const juce::String& requestId, const juce::String& sessionId) override
    {
        record ("handleInputStop", { requestId, sessionId });
    }
    void handleLatencyTest (const juce::String& requestId) override { record ("handleLatencyTest", { requestId }); }
    void handleCabinetIr (const juce::String& requestId, const juce::var& url) override { record ("handleCabinetIr", { requestId, url }); }
    void analyze (const juce::String& requestId) override { record ("analyze", { requestId }); }
    // An empty optional becomes a void var, which record writes as void; this is how the levelling
    // cases show levelling turned off.
    void normalize (std::optional<double> targetLufs) override { record ("normalize", { targetLufs ? juce::var (*targetLufs) : juce::var() }); }

private:
    // Joins the name and its arguments into one text, such as setLoop(12.5, 20.0); the first flag
    // puts ", " only between arguments.
    void record (const char* name, std::initializer_list<juce::var> arguments)
    {
        std::string text = name;
        text += "(";
        bool first = true;
        for (const auto& argument : arguments)
        {
            if (! first)
                text += ", ";
            first = false;
            // Void is written as the word void rather than through the serializer, so an absent
            // member can be told apart from an empty string in the expected text.
            text += argument.isVoid() ? "void" : toJsonText (argument);
        }
        text += ")";
        calls.push_back (text);
    }
};

// One input line and what it must produce: the calls in order, and the result handleCommand
// returns.
struct DispatchCase
{
    const char* name;
    std::string line;
    std::vector<std::string> expectedCalls;
    // True means the caller keeps reading lines; only the quit cases expect false.
    bool expectedResult = true;
};

// Each case runs on a new target and reports under its name, so one failing case does not hide the
// others.
void checkCases (const std::vector<DispatchCase>& cases)
{
    for (const auto& c : cases)
    {
        RecordingTarget target;
        const bool result = handleCommand (target, c.line);
        EXPECT_EQ (result, c.expectedResult) << c.name;
        EXPECT_EQ (target.calls, c.expectedCalls) << c.name;
    }
}

TEST (CommandDispatcher, EachActionCallsItsOperationWithItsMembersInOrder)
{
    // Members reach the operation in parameter order, whatever their order in the line (see
    // input-start), numeric ids arrive as text, and quit makes no call but returns false.
    // Out-of-range values are passed on unchanged, leaving range rules to the operations.
    checkCases ({
        { "quit", R"({"action":"quit"})", {}, false },
        { "hello", R"({"action":"hello","requestId":"1"})", { R"(handleHello("1"))" } },
        { "hello with a numeric id", R"({"action":"hello","requestId":7})", { R"(handleHello("7"))" } },
        { "load", R"({"action":"load","sessionId":"s1","url":"http://127.0.0.1:9/a/track.mp3?token=abc"})",
          { R"(loadFromUrl("s1", "http://127.0.0.1:9/a/track.mp3?token=abc"))" } },
        { "play", R"({"action":"play"})", { "play()" } },
        { "pause", R"({"action":"pause"})", { "pause()" } },
        { "stop", R"({"action":"stop"})", { "stop()" } },
        { "seek", R"({"action":"seek","value":12.5})", { "seek(12.5)" } },
        { "seek below zero is passed on", R"({"action":"seek","value":-3})", { "seek(-3.0)" } },
        { "rate", R"({"action":"rate","value":0.75})", { "setPlaybackRate(0.75)" } },
        { "rate above range is passed on", R"({"action":"rate","value":5})", { "setPlaybackRate(5.0)" } },
        { "volume", R"({"action":"volume","value":0.3})", { "setPlaybackVolume(0.3)" } },
        { "input-devices", R"({"action":"input-devices","requestId":"r1"})", { R"(handleInputDevices("r1"))" } },
        { "input-routing", R"({"action":"input-routing","requestId":"r2","options":{"deviceId":"JACK::system"}})",
          { R"(handleInputRouting("r2", {"deviceId": "JACK::system"}))" } },
        { "output-device", R"({"action":"output-device","requestId":"r3","options":{"outputChannel":2}})",
          { R"(handleOutputDevice("r3", {"outputChannel": 2}))" } },
        { "input-start", R"({"options":{"gain":1.5},"sessionId":"s2","requestId":"r4","action":"input-start"})",
          { R"(handleInputStart("r4", "s2", {"gain": 1.5}))" } },
        { "input-configure", R"({"action":"input-configure","sessionId":"s3","options":{"chords":[]}})",
          { R"(handleInputConfigure("s3", {"chords": []}))" } },
        { "input-stop", R"({"action":"input-stop","sessionId":"s4","requestId":"r5"})",
          { R"(handleInputStop("r5", "s4"))" } },
        { "latency-test", R"({"action":"latency-test","requestId":"r6","options":{"x":1}})", { R"(handleLatencyTest("r6"))" } },
        { "latency-test without id", R"({"action":"latency-test"})", { R"(handleLatencyTest(""))" } },
        { "cabinet-ir", R"({"action":"cabinet-ir","requestId":"r7","url":"http://h/c.wav"})", { R"(handleCabinetIr("r7", "http://h/c.wav"))" } },
        { "cabinet-ir without url", R"({"action":"cabinet-ir","requestId":"r8"})", { R"(handleCabinetIr("r8", void))" } },
        { "cabinet-ir with a null url", R"({"action":"cabinet-ir","requestId":"r9","url":null})", { R"(handleCabinetIr("r9", ""))" } },
        { "unknown members ignored", R"({"action":"play","volume":0,"extra":[1,2]})", { "play()" } },
    });
}

// A levelling target is a JSON number, kept within the loudness a track can be played at;
// anything else turns levelling off rather than guessing a level.
TEST (CommandDispatcher, AnalyzeAndALevellingTargetThatIsANumberOrOff)
{
    // Only a JSON number sets a level, held within -70 to 0, so 6 becomes 0.0 and -200 becomes
    // -70.0. Text, true, null, a missing member and an overflowing number all give void.
    checkCases ({
        { "analyze", R"({"action":"analyze","requestId":"a1"})", { R"(analyze("a1"))" } },
        { "analyze without id", R"({"action":"analyze"})", { R"(analyze(""))" } },
        { "target", R"({"action":"normalize","targetLufs":-16})", { "normalize(-16.0)" } },
        { "fractional target", R"({"action":"normalize","targetLufs":-14.5})", { "normalize(-14.5)" } },
        { "null turns it off", R"({"action":"normalize","targetLufs":null})", { "normalize(void)" } },
        { "missing turns it off", R"({"action":"normalize"})", { "normalize(void)" } },
        { "numeric text turns it off", R"({"action":"normalize","targetLufs":"-16"})", { "normalize(void)" } },
        { "true turns it off", R"({"action":"normalize","targetLufs":true})", { "normalize(void)" } },
        { "an overflowing number turns it off", R"({"action":"normalize","targetLufs":-1e400})", { "normalize(void)" } },
        { "too loud is held at 0", R"({"action":"normalize","targetLufs":6})", { "normalize(0.0)" } },
        { "too quiet is held at -70", R"({"action":"normalize","targetLufs":-200})", { "normalize(-70.0)" } },
    });
}

TEST (CommandDispatcher, ActionNamesAreExactAndCaseSensitive)
{
    // Any difference in case, spacing, hyphen or type gives no call, and an upper-case quit keeps
    // reading rather than stopping.
    checkCases ({
        { "capital P", R"({"action":"Play"})", {} },
        { "upper-case quit does not stop", R"({"action":"QUIT"})", {} },
        { "trailing space", R"({"action":"play "})", {} },
        { "unknown action", R"({"action":"rewind"})", {} },
        { "underscore instead of hyphen", R"({"action":"input_start"})", {} },
        { "no action", R"({"value":1})", {} },
        { "empty action", R"({"action":""})", {} },
        { "number action", R"({"action":5})", {} },
        { "null action", R"({"action":null})", {} },
        { "action nested in options only", R"({"options":{"action":"play"}})", {} },
    });
}

TEST (CommandDispatcher, MembersUseTheirDefaultsAndVarConversions)
{
    // A default applies only when the member is absent; a present null converts to 0 like other
    // non-numbers. Text yields its leading number ("12abc" gives 12.0), booleans give 1 or 0, and
    // every non-finite result, as text or as an overflow such as 1e400, becomes 0. Non-string ids
    // become their JSON text, and only the boolean true itself selects a background load.
    checkCases ({
        { "rate without value is 1", R"({"action":"rate"})", { "setPlaybackRate(1.0)" } },
        { "volume without value is 1", R"({"action":"volume"})", { "setPlaybackVolume(1.0)" } },
        { "seek without value is 0", R"({"action":"seek"})", { "seek(0.0)" } },
        { "value as a numeric string", R"({"action":"rate","value":"0.5"})", { "setPlaybackRate(0.5)" } },
        { "value string with a number at its start", R"({"action":"seek","value":"12abc"})", { "seek(12.0)" } },
        { "value as a non-numeric string", R"({"action":"volume","value":"loud"})", { "setPlaybackVolume(0.0)" } },
        { "value null is 0, not the default", R"({"action":"rate","value":null})", { "setPlaybackRate(0.0)" } },
        { "value true", R"({"action":"rate","value":true})", { "setPlaybackRate(1.0)" } },
        { "value false", R"({"action":"volume","value":false})", { "setPlaybackVolume(0.0)" } },
        { "integer value", R"({"action":"seek","value":7})", { "seek(7.0)" } },
        { "nan text is 0", R"({"action":"rate","value":"nan"})", { "setPlaybackRate(0.0)" } },
        { "NaN text is 0", R"({"action":"volume","value":"NaN"})", { "setPlaybackVolume(0.0)" } },
        { "inf text is 0", R"({"action":"volume","value":"inf"})", { "setPlaybackVolume(0.0)" } },
        { "-Infinity text is 0", R"({"action":"seek","value":"-Infinity"})", { "seek(0.0)" } },
        { "overflowing number is 0", R"({"action":"seek","value":1e400})", { "seek(0.0)" } },
        { "overflowing negative number is 0", R"({"action":"rate","value":-1e400})", { "setPlaybackRate(0.0)" } },
        { "single-quoted inf is 0", R"({"action":"rate","value":'INF'})", { "setPlaybackRate(0.0)" } },
        { "requestId number becomes its text", R"({"action":"input-devices","requestId":7})", { R"(handleInputDevices("7"))" } },
        { "requestId null is empty", R"({"action":"input-devices","requestId":null})", { R"(handleInputDevices(""))" } },
        { "requestId missing is empty", R"({"action":"input-devices"})", { R"(handleInputDevices(""))" } },
        { "sessionId number", R"({"action":"input-stop","sessionId":12,"requestId":"r"})", { R"(handleInputStop("r", "12"))" } },
        { "requestId object is its JSON text", R"({"action":"input-devices","requestId":{"a":1}})",
          { R"(handleInputDevices("{\"a\": 1}"))" } },
        { "requestId array is its JSON text", R"({"action":"input-devices","requestId":[1,"x",null]})",
          { R"(handleInputDevices("[1, \"x\", null]"))" } },
        { "sessionId nested object", R"({"action":"input-stop","requestId":"r","sessionId":{"a":{"b":[true]}}})",
          { R"(handleInputStop("r", "{\"a\": {\"b\": [true]}}"))" } },
        { "empty object and array ids", R"({"action":"input-start","requestId":{},"sessionId":[]})",
          { R"(handleInputStart("{}", "[]", void))" } },
        { "missing ids and url", R"({"action":"load"})", { R"(loadFromUrl("", ""))" } },
        { "background load", R"({"action":"load","sessionId":"s2","url":"http://h/a.ogg","background":true})",
          { R"(loadInBackground("s2", "http://h/a.ogg"))" } },
        { "background false", R"({"action":"load","sessionId":"s2","url":"http://h/a.ogg","background":false})",
          { R"(loadFromUrl("s2", "http://h/a.ogg"))" } },
        { "background only as true itself", R"({"action":"load","sessionId":"s2","url":"u","background":"true"})",
          { R"(loadFromUrl("s2", "u"))" } },
        { "background 1 is not true", R"({"action":"load","sessionId":"s2","url":"u","background":1})",
          { R"(loadFromUrl("s2", "u"))" } },
        { "options missing is void", R"({"action":"input-routing","requestId":"r"})", { R"(handleInputRouting("r", void))" } },
        { "options null is passed as it is", R"({"action":"output-device","options":null})", { R"(handleOutputDevice("", void))" } },
        { "options of another type are passed on", R"({"action":"input-configure","options":[1, "a"]})",
          { R"(handleInputConfigure("", [1, "a"]))" } },
        { "non-ASCII session id", "{\"action\":\"input-stop\",\"sessionId\":\"s\xc3\xa9\xf0\x9f\x8e\xb8\"}",
          { "handleInputStop(\"\", \"s\xc3\xa9\xf0\x9f\x8e\xb8\")" } },
        { "escaped session id", R"({"action":"input-stop","sessionId":"a\"b\\c\u00e9"})",
          { "handleInputStop(\"\", \"a\\\"b\\\\c\xc3\xa9\")" } },
    });
}

// "start", "end" and the pitch's "value" are numbers, numeric text, or else 0 (also when
// missing, which for "end" turns the loop off); clamping is the session's.
TEST (CommandDispatcher, LoopAndPitchMembersConvertLikeValue)
{
    // Loop bounds convert like value and pass through even when out of range, such as 1e300; only
    // a non-finite value becomes 0. A stretch mode is passed as text, so true arrives as "1".
    checkCases ({
        { "loop", R"({"action":"loop","start":12.5,"end":20})", { "setLoop(12.5, 20.0)" } },
        { "loop members as numeric text", R"({"action":"loop","start":"1.5","end":"3.25"})", { "setLoop(1.5, 3.25)" } },
        { "loop without end", R"({"action":"loop","start":4})", { "setLoop(4.0, 0.0)" } },
        { "loop without members", R"({"action":"loop"})", { "setLoop(0.0, 0.0)" } },
        { "loop members of other types", R"({"action":"loop","start":"abc","end":[1]})", { "setLoop(0.0, 0.0)" } },
        { "loop members null and true", R"({"action":"loop","start":null,"end":true})", { "setLoop(0.0, 1.0)" } },
        { "loop beyond range is passed on", R"({"action":"loop","start":-5,"end":1e300})", { "setLoop(-5.0, 1.0e300)" } },
        { "loop end overflowing to infinity", R"({"action":"loop","start":1,"end":1e400})", { "setLoop(1.0, 0.0)" } },
        { "pitch", R"({"action":"pitch","value":2})", { "setPitch(2.0)" } },
        { "pitch in cents", R"({"action":"pitch","value":-0.25})", { "setPitch(-0.25)" } },
        { "pitch as numeric text", R"({"action":"pitch","value":"7"})", { "setPitch(7.0)" } },
        { "pitch without value is 0", R"({"action":"pitch"})", { "setPitch(0.0)" } },
        { "pitch as other text", R"({"action":"pitch","value":"up"})", { "setPitch(0.0)" } },
        { "pitch beyond range is passed on", R"({"action":"pitch","value":-40})", { "setPitch(-40.0)" } },
        { "pitch overflowing to infinity", R"({"action":"pitch","value":-1e400})", { "setPitch(0.0)" } },
        { "stretch mode", R"({"action":"stretch-mode","value":"crisp"})", { R"(setStretchMode("crisp"))" } },
        { "stretch mode smooth", R"({"action":"stretch-mode","value":"smooth"})", { R"(setStretchMode("smooth"))" } },
        { "stretch mode without value", R"({"action":"stretch-mode"})", { R"(setStretchMode(""))" } },
        { "stretch mode of another type", R"({"action":"stretch-mode","value":true})", { R"(setStretchMode("1"))" } },
    });
}

TEST (CommandDispatcher, LineFramingAndTrailingText)
{
    // Only the first object on a line is read; text after it, a carriage return or surrounding
    // whitespace is ignored. The explicit lengths keep the embedded NUL in the string (17 bytes,
    // the NUL and 17 more make 35), and the text ends at the NUL, so a NUL inside an object leaves
    // it unterminated and no call is made.
    checkCases ({
        { "two objects on one line: the first", R"({"action":"play"}{"action":"pause"})", { "play()" } },
        { "two objects separated by space", R"({"action":"rate","value":2} {"action":"quit"})", { "setPlaybackRate(2.0)" } },
        { "trailing text after the object", R"({"action":"stop"} trailing words)", { "stop()" } },
        { "carriage return before the line feed", "{\"action\":\"pause\"}\r", { "pause()" } },
        { "quit with carriage return", "{\"action\":\"quit\"}\r", {}, false },
        { "surrounding whitespace", " \t{\"action\":\"play\"}  ", { "play()" } },
        { "text ends at the first NUL", std::string ("{\"action\":\"play\"}\0{\"action\":\"quit\"}", 35), { "play()" } },
        { "NUL inside the object cuts it", std::string ("{\"action\":\"pl\0ay\"}", 18), {} },
    });
}

TEST (CommandDispatcher, LinesThatAreNotCommandsAreIgnored)
{
    // Only an object at the top level is a command. Arrays, scalars, broken or single-quoted
    // objects and invalid bytes make no call and still return true, so even an array holding quit
    // does not stop reading.
    checkCases ({
        { "empty line", "", {} },
        { "blank line", "   ", {} },
        { "array of commands", R"([{"action":"play"}])", {} },
        { "array holding quit", R"([{"action":"quit"}])", {} },
        { "bare string", R"("play")", {} },
        { "number", "42", {} },
        { "null", "null", {} },
        { "true", "true", {} },
        { "unterminated object", R"({"action":"play")", {} },
        { "single quotes", "{'action':'play'}", {} },
        { "plain words", "play", {} },
        { "invalid UTF-8 bytes only", "\xff\xfe\x80\xc0", {} },
    });
}

TEST (CommandDispatcher, HostileNestingIsRefusedWithoutCrashing)
{
    // Two hundred thousand opening brackets, placed after each of the quoting prefixes below.
    const std::string bomb (200000, '[');
    // Each line nests far past the limit in its own way: bare arrays, bare objects, chained
    // members, nesting inside options, and nesting after quoting and sign tricks.
    const std::vector<std::string> lines {
        std::string (100000, '['),
        std::string (100000, '{'),
        [] { std::string s; for (int i = 0; i < 50000; ++i) s += "{\"a\":"; return s; }(),
        "{\"action\":\"input-configure\",\"options\":" + std::string (100000, '[') + std::string (100000, ']') + "}",
        // A single-quoted string holding a double quote, an escaped quote in either form, and
        // a negative number whose first "digit" is a quote: the brackets after each are
        // structure to the parser, not string text.
        "{\"a\":'\"',\"b\":" + bomb,
        "{\"a\":'\\'\"',\"b\":" + bomb,
        "{\"a\":\"\\\"'\",\"b\":" + bomb,
        "{\"a\":'\\\"', \"b\":" + bomb,
        "[-\" ," + bomb,
        "[-'," + bomb,
        "{\"a\":- \"}" + bomb,
        "[\"\\u0022\"," + bomb,
    };
    for (const auto& line : lines)
    {
        RecordingTarget target;
        // True even for refused lines: a refused line is skipped, not taken as a request to stop.
        EXPECT_TRUE (handleCommand (target, line));
        EXPECT_TRUE (target.calls.empty());
    }

    // Ordinary nesting in options still works, up to the documented limit.
    const int depthInOptions = maxCommandNesting - 1;  // the command object is one level
    // depthInOptions brackets plus the command object make exactly maxCommandNesting levels, the
    // deepest line still accepted.
    const auto line = "{\"action\":\"input-configure\",\"sessionId\":\"deep\",\"options\":"
                    + std::string (static_cast<size_t> (depthInOptions), '[') + std::string (static_cast<size_t> (depthInOptions), ']') + "}";
    RecordingTarget target;
    EXPECT_TRUE (handleCommand (target, line));
    ASSERT_EQ (target.calls.size(), 1u);
    // rfind from position 0 returns 0 only when the text starts with the prefix, so this is a
    // starts-with check.
    EXPECT_EQ (target.calls[0].rfind ("handleInputConfigure(\"deep\", [[[", 0), 0u);

    // Brackets inside strings of either quote do not count as nesting.
    for (const auto& line : { "{\"action\":\"input-stop\",\"sessionId\":\"" + std::string (5000, '[') + "\"}",
                              "{\"action\":\"input-stop\",\"sessionId\":'\"" + std::string (5000, '[') + "'}" })
    {
        // 5000 brackets inside a string are text, so the stop command still makes its one call.
        RecordingTarget strings;
        EXPECT_TRUE (handleCommand (strings, line));
        ASSERT_EQ (strings.calls.size(), 1u);
    }

    // A line that ends just after a '-' would make the parser read past its end: refused.
    for (const auto* line : { "[-", "{\"action\":\"seek\",\"value\":-", "[1,- \t" })
    {
        RecordingTarget target;
        EXPECT_TRUE (handleCommand (target, line));
        // Refused, yet reading goes on, and no seek is made with a half-read number.
        EXPECT_TRUE (target.calls.empty()) << line;
    }
}

// Checks the encoding only. Lead bytes C0, C1 and F5 upward are rejected, and so are overlong
// three- and four-byte forms, surrogates and code points above 10FFFF; control characters pass.
bool isValidUtf8 (const std::string& s)
{
    size_t i = 0;
    while (i < s.size())
    {
        const auto b = static_cast<unsigned char> (s[i]);
        size_t length = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (length == 0 || i + length > s.size())
            return false;
        // The mask keeps the payload bits of the lead byte: 1F for two bytes, 0F for three and 07
        // for four. Example: C3 A9 gives (3 << 6) | 0x29, which is 0xE9, the code point of é.
        uint32_t cp = length == 1 ? b : (b & (0xFF >> (length + 1)));
        for (size_t k = 1; k < length; ++k)
        {
            const auto c = static_cast<unsigned char> (s[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Two-byte forms need no range check here, because C0 and C1, the only leads that make
        // overlong two-byte forms, were rejected above.
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

// Invalid bytes inside a string member: the command still runs, and what reaches the
// operation (and any event that echoes it) is valid UTF-8 keeping the valid characters.
TEST (CommandDispatcher, InvalidUtf8InsideAStringStillRunsWithValidText)
{
    // Each id puts one kind of malformed sequence between a and b: a stray byte, a two-byte lead
    // with no continuation, an encoded surrogate, a five-byte form, and a three-byte sequence
    // missing its last byte.
    const std::vector<std::string> ids { "a\xff" "b", "a\xc3" "b", "a\xed\xa0\x80" "b", "a\xf8\x88\x80\x80\x80" "b", "a\xe2\x82" "b" };
    for (const auto& id : ids)
    {
        RecordingTarget target;
        // The bad id goes in sessionId, the second argument, while requestId is the plain r.
        EXPECT_TRUE (handleCommand (target, "{\"action\":\"input-stop\",\"requestId\":\"r\",\"sessionId\":\"" + id + "\"}"));
        ASSERT_EQ (target.calls.size(), 1u);
        const auto& call = target.calls[0];
        // The test does not fix what replaces the bad bytes; it requires only that the whole
        // recorded text is valid UTF-8.
        EXPECT_TRUE (isValidUtf8 (call)) << call;
        // The text must start with the operation, the plain request id and the a of the session
        // id, so the command ran with the bytes before the bad ones kept.
        EXPECT_EQ (call.rfind ("handleInputStop(\"r\", \"a", 0), 0u) << call;
        // The last three characters must be the b, the closing quote and the parenthesis, so the b
        // after the bad bytes is kept.
        EXPECT_EQ (call.substr (call.size() - 3), "b\")") << call;
    }
}

} // namespace
} // namespace larkpin
