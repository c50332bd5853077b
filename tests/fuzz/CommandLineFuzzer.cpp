// libFuzzer target: one command line through handleCommand (with a stand-in target that
// serialises every argument it receives, as the real handlers echo them in events) and the
// parsed value through the event serializer. Any crash, sanitizer report or malformed output
// text fails the run.

#include "host/CommandDispatcher.h"
#include "host/EventWriter.h"
#include "host/JsonText.h"
#include "host/StrictJson.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Event text must be valid UTF-8 with every control character escaped: a reader of the
// event stream splits on line feeds and parses each line as JSON.
bool isWellFormedEventText (const std::string& s)
{
    size_t i = 0;
    while (i < s.size())
    {
        const auto b = static_cast<unsigned char> (s[i]);
        if (b < 0x20)
            return false;
        const size_t length = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (length == 0 || i + length > s.size())
            return false;
        uint32_t cp = length == 1 ? b : (b & (0xFFu >> (length + 1)));
        for (size_t k = 1; k < length; ++k)
        {
            const auto c = static_cast<unsigned char> (s[i + k]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

void check (const juce::var& value)
{
    const auto text = larkpin::toJsonText (value);
    if (! isWellFormedEventText (text))
    {
        std::fprintf (stderr, "malformed event text: %s\n", text.c_str());
        std::abort();
    }
}

class StandInTarget final : public larkpin::CommandTarget
{
public:
    void handleHello (const juce::String& requestId) override { check (requestId); }
    void loadFromUrl (const juce::String& sessionId, const juce::URL& url) override
    {
        check (sessionId);
        check (url.toString (true));
    }
    void loadInBackground (const juce::String& sessionId, const juce::URL& url) override
    {
        check (sessionId);
        check (url.toString (true));
    }
    void play() override {}
    void pause() override {}
    void stop() override {}
    void seek (double seconds) override { check (seconds); }
    void setPlaybackRate (double value) override { check (value); }
    void setPlaybackVolume (double value) override { check (static_cast<double> (static_cast<float> (value))); }
    void setLoop (double start, double end) override
    {
        check (start);
        check (end);
    }
    void setPitch (double semitones) override { check (semitones); }
    void setStretchMode (const juce::String&) override {}
    void handleInputDevices (const juce::String& requestId) override { check (requestId); }
    void handleInputRouting (const juce::String& requestId, const juce::var& options) override
    {
        check (requestId);
        check (options);
    }
    void handleOutputDevice (const juce::String& requestId, const juce::var& options) override
    {
        check (requestId);
        check (options);
    }
    void handleInputStart (const juce::String& requestId, const juce::String& sessionId, const juce::var& options) override
    {
        check (requestId);
        check (sessionId);
        check (options);
    }
    void handleInputConfigure (const juce::String& sessionId, const juce::var& options) override
    {
        check (sessionId);
        check (options);
    }
    void handleInputStop (const juce::String& requestId, const juce::String& sessionId) override
    {
        check (requestId);
        check (sessionId);
    }
    void handleLatencyTest (const juce::String& requestId) override { check (requestId); }
    void handleCabinetIr (const juce::String& requestId, const juce::var& url) override
    {
        check (requestId);
        check (url);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string line (reinterpret_cast<const char*> (data), size);

    // Answers and refusals (a "hello" in the input may switch to the strict protocol for the
    // inputs after it) go nowhere; their text is checked through the values they are built of.
    static std::FILE* discarded = [] {
        auto* f = std::fopen ("/dev/null", "w");
        larkpin::setEventStream (f);
        return f;
    }();
    (void) discarded;

    StandInTarget target;
    const bool readOn = larkpin::handleCommand (target, line);
    (void) readOn;

    check (larkpin::parseCommandLine (line));
    check (larkpin::parseStrictJson (line));
    return 0;
}
