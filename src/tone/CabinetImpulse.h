#pragma once

#include "tone/CabinetModel.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace larkpin
{

// Length of every synthesised cabinet response, and the FFT that synthesises it.
inline constexpr int cabinetImpulseLength = 2048;
inline constexpr int cabinetFftSize = 4096;

// Samples over which the end of the response fades out, and its normalised peak.
inline constexpr int cabinetFadeLength = 307;
inline constexpr float cabinetPeak = 0.85f;

// The cabinet's impulse response at sampleRate: one channel of 2048 samples, minimum
// phase, with the model's early reflections, a faded tail and a peak of 0.85.
juce::AudioBuffer<float> buildCabinetImpulse (const juce::String& modelName, double sampleRate);

// The steps of buildCabinetImpulse, in the order it applies them.

// Minimum-phase response of the model's curve (real cepstrum on a 4096-point FFT),
// first 2048 samples; non-finite samples become 0.
juce::AudioBuffer<float> minimumPhaseCabinetImpulse (const CabinetModel& model, double sampleRate);

// Delay of a reflection in samples, rounded to the nearest integer (halves to even).
int reflectionDelaySamples (float delayMs, double sampleRate);

// Adds every reflection as a delayed, scaled copy of the response as it was before any.
void addEarlyReflections (float* response, int length, const ReflectionSet& reflections, double sampleRate);

// Half raised-cosine fade over the last 307 of 2048 samples.
void fadeCabinetTail (float* response);

// Scales the response so that its largest magnitude is 0.85 (unless it is all zero).
void normaliseCabinetPeak (float* response, int length);

} // namespace larkpin
