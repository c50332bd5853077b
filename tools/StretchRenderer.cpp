// Renders an audio file slowed down or sped up (and transposed) as the engine plays it.

#include "playback/StretchFileRenderer.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Printed for --help, after an unexpected argument, or when a required argument is missing.
const char* const usage =
    "usage: larkpin-stretch IN OUT --rate R [--pitch P] [--mode smooth|crisp]\n"
    "\n"
    "Renders IN (WAV, FLAC, AIFF, Ogg Vorbis or MP3) through the engine's playback path exactly as\n"
    "the audio device drives it: resampled to 48 kHz, stretched in 256-sample blocks, at rate R\n"
    "(0.25 to 2.0) and P semitones (-12 to 12, default 0), in the smooth (default) or crisp mode.\n"
    "OUT is a 48 kHz 32-bit float WAV with IN's channel count (mono or stereo). The latency the\n"
    "engine reports is trimmed, so output sample j corresponds to input time j * R / 48000 s.\n";

// The whole text must parse: "1.5x" and "" both fail because end must reach the terminator past at
// least one character.
bool parseNumber (const char* text, double& value)
{
    char* end = nullptr;
    value = std::strtod (text, &end);
    return end != text && *end == '\0';
}
} // namespace

int main (int argc, char** argv)
{
    std::string in, out;
    larkpin::StretchRenderSettings settings;
    bool haveRate = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs (usage, stdout);
            return 0;
        }
        // A flag in last position, or with an unparsable value, fails its branch. Being
        // "--"-prefixed, it also fails the positional branches and ends with the
        // unexpected-argument error.
        const bool hasValue = i + 1 < argc;
        // The comma operator records that a rate was seen and skips its value.
        if (arg == "--rate" && hasValue && parseNumber (argv[i + 1], settings.rate))
            haveRate = true, ++i;
        else if (arg == "--pitch" && hasValue && parseNumber (argv[i + 1], settings.semitones))
            ++i;
        else if (arg == "--mode" && hasValue && (std::string (argv[i + 1]) == "smooth" || std::string (argv[i + 1]) == "crisp"))
            settings.mode = std::string (argv[++i]) == "crisp" ? larkpin::StretchMode::crisp : larkpin::StretchMode::smooth;
        else if (arg.rfind ("--", 0) != 0 && in.empty())
            in = arg;
        else if (arg.rfind ("--", 0) != 0 && out.empty())
            out = arg;
        else
        {
            std::fprintf (stderr, "larkpin-stretch: unexpected argument '%s'\n\n%s", arg.c_str(), usage);
            return 2;
        }
    }
    // The rate is mandatory. Pitch and mode keep StretchRenderSettings' defaults when absent.
    if (in.empty() || out.empty() || ! haveRate)
    {
        std::fputs (usage, stderr);
        return 2;
    }
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    // An empty error string means success. A render failure exits with 1, while usage errors exit
    // with 2.
    const auto error = larkpin::renderStretchedFile (cwd.getChildFile (in), cwd.getChildFile (out), settings);
    if (error.isNotEmpty())
    {
        std::fprintf (stderr, "larkpin-stretch: %s\n", error.toRawUTF8());
        return 1;
    }
    return 0;
}
