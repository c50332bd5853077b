/*
 * Finds the name JACK gave this process's client by joining two kernel tables. ownSocketInodes
 * collects the inodes of this process's open sockets. findOwnJackClientName then scans
 * /proc/net/unix for those inodes and keeps the ones whose socket file name starts with "jack_"
 * and contains this user's id.
 */
#include "host/JackClientName.h"

#include <set>

#include <unistd.h>

namespace larkpin
{
namespace
{
// Inodes of the sockets this process holds open.
std::set<juce::String> ownSocketInodes()
{
    std::set<juce::String> inodes;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
    {
        char target[256] = {};
        const auto path = entry.getFile().getFullPathName();
        // readlink does not add a terminating NUL, so one byte of the buffer is kept spare. Its
        // length is -1 on failure, which is taken as 0 and gives an empty link.
        const auto length = ::readlink (path.toRawUTF8(), target, sizeof (target) - 1);
        const juce::String link (target, static_cast<size_t> (std::max<ssize_t> (length, 0)));
        if (link.startsWith ("socket:["))
            inodes.insert (link.fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false));
    }
    return inodes;
}
} // namespace

juce::String findOwnJackClientName()
{
    const auto inodes = ownSocketInodes();
    const auto uid = "_" + juce::String (static_cast<int> (::getuid())) + "_";
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/net/unix").loadFileAsString());

    juce::String found;
    for (const auto& line : lines)
    {
        juce::StringArray fields;
        fields.addTokens (line, " ", {});
        fields.removeEmptyStrings();
        // Num RefCount Protocol Flags Type St Inode Path
        if (fields.size() < 8 || inodes.count (fields[6]) == 0)
            continue;
        const auto name = juce::File (fields[7]).getFileName();   // jack_<client>_<uid>_<n>
        if (! name.startsWith ("jack_") || ! name.contains (uid))
            continue;
        // For "jack_LarkpinAudioHost-01_1000_0" with uid text "_1000_", this takes index 5 up to
        // the last "_1000_", giving "LarkpinAudioHost-01".
        const auto client = name.substring (5, name.lastIndexOf (uid));
        // The first match is kept as a fallback, and any match starting with the engine's name
        // replaces it.
        if (found.isEmpty() || client.startsWith ("LarkpinAudioHost"))
            found = client;
    }
    return found;
}

} // namespace larkpin
