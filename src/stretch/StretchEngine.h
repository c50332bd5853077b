#pragma once

#include "stretch/AttackLayer.h"
#include "stretch/SpectralFrames.h"

#include <cstdint>
#include <random>
#include <vector>

namespace larkpin
{

// smooth: the plain phase vocoder. crisp: the same, with the attacks of drum hits and pick
// strokes taken out of the vocoder's input and put back unstretched at their stretched times.
enum class StretchMode
{
    smooth,
    crisp
};

// Phase-vocoder time stretcher: turns inputSamples samples per channel into outputSamples
// samples with the same pitch. Every H output samples it takes a frame at the proportional
// input position, re-synthesises its spectrum with magnitudes from the input and phases
// predicted from frame to frame and from bin to bin, and overlap-adds it (SpectralFrames).
// Only setLayout allocates; reset and process run in the storage it sized.
class StretchEngine
{
public:
    StretchEngine();

    void setLayout (int channels, int frameSamples, int hopSamples);
    void reset() noexcept;

    // For transposition, where the pitch of a resampled input must stay exact to a fraction of a
    // cent at stretch factors from 0.125 to 4: hop ratios up to maximumFixedHopRatio keep the
    // fixed-ratio prediction (instead of random ratios above 2), and the phase advance is always
    // measured over exactly one hop (instead of over the input interval when it is within one
    // sample of it). Off by default; takes effect from the next frame.
    void setTransposing (bool on) noexcept { transposing = on; }
    static constexpr float maximumFixedHopRatio = 8.0f;

    // Takes effect from the next call; switching neither flushes nor clicks (attacks already
    // taken out are still put back).
    void setMode (StretchMode newMode) noexcept { mode = newMode; }
    StretchMode getMode() const noexcept { return mode; }

    // Consumes exactly inputSamples (≥ 0) samples per channel and writes exactly outputSamples.
    // Input that is not finite (or whose energy overflows), or a frame that comes out not finite,
    // makes the whole call's output silent and resets the engine: the next call starts afresh.
    void process (const float* const* inputs, int inputSamples, float* const* outputs, int outputSamples) noexcept;

    int inputLatencySamples() const noexcept { return frames.inputLatencySamples(); }
    int outputLatencySamples() const noexcept { return frames.outputLatencySamples(); }
    int getWideBinStep() const noexcept { return wideBinStep; }
    const SpectralFrames& getFrames() const noexcept { return frames; }

private:
    // One channel's bins as split arrays; the padded ones have `padding` zeros on each side
    // so that neighbour lookups outside 0 … binCount − 1 read zeros.
    struct Bins
    {
        float* analysedRe;
        float* analysedIm;
        float* previousRe;
        float* previousIm;
        float* outputRe;
        float* outputIm;
        float* predictionEnergy;
    };
    Bins bins (int channel) noexcept;

    void copyInputUpTo (const float* const* inputs, int upTo) noexcept;
    void dropCall (float* const* outputs, int outputSamples) noexcept;
    void processFrame() noexcept;
    template <bool fresh> void preliminaryPrediction (int channel) noexcept;
    void mainPrediction() noexcept;
    void mainPredictionFixedHop (float hopRatio) noexcept;
    void mainPredictionRandomHop (float tf) noexcept;
    void prepareNeighbourTerms (int channel, float hopRatio) noexcept;
    void prepareFollowers() noexcept;
    void prepareChain() noexcept;
    void finishBin (int k, int ch, float phaseRe, float phaseIm) noexcept;
    void finishFollowers (int k, int ch, float leadRe, float leadIm) noexcept;
    void finishBinsTwoChannels() noexcept;
    float drawHopRatio (float tf) noexcept;
    void clearBinStates() noexcept;

    SpectralFrames frames;
    AttackLayer attacks;
    int channels = 0, hop = 0, binCount = 0, wideBinStep = 1, padding = 0, paddedStride = 0;

    // BinState as split arrays, padded: output, and analyses in slots (channels × paddedStride
    // each); analysed and previousAnalysed are the slots analysedSlot and previousSlot.
    static constexpr int analysisSlots = 3;
    std::vector<float> analysesRe, analysesIm, outputRe, outputIm;
    int analysedSlot = 0, previousSlot = 0;
    // The input count at the end of the frame analysed into each slot, or −1 once the attack
    // layer has changed the history under that frame: at rate 0.5 the analysis one hop back is
    // the one of two frames before, and is taken from its slot instead of transformed again.
    std::int64_t slotEnd[analysisSlots] = { -1, -1, -1 };
    std::int64_t inputCount = 0;
    std::size_t slotOffset (int slot) const noexcept;
    int slotEndingAt (std::int64_t end) const noexcept;
    int freeSlot (int inUse) const noexcept;
    void forgetAnalyses() noexcept;
    void forgetChangedAnalyses() noexcept;
    // BinPrediction energy (analysed equals BinState analysed whenever it is read). Not reset.
    std::vector<float> predictionEnergy;
    // e^(i·2π·(k + 1/2)·H/N), carried by repeated multiplication as the engine always has.
    std::vector<float> phasorRe, phasorIm;
    // Per channel and bin, the neighbour terms of the main prediction with a fixed hop ratio:
    // p1, p2 (times this frame's final output of bins k − 1 and k − W) and p3 + p4 (already
    // times the preliminary output of bins k + 1 and k + W).
    std::vector<float> terms;
    std::size_t termStride = 0;
    std::vector<int> loudest;
    // Per bin, the leader's output where its prediction vanishes; per channel and bin, the
    // follower's output as lead × follow + followOffset (see prepareFollowers).
    std::vector<float> leadFallbackRe, leadFallbackIm;
    std::vector<float> followRe, followIm, followOffsetRe, followOffsetIm;
    // Per bin, the factor and offset that turn the leader's output of the bin before into the
    // term p1 acts on (see prepareChain).
    std::vector<float> chainRe, chainIm, chainOffsetRe, chainOffsetIm;

    std::uint64_t outputSinceFrame = 0;
    int lastFrameInputPos = -1;
    int prevCopied = 0;
    bool freshAnalysis = false, redoPreviousAnalysis = false;
    float hopRatio = 0.0f;
    bool transposing = false;
    StretchMode mode = StretchMode::smooth;
    std::int64_t silentSamples = 0;
    bool bypassPending = true;
    std::mt19937 random;
};

} // namespace larkpin
