#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace larkpin
{

// The operations that command lines dispatch to. AudioHost implements them; tests and the
// fuzzer use recording stand-ins. While an operation runs, the events it writes answer the
// command's "requestId" (see ProtocolMode.h).
class CommandTarget
{
public:
    virtual ~CommandTarget() = default;

    virtual void handleHello (const juce::String& requestId) = 0;
    // "hello" in the strict protocol: `client` is the application's own description, echoed.
    virtual void handleStrictHello (const juce::String& requestId, const juce::String& /*client*/) { handleHello (requestId); }

    virtual void loadFromUrl (const juce::String& sessionId, const juce::URL& url) = 0;
    virtual void loadInBackground (const juce::String& sessionId, const juce::URL& url) = 0;
    virtual void preload (const juce::String& /*sessionId*/, const juce::URL& /*url*/) {}
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek (double seconds) = 0;
    virtual void setPlaybackRate (double value) = 0;
    virtual void setPlaybackVolume (double value) = 0;
    virtual void setLoop (double start, double end) = 0;
    virtual void setPitch (double semitones) = 0;
    virtual void setStretchMode (const juce::String& mode) = 0;
    virtual void sendState() {}
    virtual void setStateOptions (int /*intervalMs*/, bool /*whilePausedOnlyChanges*/) {}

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

    // "cancel" of the command running under `target`; any thread.
    virtual void cancelRequest (const juce::String& /*target*/) {}
    // A command that "cancel" may reach has been read and waits its turn; reader thread.
    virtual void announceCancellable (const juce::String& /*requestId*/) {}
    // "quit" taken while other commands still run: they give up; reader thread.
    virtual void abandonRunningCommands() {}
};

// What a member of a command must be for the command to run (strict protocol).
struct MemberRule
{
    juce::String path;                                   // "value", or "options.tonePreset"
    std::function<bool (const juce::var&)> accepts;
    juce::String expected;                               // "a number from 0.25 to 2"
};

// One row of the action table. A new action is one more row: it is then listed by "hello",
// refused with "invalid-value" when a member breaks its rules, and its answers carry the
// request's id, with nothing else to do.
struct ActionSpec
{
    juce::String name;
    std::vector<MemberRule> rules;
    std::function<bool (CommandTarget&, const juce::var& command)> run;   // false: stop reading (quit)
    // Strict protocol: taken by the reader as soon as it is read, even while a command runs.
    bool atOnce = false;
    // "cancel" may reach it by its "requestId".
    bool cancellable = false;
};

const std::vector<ActionSpec>& actionTable();

// Runs one command line (raw bytes). Returns false only for "quit". Until the application
// asks for the strict protocol, invalid lines and unknown actions are ignored and values are
// converted and clamped; in the strict protocol they are refused with "request-error".
bool handleCommand (CommandTarget& target, const std::string& lineBytes);

// Where the reader sends a line it has read: to the message thread in order, or nowhere
// because it was taken at once ("cancel", "ping"), or the input ends here ("quit").
enum class LineRoute { inOrder, takenAtOnce, quit };

// Strict protocol: takes the at-once actions on the reader's thread and announces the
// cancellable ones. Before it, every line goes in order.
LineRoute routeCommandLine (CommandTarget& target, const std::string& lineBytes);

// A line too long to read was dropped: refused in the strict protocol, ignored before it.
void refuseOverlongLine();

} // namespace larkpin
