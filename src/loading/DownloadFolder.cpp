/*
 * Creates, recognises and cleans up download files in the temporary folder; each name carries the
 * pid of the process that made it. removeLeftoverDownloads relies on isDownloadFileName to read
 * that pid back and on a signal-0 probe to skip files whose process still exists.
 */
#include "loading/DownloadFolder.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace larkpin
{
namespace
{
constexpr int randomPartLength = 6;   // mkostemps' XXXXXX

// Signal 0 only checks whether the pid can be signalled; no signal is delivered.
bool processRuns (int pid)
{
    // EPERM: it runs, under another user.
    return ::kill (static_cast<pid_t> (pid), 0) == 0 || errno == EPERM;
}
} // namespace

int createDownloadFile (const juce::String& suffix, std::string& path)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName().toStdString();
    const std::string ending = suffix.toStdString();
    std::string name = folder + "/larkpin-" + std::to_string (::getpid()) + "-XXXXXX" + ending;
    // A writable copy, because mkostemps replaces the six X in place; its suffix-length argument
    // leaves the suffix after them untouched, and path is filled in only when a descriptor comes
    // back.
    std::vector<char> buffer (name.begin(), name.end());
    buffer.push_back ('\0');
    // mkostemps opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkostemps (buffer.data(), static_cast<int> (ending.size()), O_CLOEXEC);
    if (fd >= 0)
        path = buffer.data();
    return fd;
}

bool isDownloadFileName (const juce::String& name, int& pid)
{
    if (! name.startsWith ("larkpin-"))
        return false;
    const auto rest = name.substring (8);
    const int dash = rest.indexOfChar ('-');
    const auto digits = rest.substring (0, dash);
    // A dash index below 1 covers both a missing dash and an empty pid; "larkpin-4321-aB3xYz.mp3"
    // yields pid 4321, random part aB3xYz and suffix .mp3.
    if (dash < 1 || dash > 10 || ! digits.containsOnly ("0123456789") || digits[0] == '0')
        return false;
    const auto random = rest.substring (dash + 1, dash + 1 + randomPartLength);
    const auto suffix = rest.substring (dash + 1 + randomPartLength);
    if (random.length() != randomPartLength
        || ! random.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
        || ! (suffix.isEmpty() || suffix.startsWithChar ('.')))
        return false;
    const auto value = digits.getLargeIntValue();
    // Ten digits can exceed the int range, so the value is checked against 0x7fffffff before the
    // cast.
    if (value <= 0 || value > 0x7fffffff)
        return false;
    pid = static_cast<int> (value);
    return true;
}

int removeLeftoverDownloads (const juce::File& folder)
{
    int removed = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "larkpin-*", juce::File::findFiles | juce::File::ignoreHiddenFiles))
    {
        const auto file = entry.getFile();
        int pid = 0;
        if (! isDownloadFileName (file.getFileName(), pid) || pid == ::getpid() || processRuns (pid))
            continue;
        struct stat info {};
        const auto path = file.getFullPathName().toStdString();
        // Only plain files of ours: never follow a link someone else put there.
        if (::lstat (path.c_str(), &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::getuid())
            continue;
        if (::unlink (path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace larkpin
