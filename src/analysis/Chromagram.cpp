/*
 * Turns the analysis signal into per-frame bass and treble pitch-class energy, and sums those
 * frames over time spans. computeChromagram windows each hop-spaced frame, takes its spectrum, and
 * keeps local magnitude peaks in a bin range that covers both registers and their fades, each with
 * its frequency refined and converted to a fractional MIDI pitch. Only after every frame is
 * scanned does tuningOffset estimate the track's detuning from all peaks. A second pass then
 * shifts each peak by that offset and adds it to its pitch class in each register. The progress
 * callback gets 0 to 0.9 during the spectral pass and 1.0 at the end; a false return abandons the
 * work with no result.
 */
#include "analysis/Chromagram.h"

#include "analysis/AnalysisSignal.h"
#include "input/AnalysisFft.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{

namespace
{
struct SpectralPeak
{
    float pitch;        // fractional MIDI note
    float energy;
};

constexpr double bassLow = 28.0, bassHigh = 54.0;       // E1 .. F#3
constexpr double trebleLow = 48.0, trebleHigh = 90.0;   // C3 .. F#6

// Energy-weighted circular mean of the peaks' distance from the equal-tempered grid, in semitones.
double tuningOffset (const std::vector<std::vector<SpectralPeak>>& frames)
{
    // Pitch times 2π puts each semitone on one turn of a circle, so peaks at 69.1 and 70.1 both
    // give an offset of 0.1, and peaks at 68.9 and 69.1 cancel instead of averaging to a false
    // half-semitone offset.
    double re = 0.0, im = 0.0;
    for (const auto& peaks : frames)
        for (const auto& peak : peaks)
        {
            const double angle = 2.0 * M_PI * peak.pitch;
            re += peak.energy * std::cos (angle);
            im += peak.energy * std::sin (angle);
        }
    // The result lies in (-0.5, 0.5] semitone; with no peaks at all, or energies that cancel
    // exactly, it is zero.
    return (re == 0.0 && im == 0.0) ? 0.0 : std::atan2 (im, re) / (2.0 * M_PI);
}

// Weight of a pitch inside a register: full inside, fading over a fifth at each edge.
double registerWeight (double pitch, double low, double high)
{
    if (pitch < low - 7.0 || pitch > high + 7.0)
        return 0.0;
    // For example, a pitch of 25 against a low edge of 28 weighs 1 - 3/7, about 0.57.
    if (pitch < low)
        return 1.0 - (low - pitch) / 7.0;
    if (pitch > high)
        return 1.0 - (pitch - high) / 7.0;
    return 1.0;
}
} // namespace

PitchClasses sumFrames (const std::vector<PitchClasses>& frames, double start, double end)
{
    PitchClasses sum {};
    if (frames.empty())
        return sum;
    // Frame j is centred at first + j·step, so the ceilings pick the first frame centred at or
    // after each time; a start 1.5 steps past the first centre gives frame 2.
    const double step = (double) Chromagram::hop / 22050.0;
    const double first = Chromagram::frameTime (0);
    auto from = (long) std::ceil ((start - first) / step);
    auto to = (long) std::ceil ((end - first) / step);
    from = std::clamp (from, 0L, (long) frames.size() - 1);
    // Clamping keeps at least one frame in the sum, the last frame when start lies beyond it.
    to = std::clamp (to, from + 1, (long) frames.size());
    for (long j = from; j < to; ++j)
        for (int c = 0; c < 12; ++c)
            sum[(size_t) c] += frames[(size_t) j][(size_t) c];
    return sum;
}

std::optional<Chromagram> computeChromagram (const std::vector<float>& signal, const AnalysisProgress& progress)
{
    constexpr int length = Chromagram::frameLength;
    constexpr int hop = Chromagram::hop;
    // The last frames run past the signal's end and are zero-padded below.
    const size_t frameCount = signal.size() / hop + 1;

    AnalysisFft<float> fft (length);
    std::vector<float> window ((size_t) length);
    for (int i = 0; i < length; ++i)
        window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * M_PI * i / length));

    const double binHz = (double) analysisRate / length;
    // The bin range runs from the bass register's fade (a fifth below it) to the treble's fade;
    // the highest is capped one bin below Nyquist so the k + 1 neighbour stays inside the
    // magnitude array.
    const int lowestBin = (int) std::floor (440.0 * std::pow (2.0, (bassLow - 7.0 - 69.0) / 12.0) / binHz);
    const int highestBin = std::min (length / 2 - 1, (int) std::ceil (440.0 * std::pow (2.0, (trebleHigh + 7.0 - 69.0) / 12.0) / binHz));

    std::vector<std::vector<SpectralPeak>> framePeaks (frameCount);
    std::vector<float> magnitude ((size_t) length / 2 + 1);
    for (size_t j = 0; j < frameCount; ++j)
    {
        const size_t start = j * hop;
        float* time = fft.timeData();
        for (int i = 0; i < length; ++i)
            time[i] = start + (size_t) i < signal.size() ? signal[start + (size_t) i] * window[(size_t) i] : 0.0f;
        fft.forward();
        // Magnitudes are filled one bin beyond each end so every candidate has both neighbours.
        for (int k = lowestBin - 1; k <= highestBin + 1; ++k)
            magnitude[(size_t) k] = std::abs (fft.spectrum()[k]);

        // Local maxima, their frequency refined by a parabola through the log magnitudes.
        for (int k = lowestBin; k <= highestBin; ++k)
        {
            const float m = magnitude[(size_t) k];
            // A peak must rise strictly above its left neighbour and not fall below its right, so
            // of two equal top bins only the left one counts.
            if (m <= 1e-4f || m <= magnitude[(size_t) k - 1] || m < magnitude[(size_t) k + 1])
                continue;
            const double a = std::log (magnitude[(size_t) k - 1] + 1e-9), b = std::log (m + 1e-9), c = std::log (magnitude[(size_t) k + 1] + 1e-9);
            const double denominator = a - 2.0 * b + c;
            // A negative denominator means the three log magnitudes bend downwards, so the
            // parabola's vertex is a maximum; its offset is held within half a bin.
            const double offset = denominator < 0.0 ? std::clamp (0.5 * (a - c) / denominator, -0.5, 0.5) : 0.0;
            const double hz = (k + offset) * binHz;
            framePeaks[j].push_back ({ (float) (69.0 + 12.0 * std::log2 (hz / 440.0)), m * m });
        }

        if (j % 256 == 0 && ! progress (0.9 * (double) j / (double) frameCount))
            return std::nullopt;
    }

    Chromagram chroma;
    // Tuning needs the peaks of the whole track, which is why the chroma is built in a second
    // pass.
    const double tuning = tuningOffset (framePeaks);
    chroma.tuningCents = 100.0 * tuning;
    chroma.bass.assign (frameCount, PitchClasses {});
    chroma.treble.assign (frameCount, PitchClasses {});
    for (size_t j = 0; j < frameCount; ++j)
    {
        for (const auto& peak : framePeaks[j])
        {
            const double pitch = peak.pitch - tuning;
            const double nearest = std::round (pitch);
            // Peaks between two semitones are partials of nothing in the scale, or noise.
            const double closeness = std::cos (M_PI * (pitch - nearest));
            const double energy = peak.energy * closeness * closeness;
            const auto pitchClass = (size_t) (((long) nearest % 12 + 12) % 12);
            // A pitch near the register overlap, between 48 and 54, adds to both bass and treble.
            chroma.bass[j][pitchClass] += energy * registerWeight (pitch, bassLow, bassHigh);
            chroma.treble[j][pitchClass] += energy * registerWeight (pitch, trebleLow, trebleHigh);
        }
    }
    if (! progress (1.0))
        return std::nullopt;
    return chroma;
}

} // namespace larkpin
