/*
 * Turns each command line into a call on a CommandTarget, using a table of actions. Each entry
 * holds the action's name, the member rules it is checked against, and a function that runs it. In
 * the strict protocol, handleCommand refuses lines that break a rule and writes a "request-error".
 * In the lenient mode, it ignores lines that are not objects or name an unknown action.
 * routeCommandLine sees each line first: it runs some actions at once and announces cancellable
 * ones to the target before they wait their turn. A run function returning false means quit.
 */
#include "host/CommandDispatcher.h"

#include "host/EventWriter.h"
#include "host/JsonText.h"
#include "host/ProtocolMode.h"
#include "host/StrictJson.h"
#include "tone/TonePreset.h"

#include <cmath>
#include <optional>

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
    // For example, 5 gives 0, -90 gives -70, and the string "-14" turns levelling off.
    if (! (value.isInt() || value.isInt64() || value.isDouble()) || ! std::isfinite (static_cast<double> (value)))
        return std::nullopt;
    return juce::jlimit (-70.0, 0.0, static_cast<double> (value));
}

juce::String requestIdOf (const juce::var& command)
{
    return textMember (command, "requestId");
}

// --- Member rules of the strict protocol ---------------------------------------------------

bool isNumber (const juce::var& v) { return (v.isInt() || v.isInt64() || v.isDouble()) && std::isfinite (static_cast<double> (v)); }

MemberRule text (const char* path)
{
    // Numbers are accepted as text as well as strings and void values.
    return { path, [] (const juce::var& v) { return v.isString() || isNumber (v) || v.isVoid(); }, "text" };
}

MemberRule number (const char* path, double low, double high, const char* expected)
{
    return { path, [low, high] (const juce::var& v) {
                 return isNumber (v) && static_cast<double> (v) >= low && static_cast<double> (v) <= high; },
             expected };
}

MemberRule integer (const char* path, double low, double high, const char* expected, bool nullAllowed = false)
{
    return { path, [low, high, nullAllowed] (const juce::var& v) {
                 if (nullAllowed && v.isVoid())
                     return true;
                 if (! isNumber (v))
                     return false;
                 const double d = static_cast<double> (v);
                 // The floor test refuses fractions: 3.0 passes, 2.5 fails.
                 return d == std::floor (d) && d >= low && d <= high; },
             expected };
}

MemberRule flag (const char* path)
{
    return { path, [] (const juce::var& v) { return v.isBool(); }, "true or false" };
}

MemberRule object (const char* path)
{
    return { path, [] (const juce::var& v) { return isJsonObject (v); }, "an object" };
}

MemberRule oneOf (const char* path, juce::StringArray names)
{
    auto expected = "one of \"" + names.joinIntoString ("\", \"") + "\"";
    // The expected text lists the names, for example: one of "smooth", "crisp".
    return { path, [names] (const juce::var& v) { return v.isString() && names.contains (v.toString()); }, expected };
}

MemberRule tonePreset (const char* path)
{
    auto names = tonePresetNames();
    // The rule accepts "off" as well as every preset name.
    names.add ("off");
    return oneOf (path, names);
}

MemberRule channel (const char* path)
{
    return { path, [] (const juce::var& v) {
                 if (v.isString())
                     return v.toString() == "mono" || v.toString() == "left" || v.toString() == "right";
                 // A channel is either one of the three names or a whole number from 0 to 255.
                 return isNumber (v) && static_cast<double> (v) == std::floor (static_cast<double> (v))
                     && static_cast<double> (v) >= 0 && static_cast<double> (v) <= 255; },
             "\"mono\", \"left\", \"right\" or a channel index from 0 to 255" };
}

MemberRule tuning (const char* path)
{
    return { path, [] (const juce::var& v) {
                 if (! v.isArray())
                     return false;
                 // An empty array holds no non-number, so it is accepted.
                 for (const auto& item : *v.getArray())
                     if (! isNumber (item))
                         return false;
                 return true; },
             "an array of numbers" };
}

MemberRule array (const char* path)
{
    return { path, [] (const juce::var& v) { return v.isArray(); }, "an array" };
}

// The options "input-start" and "input-configure" share.
std::vector<MemberRule> inputOptionRules (bool configure)
{
    std::vector<MemberRule> rules {
        object ("options"),
        text ("options.deviceId"), text ("options.outputDeviceId"),
        channel ("options.channel"),
        integer ("options.outputChannel", 0, 255, "an integer from 0 to 255", true),
        number ("options.inputGain", 0.25, 4.0, "a number from 0.25 to 4"),
        number ("options.pitchToleranceCents", 10.0, 100.0, "a number from 10 to 100"),
        number ("options.chordHitRatio", 0.25, 1.0, "a number from 0.25 to 1"),
        number ("options.monitorLevel", 0.0, 100.0, "a number from 0 to 100"),
        tonePreset ("options.tonePreset"),
        number ("options.gateThresholdDb", -96.0, 0.0, "a number from -96 to 0"),
        object ("options.pitchContext"),
        text ("options.pitchContext.instrument"),
        integer ("options.pitchContext.stringCount", 1, 8, "an integer from 1 to 8"),
        tuning ("options.pitchContext.tuning"),
        number ("options.pitchContext.capo", 0.0, 24.0, "a number from 0 to 24"),
        number ("options.pitchContext.centOffset", -100.0, 100.0, "a number from -100 to 100"),
    };
    // Only "input-configure" checks the chordJobs member.
    if (configure)
        rules.push_back (array ("options.chordJobs"));
    return rules;
}

bool runs (const std::function<void()>& operation)
{
    // Wraps a target call whose result is void so that it reads as "keep going" in the table.
    operation();
    return true;
}

// The member at a dotted path; void (absent) when any step is missing or not an object.
juce::var memberAt (const juce::var& command, const juce::String& path, bool& present)
{
    auto value = command;
    present = false;
    // For "options.pitchContext.capo" the walk takes three steps. If "options" is missing, the
    // walk stops and the member counts as absent.
    for (const auto& step : juce::StringArray::fromTokens (path, ".", {}))
    {
        if (! hasMember (value, step))
            return {};
        value = memberOr (value, step);
    }
    present = true;
    return value;
}

// The first broken rule, as the refusal's text; empty when every rule holds.
juce::String brokenRule (const ActionSpec& spec, const juce::var& command)
{
    for (const auto& rule : spec.rules)
    {
        bool present = false;
        const auto value = memberAt (command, rule.path, present);
        // Absent members are never refused; each run function then falls back to its own default.
        if (present && ! rule.accepts (value))
            return "\"" + rule.path + "\" must be " + rule.expected + ".";
    }
    return {};
}

const ActionSpec* findAction (const juce::var& action)
{
    // A missing or non-string action finds nothing, which the strict path refuses as
    // "unknown-action".
    if (! action.isString())
        return nullptr;
    for (const auto& spec : actionTable())
        if (spec.name == action.toString())
            return &spec;
    return nullptr;
}

const std::vector<MemberRule> everyCommand { text ("requestId") };

struct Refusal
{
    juce::String message;
    const char* code = nullptr;
};

// Strict protocol: why the line is not run; no code when it is.
Refusal refusalOf (const juce::var& command, const ActionSpec*& spec)
{
    spec = nullptr;
    if (! isJsonObject (command))
        return { "The line is not a JSON object.", "invalid-json" };
    const auto action = memberOr (command, "action");
    spec = findAction (action);
    if (spec == nullptr)
        return { "Unknown action " + (action.isVoid() ? juce::String ("(none)") : "\"" + textOf (action) + "\"") + ".", "unknown-action" };
    // The requestId rule is checked before the action's own rules, so a bad requestId is the
    // refusal reported first.
    auto broken = brokenRule (ActionSpec { spec->name, everyCommand, {} }, command);
    if (broken.isEmpty())
        broken = brokenRule (*spec, command);
    if (broken.isNotEmpty())
        return { broken, "invalid-value" };
    return {};
}

// Strict protocol: the command, or nothing when it was refused (the refusal is written).
const ActionSpec* acceptStrict (const juce::var& command)
{
    const ActionSpec* spec = nullptr;
    const auto refusal = refusalOf (command, spec);
    if (refusal.code == nullptr)
        return spec;
    // The refusal carries the line's requestId only when the line was an object; otherwise it goes
    // out with an empty id.
    sendRequestError (isJsonObject (command) ? requestIdOf (command) : juce::String(), refusal.message, refusal.code);
    return nullptr;
}

bool run (const ActionSpec& spec, CommandTarget& target, const juce::var& command)
{
    // The AnsweringRequest object lives for the whole call to the action.
    const AnsweringRequest answering (requestIdOf (command));
    return spec.run (target, command);
}

std::vector<ActionSpec> makeActionTable()
{
    return {
        { "hello", { integer ("protocol", 1, 1000000, "a whole protocol generation"), text ("client") },
          [] (CommandTarget& t, const juce::var& c) {
              const auto asked = memberOr (c, "protocol");
              // In lenient mode no rule has run, so the cast truncates a fractional protocol. The
              // strict hello is chosen after the requested protocol is set, so this very hello can
              // switch the mode.
              if (isNumber (asked) && static_cast<double> (asked) >= firstStrictProtocol)
                  setRequestedProtocol (static_cast<int> (std::min (static_cast<double> (asked), 1.0e6)));
              if (speaksStrictProtocol())
                  return runs ([&] { t.handleStrictHello (requestIdOf (c), textMember (c, "client")); });
              return runs ([&] { t.handleHello (requestIdOf (c)); });
          } },
        { "quit", {}, [] (CommandTarget&, const juce::var&) { return false; }, true },
        { "load", { text ("sessionId"), text ("url"), flag ("background") },
          [] (CommandTarget& t, const juce::var& c) {
              const auto url = juce::URL::createWithoutParsing (textMember (c, "url"));
              // Only the JSON literal true selects a background load; anything else loads in the
              // foreground.
              if (isTrue (memberOr (c, "background")))
                  return runs ([&] { t.loadInBackground (textMember (c, "sessionId"), url); });
              return runs ([&] { t.loadFromUrl (textMember (c, "sessionId"), url); });
          }, false, true },
        { "play", {}, [] (CommandTarget& t, const juce::var&) { return runs ([&] { t.play(); }); } },
        { "pause", {}, [] (CommandTarget& t, const juce::var&) { return runs ([&] { t.pause(); }); } },
        { "stop", {}, [] (CommandTarget& t, const juce::var&) { return runs ([&] { t.stop(); }); } },
        { "seek", { number ("value", 0.0, 1.0e9, "a number of seconds, at least 0") },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.seek (numberMember (c, "value", 0.0)); }); } },
        { "rate", { number ("value", 0.25, 2.0, "a number from 0.25 to 2") },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.setPlaybackRate (numberMember (c, "value", 1.0)); }); } },
        { "volume", { number ("value", 0.0, 1.0, "a number from 0 to 1") },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.setPlaybackVolume (numberMember (c, "value", 1.0)); }); } },
        { "loop", { number ("start", 0.0, 1.0e9, "a number of seconds, at least 0"), number ("end", 0.0, 1.0e9, "a number of seconds, at least 0") },
          [] (CommandTarget& t, const juce::var& c) {
              // A missing start or end falls back to 0. Other actions fall back the same way, for
              // example a "rate" without a value plays at 1.0.
              return runs ([&] { t.setLoop (numberMember (c, "start", 0.0), numberMember (c, "end", 0.0)); });
          } },
        { "pitch", { number ("value", -12.0, 12.0, "a number of semitones from -12 to 12") },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.setPitch (numberMember (c, "value", 0.0)); }); } },
        { "stretch-mode", { oneOf ("value", { "smooth", "crisp" }) },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.setStretchMode (textMember (c, "value")); }); } },
        { "input-devices", {},
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.handleInputDevices (requestIdOf (c)); }); } },
        { "input-routing", { object ("options"), text ("options.deviceId"), text ("options.outputDeviceId") },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.handleInputRouting (requestIdOf (c), memberOr (c, "options")); }); } },
        { "output-device", { object ("options"), text ("options.inputDeviceId"), text ("options.deviceId"),
                             integer ("options.outputChannel", 0, 255, "an integer from 0 to 255", true) },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.handleOutputDevice (requestIdOf (c), memberOr (c, "options")); }); } },
        { "input-start", [] { auto r = inputOptionRules (false); r.push_back (text ("sessionId")); return r; }(),
          [] (CommandTarget& t, const juce::var& c) {
              return runs ([&] { t.handleInputStart (requestIdOf (c), textMember (c, "sessionId"), memberOr (c, "options")); });
          } },
        { "input-configure", [] { auto r = inputOptionRules (true); r.push_back (text ("sessionId")); return r; }(),
          [] (CommandTarget& t, const juce::var& c) {
              return runs ([&] { t.handleInputConfigure (textMember (c, "sessionId"), memberOr (c, "options")); });
          } },
        { "input-stop", { text ("sessionId") },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.handleInputStop (requestIdOf (c), textMember (c, "sessionId")); }); } },
        { "latency-test", {},
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.handleLatencyTest (requestIdOf (c)); }); }, false, true },
        { "cabinet-ir", { text ("url") },
          [] (CommandTarget& t, const juce::var& c) {
              // hasMember separates an absent url, passed as void to mean synthesised cabinets,
              // from a url that is present.
              return runs ([&] { t.handleCabinetIr (requestIdOf (c), hasMember (c, "url") ? juce::var (textMember (c, "url")) : juce::var()); });
          }, false, true },
        { "analyze", {},
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.analyze (requestIdOf (c)); }); }, false, true },
        { "normalize", { { "targetLufs", [] (const juce::var& v) { return v.isVoid() || (isNumber (v) && static_cast<double> (v) >= -70.0 && static_cast<double> (v) <= 0.0); },
                           "a number of LUFS from -70 to 0, or null" } },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.normalize (levellingTarget (c)); }); } },
        { "preload", { text ("sessionId"), text ("url") },
          [] (CommandTarget& t, const juce::var& c) {
              return runs ([&] { t.preload (textMember (c, "sessionId"), juce::URL::createWithoutParsing (textMember (c, "url"))); });
          }, false, true },
        { "cancel", { text ("target") },
          [] (CommandTarget& t, const juce::var& c) { return runs ([&] { t.cancelRequest (textMember (c, "target")); }); }, true },
        { "ping", {},
          [] (CommandTarget&, const juce::var& c) {
              return runs ([&] { emitEvent (juce::var (makeEvent ("requestId", requestIdOf (c), "pong").get())); });
          }, true },
        { "get-state", {}, [] (CommandTarget& t, const juce::var&) { return runs ([&] { t.sendState(); }); } },
        { "state-options", { integer ("intervalMs", 50, 1000, "an integer from 50 to 1000"), oneOf ("whilePaused", { "always", "changes" }) },
          [] (CommandTarget& t, const juce::var& c) {
              // The clamp matters in lenient mode, where no rule ran: an interval of 20 becomes
              // 50. Only the exact text "changes" turns on sending changes alone while paused.
              const auto interval = juce::jlimit (50.0, 1000.0, numberMember (c, "intervalMs", 50.0));
              return runs ([&] { t.setStateOptions (static_cast<int> (interval), textMember (c, "whilePaused") == "changes"); });
          } },
    };
}
} // namespace

const std::vector<ActionSpec>& actionTable()
{
    // The table is built once, on first use, and lives until the program ends, so the pointers
    // findAction returns stay valid.
    static const auto table = makeActionTable();
    return table;
}

bool handleCommand (CommandTarget& target, const std::string& lineBytes)
{
    if (speaksStrictProtocol())
    {
        const auto command = parseStrictJson (lineBytes);
        const auto* spec = acceptStrict (command);
        // A refused line returns true, so reading goes on; only a run that returns false, as
        // "quit" does, ends it.
        return spec == nullptr || run (*spec, target, command);
    }

    const auto command = parseCommandLine (lineBytes);
    // In lenient mode a line that is not an object, or names an unknown action, is dropped without
    // an answer.
    if (! isJsonObject (command))
        return true;
    const auto* spec = findAction (juce::var (textMember (command, "action")));
    return spec == nullptr || run (*spec, target, command);
}

void refuseOverlongLine()
{
    if (speaksStrictProtocol())
        sendRequestError ({}, "The line is longer than 1 MiB.", "invalid-json");
}

LineRoute routeCommandLine (CommandTarget& target, const std::string& lineBytes)
{
    if (! speaksStrictProtocol())
        return LineRoute::inOrder;

    const auto command = parseStrictJson (lineBytes);
    const ActionSpec* spec = nullptr;
    // The line is parsed here and again by handleCommand when its turn comes; refusals of in-order
    // lines are only written then.
    const bool refused = refusalOf (command, spec).code != nullptr;
    if (spec == nullptr)
        return LineRoute::inOrder;   // refused in its turn

    if (spec->atOnce)
    {
        // A refused at-once action is answered now, because it never reaches the ordered queue.
        if (refused)
        {
            acceptStrict (command);
            return LineRoute::takenAtOnce;
        }
        if (run (*spec, target, command))
            return LineRoute::takenAtOnce;
        // A quit taken at once also cancels the running commands, so a long download does not hold
        // the shutdown back.
        target.abandonRunningCommands();
        return LineRoute::quit;
    }

    const auto requestId = requestIdOf (command);
    // Only a valid, cancellable command with an id is announced, so a "cancel" can reach it while
    // it still waits.
    if (spec->cancellable && ! refused && requestId.isNotEmpty())
        target.announceCancellable (requestId);
    return LineRoute::inOrder;
}

} // namespace larkpin
