/*
 * Derives the wire text, file name, extension and local file from a URL's full text; the name
 * helpers strip the query and fragment first.
 */
#include "loading/DownloadAddress.h"

namespace larkpin
{
namespace
{
// The text up to the query or the fragment.
juce::String withoutQuery (const juce::URL& url)
{
    const auto text = url.toString (true);
    const int end = text.indexOfAnyOf ("?#");
    return end >= 0 ? text.substring (0, end) : text;
}
} // namespace

std::string requestAddressOf (const juce::URL& url)
{
    static const char* const hex = "0123456789ABCDEF";
    const auto bytes = url.toString (true).toStdString();
    std::string address;
    address.reserve (bytes.size());
    for (const char c : bytes)
    {
        const auto byte = static_cast<unsigned char> (c);
        // Space and control characters are at or below 0x20, and 0x7f and above covers DEL and
        // every byte of a multi-byte UTF-8 character, so "é" (C3 A9) becomes %C3%A9.
        if (byte <= 0x20 || byte >= 0x7f)
        {
            address += '%';
            address += hex[byte >> 4];
            address += hex[byte & 15];
        }
        else
        {
            address += c;
        }
    }
    return address;
}

juce::String fileNameOf (const juce::URL& url)
{
    const auto path = withoutQuery (url);
    const int schemeEnd = path.indexOf ("://");
    const int slash = path.lastIndexOfChar ('/');
    if (slash < 0 || (schemeEnd >= 0 && slash < schemeEnd + 3))
        return {};
    return path.substring (slash + 1);
}

juce::String fileExtensionOf (const juce::URL& url)
{
    const auto name = fileNameOf (url);
    const int dot = name.lastIndexOfChar ('.');
    return dot >= 0 ? name.substring (dot) : juce::String();
}

juce::File localFileOf (const juce::URL& url)
{
    return juce::URL (withoutQuery (url)).getLocalFile();
}

} // namespace larkpin
