#include "analysis/BeatAlignment.h"

#include "analysis/AnalysisSignal.h"
#include "input/AnalysisFft.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{

namespace
{
constexpr int frameLength = 256;        // 11.6 ms at analysisRate
constexpr int hop = 64;                 // 2.9 ms
constexpr int earliestShift = -40;      // hops: -116 ms
constexpr int latestShift = 14;         // hops: +41 ms
constexpr int bins = frameLength / 2 + 1;
constexpr size_t mostBeats = 128;       // the offset is one figure for the track: a sample of beats is enough

double frameOf (double seconds)
{
    return (seconds * analysisRate - frameLength / 2) / hop;
}

// Log magnitudes of the Hann-windowed frame starting at `frame` * hop (zeros past either end).
void logSpectrum (const std::vector<float>& signal, long frame, AnalysisFft<float>& fft, const std::vector<float>& window, std::vector<float>& out)
{
    const long start = frame * hop;
    float* time = fft.timeData();
    for (int i = 0; i < frameLength; ++i)
    {
        const long n = start + i;
        time[i] = n >= 0 && n < (long) signal.size() ? signal[(size_t) n] * window[(size_t) i] : 0.0f;
    }
    fft.forward();
    for (int k = 0; k < bins; ++k)
        out[(size_t) k] = std::log1p (1000.0f * std::abs (fft.spectrum()[k]));
}
} // namespace

double onsetAlignmentOffset (const std::vector<float>& signal, const std::vector<double>& beats)
{
    if (beats.empty() || signal.size() < (size_t) frameLength)
        return 0.0;

    std::vector<float> window ((size_t) frameLength);
    for (int i = 0; i < frameLength; ++i)
        window[(size_t) i] = 0.5f - 0.5f * std::cos (2.0f * 3.14159265f * (float) i / (float) (frameLength - 1));
    AnalysisFft<float> fft (frameLength);
    std::vector<float> previous ((size_t) bins), current ((size_t) bins);

    // Mean rectified flux at each offset from the beats, over the beats (every stride-th of a long track).
    std::vector<double> profile ((size_t) (latestShift - earliestShift + 1), 0.0);
    const size_t stride = (beats.size() + mostBeats - 1) / mostBeats;
    for (size_t b = 0; b < beats.size(); b += stride)
    {
        const long centre = std::lround (frameOf (beats[b]));
        logSpectrum (signal, centre + earliestShift - 1, fft, window, previous);
        for (int shift = earliestShift; shift <= latestShift; ++shift)
        {
            logSpectrum (signal, centre + shift, fft, window, current);
            double flux = 0.0;
            for (int k = 0; k < bins; ++k)
                flux += std::max (0.0f, current[(size_t) k] - previous[(size_t) k]);
            profile[(size_t) (shift - earliestShift)] += flux;
            std::swap (previous, current);
        }
    }

    const auto best = std::max_element (profile.begin(), profile.end());
    if (*best <= 0.0)
        return 0.0;
    return (double) (earliestShift + (best - profile.begin())) * hop / analysisRate;
}

std::vector<double> shiftedBeats (const std::vector<double>& beats, double offset)
{
    std::vector<double> moved;
    moved.reserve (beats.size());
    for (double beat : beats)
        moved.push_back (std::max (0.0, beat + offset));
    return moved;
}

} // namespace larkpin
