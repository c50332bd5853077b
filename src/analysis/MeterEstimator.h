#pragma once

#include <vector>

namespace larkpin
{

struct Meter
{
    int beatsPerBar = 4;
    int phase = 0;                  // index of the first downbeat among the beats
};

// Per-beat evidence for a bar starting there: how much the harmony changes at the beat and how
// strongly the low band (kick, bass) strikes it. Both arrays have one value per beat.
struct BeatEvidence
{
    std::vector<double> harmonicChange;
    std::vector<double> lowOnset;
};

// The bar length (among `lengths`, 2, 3 or 4 beats) and position that best line bar starts up
// with the evidence.
Meter estimateMeter (const BeatEvidence& evidence, const std::vector<int>& lengths);

std::vector<double> downbeatsOf (const std::vector<double>& beats, const Meter& meter);

} // namespace larkpin
