#pragma once

#include "analysis/TrackAnalysis.h"

#include <optional>
#include <vector>

namespace larkpin
{

// The whole file as one mono signal at the fixed rate every analysis stage works at.
constexpr int analysisRate = 22050;

// Reads the reader's whole file, mixes it to mono and resamples it to analysisRate.
// `progress` sees 0..1 of the reading; returning false stops it and gives nothing.
std::optional<std::vector<float>> readAnalysisSignal (juce::AudioFormatReader& reader, const AnalysisProgress& progress);

} // namespace larkpin
