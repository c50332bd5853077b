#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace larkpin
{

// An address as the application sent it. Build the juce::URL with URL::createWithoutParsing
// so that the query keeps its bytes; a URL built with parsing has its query re-encoded.

// The URL's text to put on the wire: unchanged, except that spaces, control characters and
// bytes outside ASCII (which a request line cannot carry) become %XX of their UTF-8 bytes.
std::string requestAddressOf (const juce::URL& url);

// The last path segment, without query and fragment, still percent-encoded
// ("http://h/a/my%20track.mp3?sig=x#t" -> "my%20track.mp3").
juce::String fileNameOf (const juce::URL& url);

// The extension of that name with its dot (".mp3"); empty when it has none.
juce::String fileExtensionOf (const juce::URL& url);

// The local file a file URL names (query and fragment dropped, %XX decoded).
juce::File localFileOf (const juce::URL& url);

} // namespace larkpin
