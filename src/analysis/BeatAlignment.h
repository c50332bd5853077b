#pragma once

#include <vector>

namespace larkpin
{

// The beat tracker's envelope peaks where an onset is strongest, which for a strum, a distorted
// guitar or a soft attack comes tens of milliseconds after the note begins: the time a listener
// hears as the beat. This moves a whole beat grid by the one offset (within about -116..+41 ms)
// at which a fine spectral flux (11.6 ms frames, 2.9 ms apart) is strongest on the beats on
// average, i.e. to the starts of the onsets that make the beat. Returns that offset in seconds
// (zero for a grid that finds no onsets). Times are seconds of `signal` (mono, analysisRate).
double onsetAlignmentOffset (const std::vector<float>& signal, const std::vector<double>& beats);

// The beats moved by `offset`, none before the start of the file. The tracker's beats are more
// than the largest offset apart, so the order and count stay the same.
std::vector<double> shiftedBeats (const std::vector<double>& beats, double offset);

} // namespace larkpin
