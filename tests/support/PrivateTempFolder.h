#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace larkpin::test
{
// Points the system's temporary folder (TMPDIR) at a new, empty directory for the life of
// the object, so a test sees exactly the files the code under test leaves there.
class PrivateTempFolder
{
public:
    PrivateTempFolder();
    ~PrivateTempFolder();
    PrivateTempFolder (const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator= (const PrivateTempFolder&) = delete;

    bool isReady() const { return folder.isDirectory(); }
    const juce::File& path() const { return folder; }
    juce::Array<juce::File> files() const;

private:
    juce::File folder;
    std::string savedValue;
    bool hadValue = false;
};
} // namespace larkpin::test
