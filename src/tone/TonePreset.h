#pragma once

#include <juce_core/juce_core.h>

namespace larkpin
{

// Monitor tone presets by id. Any name outside the table selects `off`.
enum TonePreset : int
{
    off = 0,
    direct = 1,
    guitarClean = 2,
    guitarCrunch = 3,
    guitarLead = 4,
    bassClean = 5,
    bassDrive = 6
};

// Exact, case-sensitive match of the whole name; anything else is `off` (0).
int presetFromName (const juce::String& name);

// The names presetFromName recognises, in id order ("off" is not one: it is any other name).
juce::StringArray tonePresetNames();

// Level 0..100 (clamped) to a linear gain 0.8 × (level / 100)², evaluated in double.
float monitorGainFromLevel (double level);

} // namespace larkpin
