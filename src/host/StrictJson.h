#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace larkpin
{

// Reads one command line as standard JSON text (RFC 8259, through a conforming parser):
// exactly one value, nothing after it but whitespace, strings of valid UTF-8, nesting at most
// maxCommandNesting levels. Gives a void var for anything else. Objects keep their members in
// the order written; numbers too large for a double are infinite.
juce::var parseStrictJson (const std::string& lineBytes);

} // namespace larkpin
