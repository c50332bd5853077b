#pragma once

#include "analysis/OnsetEnvelope.h"

#include <vector>

namespace larkpin
{

struct BeatGrid
{
    double tempo = 0.0;             // BPM of the counted beat
    std::vector<double> beats;      // seconds
};

// Beats of the onset envelope at the tempo a musician would count. `preferredTempo` steers the
// tracker's tempo prior; zero lets it choose freely.
BeatGrid trackBeats (const OnsetEnvelope& envelope, double preferredTempo = 0.0);

// Median tempo of a beat sequence in BPM (zero for fewer than two beats).
double tempoOfBeats (const std::vector<double>& beats);

} // namespace larkpin
