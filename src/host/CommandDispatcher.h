#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

namespace larkpin
{

// The operations that command lines dispatch to. AudioHost implements them; tests and the
// fuzzer use recording stand-ins.
class CommandTarget
{
public:
    virtual ~CommandTarget() = default;

    virtual void handleHello (const juce::String& requestId) = 0;

    virtual void loadFromUrl (const juce::String& sessionId, const juce::URL& url) = 0;
    virtual void loadInBackground (const juce::String& sessionId, const juce::URL& url) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek (double seconds) = 0;
    virtual void setPlaybackRate (double value) = 0;
    virtual void setPlaybackVolume (double value) = 0;
    virtual void setLoop (double start, double end) = 0;
    virtual void setPitch (double semitones) = 0;
    virtual void setStretchMode (const juce::String& mode) = 0;

    virtual void handleInputDevices (const juce::String& requestId) = 0;
    virtual void handleInputRouting (const juce::String& requestId, const juce::var& options) = 0;
    virtual void handleOutputDevice (const juce::String& requestId, const juce::var& options) = 0;

    virtual void handleInputStart (const juce::String& requestId, const juce::String& sessionId, const juce::var& options) = 0;
    virtual void handleInputConfigure (const juce::String& sessionId, const juce::var& options) = 0;
    virtual void handleInputStop (const juce::String& requestId, const juce::String& sessionId) = 0;

    virtual void handleLatencyTest (const juce::String& requestId) = 0;
    // url: void when the command has no "url" member, otherwise its text.
    virtual void handleCabinetIr (const juce::String& requestId, const juce::var& url) = 0;

    virtual void analyze (const juce::String& /*requestId*/) {}
    // targetLufs: a finite number turns loudness levelling on, nothing turns it off.
    virtual void normalize (std::optional<double> /*targetLufs*/) {}
};

// Runs one command line (raw bytes, UTF-8 up to the first NUL). Returns false only for
// "quit"; invalid lines and unknown actions are ignored and return true.
bool handleCommand (CommandTarget& target, const std::string& lineBytes);

} // namespace larkpin
