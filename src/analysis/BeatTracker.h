#pragma once

#include "analysis/OnsetEnvelope.h"

#include <vector>

namespace larkpin
{

struct BeatGrid
{
    double tempo = 0.0;             // BPM of the counted beat
    std::vector<double> beats;      // seconds
    bool compound = false;          // each beat divides in three (6/8), not two
    bool triple = false;            // the tracker's pulse was two thirds of a 3/4 bar's beats apart
};

// Beats of the onset envelope at the tempo the tracker finds. `preferredTempo` steers the
// tracker's tempo prior; zero lets it choose freely.
BeatGrid trackBeats (const OnsetEnvelope& envelope, double preferredTempo = 0.0);

// How the envelope's onsets sit around a beat sequence, relative to the onsets on the beats.
struct PulseProfile
{
    double atHalf = 0.0;            // half-way between beats
    double peaksAtHalf = 0.0;       // the same for the envelope's sharp rises only
    double peaksAtThirds = 0.0;     // ... a third and two thirds of the way
    double regularity = 0.0;        // autocorrelation of the onsets at the beat period
    double regularityTwoThirds = 0.0;   // ... at two thirds of it
    double regularityThreeHalves = 0.0; // ... at one and a half times it
    double alternation = 1.0;       // weaker of the even and odd beats over the stronger
    double lowAlternation = 1.0;    // the same in the low band (kick, bass)
};
PulseProfile pulseProfile (const OnsetEnvelope& envelope, const std::vector<double>& beats);

// The beats a musician would count: the tracker's pulse, checked against how the onsets divide
// it and how regularly they recur. A pulse with onsets far more regular at one and a half of its
// beats is two eighths of a compound beat, and is tracked again at that beat. A pulse whose every
// other beat is weak, in the low band too, is twice the counted tempo (eighths of a slow 4/4),
// unless half of it would be slower than anyone counts;
// one with onsets in thirds whose alternate beats are weak, or whose onsets recur more regularly
// at two thirds of it (the quarter note), is a 3/4 bar's beats tracked in pairs of half bars; one
// with onsets nearly as strong half-way between its beats as on them is half the counted tempo; a
// pulse that recurs and divides evenly in three is the dotted-quarter beat of 6/8, unless it is
// too slow for one, when it is a 3/4 bar. Beats before the first and after the last onset of the
// music (a silent lead-in, the ring of the last chord) are left out.
BeatGrid trackCountedBeats (const OnsetEnvelope& envelope);

// Median tempo of a beat sequence in BPM (zero for fewer than two beats).
double tempoOfBeats (const std::vector<double>& beats);

} // namespace larkpin
