#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace larkpin
{

// Where downloads are kept: the system's temporary folder, each file named
// "larkpin-<pid>-XXXXXX<suffix>" after the engine that made it.

// Creates a new download file there, exclusively (never over an existing one) with mode 0600.
// Gives the open descriptor (-1 on failure) and fills in the path.
int createDownloadFile (const juce::String& suffix, std::string& path);

// Whether a file name has the download pattern; gives the pid in it.
bool isDownloadFileName (const juce::String& name, int& pid);

// Deletes the downloads that engines no longer running left in the folder (one killed with
// SIGKILL leaves its file behind). A running engine's files, files of other owners and
// anything not of the pattern stay. Gives how many were deleted.
int removeLeftoverDownloads (const juce::File& folder = juce::File::getSpecialLocation (juce::File::tempDirectory));

} // namespace larkpin
