// larkpin-analyze FILE...: the track analysis of each file as one JSON object per line, with
// the seconds it took. Used by the accuracy evaluation and for looking at single files.
#include "analysis/TrackAnalysis.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace
{
// A JUCE string var serialised by JUCE's JSON gives a quoted and escaped JSON string literal.
std::string quoted (const std::string& text)
{
    return juce::JSON::toString (juce::var (juce::String (text))).toStdString();
}

std::string number (double value)
{
    // %.6g keeps six significant digits: 120.0 prints as 120, and 0.0123456789 as 0.0123457.
    char text[32];
    std::snprintf (text, sizeof text, "%.6g", value);
    return text;
}

std::string times (const std::vector<double>& values)
{
    // Elements are comma-joined with no trailing comma. An empty vector gives [].
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < values.size(); ++i)
        out << (i ? "," : "") << number (values[i]);
    out << ']';
    return out.str();
}

std::string toJson (const std::string& file, const larkpin::TrackAnalysis& a, double seconds)
{
    // Each field is written in a fixed order. beatsPerBar is streamed as is, not through number.
    std::ostringstream out;
    out << "{\"file\":" << quoted (file) << ",\"seconds\":" << number (seconds)
        << ",\"duration\":" << number (a.duration) << ",\"tempo\":" << number (a.tempo)
        << ",\"beatsPerBar\":" << a.beatsPerBar << ",\"beats\":" << times (a.beats)
        << ",\"downbeats\":" << times (a.downbeats)
        << ",\"key\":{\"tonic\":" << quoted (a.key.tonic) << ",\"mode\":" << quoted (a.key.mode)
        << ",\"confidence\":" << number (a.key.confidence) << "},\"chords\":[";
    for (size_t i = 0; i < a.chords.size(); ++i)
    {
        const auto& c = a.chords[i];
        out << (i ? "," : "") << "{\"start\":" << number (c.start) << ",\"end\":" << number (c.end)
            << ",\"root\":" << quoted (c.root) << ",\"quality\":" << quoted (c.quality) << '}';
    }
    out << "]}";
    return out.str();
}
} // namespace

int main (int argc, char** argv)
{
    // Exit status is 2 for a missing argument, 1 if any file failed, and 0 otherwise. Later files
    // are still processed after a failure.
    if (argc < 2)
    {
        std::cerr << "usage: larkpin-analyze FILE...\n";
        return 2;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    int status = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string path = argv[i];
        // Relative paths are resolved against the working directory.
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (juce::File::getCurrentWorkingDirectory().getChildFile (path))));
        if (reader == nullptr)
        {
            std::cerr << path << ": not a readable audio file\n";
            status = 1;
            continue;
        }
        const auto begin = std::chrono::steady_clock::now();
        // The callback ignores its argument and returns true on every call.
        const auto analysis = larkpin::analyzeTrack (*reader, [] (double) { return true; });
        // Only the analysis is timed, not opening or decoding the header.
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - begin).count();
        if (! analysis)
        {
            std::cerr << path << ": analysis failed\n";
            status = 1;
            continue;
        }
        // endl flushes, so each line reaches a consumer as soon as its file is done.
        std::cout << toJson (path, *analysis, seconds) << std::endl;
    }
    return status;
}
