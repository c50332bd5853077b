#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace larkpin
{

// Writes a value as one line of JSON text in the engine's event format: members in
// insertion order, ", " and ": " separators, non-ASCII characters as raw UTF-8 and
// doubles with at most 15 decimals (non-finite as null).
std::string toJsonText (const juce::var& value);

// The number form used for doubles on the wire (exposed for tests).
std::string formatJsonDouble (double value);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD, stopping at the first NUL.
std::string sanitiseUtf8 (const char* data, size_t size);

// Deepest nesting of arrays and objects accepted from a command line. JUCE's parser
// recurses once per level, so a limit keeps hostile input from exhausting the stack.
constexpr int maxCommandNesting = 256;

// Parses one command line; gives a void var for anything that is not JSON, nests deeper
// than maxCommandNesting, or is not an object or array at the top level.
juce::var parseCommandLine (const std::string& lineBytes);

// True when the value holds a JSON object (JUCE's var::isObject() is also true for arrays).
bool isJsonObject (const juce::var& value);

// The number a command member or option holds, converted as juce::var converts it (numeric
// text to its value, true to 1; other text, false, null, objects and arrays to 0), with
// any non-finite result ("nan", "inf", 1e400, ...) taken as 0 so that no clamp is bypassed.
double finiteNumber (const juce::var& value);

// finiteNumber of the member when the value is an object that has it; otherwise whenMissing.
double numberMember (const juce::var& object, const char* name, double whenMissing);

// The text of a command member as juce::var converts it (a number to its decimal text, null
// to the empty text), except that an object or array gives its JSON text, never an address.
juce::String textOf (const juce::var& value);

// textOf the member when the value is an object that has it; otherwise the empty text.
juce::String textMember (const juce::var& object, const juce::Identifier& name);

// Reads a member only when the value is an object that has it; otherwise gives fallback.
juce::var memberOr (const juce::var& value, const juce::Identifier& name, const juce::var& fallback = {});
bool hasMember (const juce::var& value, const juce::Identifier& name);

} // namespace larkpin
