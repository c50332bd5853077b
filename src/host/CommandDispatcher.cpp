#include "host/CommandDispatcher.h"

#include "host/JsonText.h"

#include <cmath>

namespace larkpin
{
namespace
{
// Only the JSON literal true: a flag that changes the answers must not be turned on by "yes" or 1.
bool isTrue (const juce::var& value)
{
    return value.isBool() && static_cast<bool> (value);
}

// A levelling target: a number turns it on (kept within the loudness a track can sensibly
// be played at), null, a missing member or anything else turns it off.
std::optional<double> levellingTarget (const juce::var& command)
{
    const auto value = memberOr (command, "targetLufs");
    if (! (value.isInt() || value.isInt64() || value.isDouble()) || ! std::isfinite (static_cast<double> (value)))
        return std::nullopt;
    return juce::jlimit (-70.0, 0.0, static_cast<double> (value));
}
} // namespace

bool handleCommand (CommandTarget& target, const std::string& lineBytes)
{
    const auto command = parseCommandLine (lineBytes);
    if (! isJsonObject (command))
        return true;

    const auto action = textMember (command, "action");
    const auto options = memberOr (command, "options");

    if (action == "quit")
        return false;

    if (action == "hello")
        target.handleHello (textMember (command, "requestId"));
    else if (action == "load" && isTrue (memberOr (command, "background")))
        target.loadInBackground (textMember (command, "sessionId"), juce::URL::createWithoutParsing (textMember (command, "url")));
    else if (action == "load")
        target.loadFromUrl (textMember (command, "sessionId"), juce::URL::createWithoutParsing (textMember (command, "url")));
    else if (action == "play")
        target.play();
    else if (action == "pause")
        target.pause();
    else if (action == "stop")
        target.stop();
    else if (action == "seek")
        target.seek (numberMember (command, "value", 0.0));
    else if (action == "rate")
        target.setPlaybackRate (numberMember (command, "value", 1.0));
    else if (action == "volume")
        target.setPlaybackVolume (numberMember (command, "value", 1.0));
    else if (action == "loop")
        target.setLoop (numberMember (command, "start", 0.0), numberMember (command, "end", 0.0));
    else if (action == "pitch")
        target.setPitch (numberMember (command, "value", 0.0));
    else if (action == "stretch-mode")
        target.setStretchMode (textMember (command, "value"));
    else if (action == "input-devices")
        target.handleInputDevices (textMember (command, "requestId"));
    else if (action == "input-routing")
        target.handleInputRouting (textMember (command, "requestId"), options);
    else if (action == "output-device")
        target.handleOutputDevice (textMember (command, "requestId"), options);
    else if (action == "input-start")
        target.handleInputStart (textMember (command, "requestId"), textMember (command, "sessionId"), options);
    else if (action == "input-configure")
        target.handleInputConfigure (textMember (command, "sessionId"), options);
    else if (action == "input-stop")
        target.handleInputStop (textMember (command, "requestId"), textMember (command, "sessionId"));
    else if (action == "latency-test")
        target.handleLatencyTest (textMember (command, "requestId"));
    else if (action == "cabinet-ir")
        target.handleCabinetIr (textMember (command, "requestId"),
                                hasMember (command, "url") ? juce::var (textMember (command, "url")) : juce::var());
    else if (action == "analyze")
        target.analyze (textMember (command, "requestId"));
    else if (action == "normalize")
        target.normalize (levellingTarget (command));

    return true;
}

} // namespace larkpin
