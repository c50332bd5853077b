/*
 * Maps preset names to ids through one fixed table, lists those names in table order, and turns a
 * monitor level into a gain.
 */
#include "tone/TonePreset.h"

namespace larkpin
{

namespace
{
constexpr struct { const char* name; int id; } presets[] = {
    { "direct", direct },
    { "guitar-clean", guitarClean },
    { "guitar-crunch", guitarCrunch },
    { "guitar-lead", guitarLead },
    { "bass-clean", bassClean },
    { "bass-drive", bassDrive },
};
} // namespace

int presetFromName (const juce::String& name)
{
    for (const auto& preset : presets)
        if (name == preset.name)
            return preset.id;

    return off;
}

juce::StringArray tonePresetNames()
{
    juce::StringArray names;
    for (const auto& preset : presets)
        names.add (preset.name);
    return names;
}

float monitorGainFromLevel (double level)
{
    // Level 50 gives l = 0.5 and a gain of 0.8 × 0.25 = 0.2; level 150 clamps to 0.8.
    const double l = juce::jlimit (0.0, 100.0, level) / 100.0;
    return static_cast<float> (0.8 * l * l);
}

} // namespace larkpin
