/*
 * Redirects TMPDIR to a freshly created directory for the object's lifetime. On destruction it
 * restores the earlier value, or removes the variable if there was none, and then deletes the
 * directory with all it holds.
 */
#include "support/PrivateTempFolder.h"

#include <cstdlib>

namespace larkpin::test
{
PrivateTempFolder::PrivateTempFolder()
{
    const char* previous = std::getenv ("TMPDIR");
    hadValue = previous != nullptr;
    savedValue = hadValue ? previous : "";
    folder = juce::File::createTempFile ("-private-tmp");
    // TMPDIR changes only when the directory was created; isReady reports whether it exists.
    if (folder.createDirectory())
        ::setenv ("TMPDIR", folder.getFullPathName().toRawUTF8(), 1);
}

PrivateTempFolder::~PrivateTempFolder()
{
    if (hadValue)
        ::setenv ("TMPDIR", savedValue.c_str(), 1);
    else
        ::unsetenv ("TMPDIR");
    folder.deleteRecursively();
}

juce::Array<juce::File> PrivateTempFolder::files() const
{
    return folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*");
}
} // namespace larkpin::test
