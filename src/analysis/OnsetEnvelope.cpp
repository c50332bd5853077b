/*
 * Feeds the analysis signal, hop by hop, through a complex spectral difference detection function
 * and stores its value per hop. The same frame's spectrum also yields a low-band rise: how far the
 * log level of five low bins went up since the previous frame. Both arrays get one entry per hop
 * and stay equal in length.
 */
#include "analysis/OnsetEnvelope.h"

#include "analysis/AnalysisSignal.h"

#include <qm-dsp/dsp/onsets/DetectionFunction.h>

#include <algorithm>
#include <cmath>

namespace larkpin
{

// frameTime divides by the literal 22050, so this stops the build if the analysis rate ever
// differs.
static_assert (analysisRate == 22050, "frameTime assumes the analysis rate");

std::optional<OnsetEnvelope> computeOnsetEnvelope (const std::vector<float>& signal, const AnalysisProgress& progress)
{
    constexpr int hop = OnsetEnvelope::hop;
    constexpr int length = OnsetEnvelope::frameLength;

    DFConfig config {};
    config.stepSize = hop;
    config.frameLength = length;
    config.DFType = DF_COMPLEXSD;
    config.dbRise = 3.0;
    config.adaptiveWhitening = false;
    config.whiteningRelaxCoeff = -1.0;
    config.whiteningFloor = -1.0;
    DetectionFunction detection (config);

    // Bins below about 200 Hz of the same frame: a half-wave rectified log-energy rise.
    constexpr int lowBins = 5;
    std::vector<double> previousLow (lowBins, 0.0);

    // One frame more than the whole hops, so the tail is covered. A 1000-sample signal gives 3 + 1
    // = 4 frames, and frames running past the end are zero-padded.
    const auto frames = signal.size() / hop + 1;
    OnsetEnvelope envelope;
    envelope.strength.reserve (frames);
    envelope.lowBand.reserve (frames);
    std::vector<double> frame ((size_t) length);

    for (size_t k = 0; k < frames; ++k)
    {
        const size_t start = k * hop;
        for (int i = 0; i < length; ++i)
            frame[(size_t) i] = start + (size_t) i < signal.size() ? signal[start + (size_t) i] : 0.0;
        envelope.strength.push_back (detection.processTimeDomain (frame.data()));

        const double* magnitude = detection.getSpectrumMagnitude();
        double rise = 0.0;
        for (int b = 1; b <= lowBins; ++b)
        {
            const double level = std::log1p (100.0 * magnitude[b]);
            // Only rises count, so a fading bin adds nothing and the value peaks where a kick or
            // bass note starts.
            rise += std::max (0.0, level - previousLow[(size_t) b - 1]);
            previousLow[(size_t) b - 1] = level;
        }
        envelope.lowBand.push_back (rise);

        // Polls progress every 2048 frames from frame 0. A false answer drops the partial
        // envelope.
        if (k % 2048 == 0 && ! progress ((double) k / (double) frames))
            return std::nullopt;
    }
    return envelope;
}

} // namespace larkpin
