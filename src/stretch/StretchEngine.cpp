#include "stretch/StretchEngine.h"
#include "stretch/VectorLoops.h"

#include "playback/FiniteSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>


namespace larkpin
{
namespace
{
constexpr std::uint64_t noFrameYet = std::numeric_limits<std::uint64_t>::max();
constexpr float tiny = 1e-15f;

// Indices of the terms array, per channel: re and im of p1, p2 and of the sum p3 + p4.
enum Term { p1Re, p1Im, p2Re, p2Im, p34Re, p34Im, termCount };

// The leader's output of a bin in the fixed-hop loops, kept as what forms it: the prediction
// (phase) and the gain that scales it to the bin's energy, or the fallback where the prediction
// vanished (see scaledToEnergy).
struct LeadOutput
{
    float phaseRe = 0.0f, phaseIm = 0.0f, gain = 0.0f, fallbackRe = 0.0f, fallbackIm = 0.0f;
    bool vanished = false;
};

// The phase prediction of one bin from its terms p (each `stride` apart): the final output o2
// of bin k − W turned by p2, plus p3 + p4, plus the term of bin k − 1 as formed by
// prepareChain: the leader's final output there, lead, times the chain factor q, plus the
// chain offset c. That product is added last: it is the only part that waits for the bin just
// before. It is formed as gain × (phase × q) rather than (phase × gain) × q, so that phase × q
// runs beside the division and square root that give the gain.
inline void predictedPhase (const float* p, std::size_t stride, float o2r, float o2i, const LeadOutput& lead,
                            float qRe, float qIm, float cRe, float cIm, float& phaseRe, float& phaseIm) noexcept
{
    const float restRe = ((o2r * p[p2Re * stride] - o2i * p[p2Im * stride]) + p[p34Re * stride]) + cRe;
    const float restIm = ((o2r * p[p2Im * stride] + o2i * p[p2Re * stride]) + p[p34Im * stride]) + cIm;
    const float turnedRe = lead.phaseRe * qRe - lead.phaseIm * qIm, turnedIm = lead.phaseRe * qIm + lead.phaseIm * qRe;
    const float fallbackRe = lead.fallbackRe * qRe - lead.fallbackIm * qIm, fallbackIm = lead.fallbackRe * qIm + lead.fallbackIm * qRe;
    phaseRe = (lead.vanished ? fallbackRe : lead.gain * turnedRe) + restRe;
    phaseIm = (lead.vanished ? fallbackIm : lead.gain * turnedIm) + restIm;
}

// A follower's output from its leader's: o = lead × g + h (see prepareFollowers).
inline void following (float leadRe, float leadIm, float gRe, float gIm, float hRe, float hIm, float& re, float& im) noexcept
{
    re = (leadRe * gRe - leadIm * gIm) + hRe;
    im = (leadRe * gIm + leadIm * gRe) + hIm;
}

// The value of a split complex field at the real bin position x, linearly interpolated between
// bins floor(x) and floor(x) + 1, each taken as 0 outside 0 … binCount − 1.
inline void valueAt (const float* re, const float* im, int binCount, float x, float& vr, float& vi) noexcept
{
    const float lower = std::floor (x);
    const float f = x - lower;
    const int k = static_cast<int> (lower);
    const bool loIn = k >= 0 && k < binCount, hiIn = k + 1 >= 0 && k + 1 < binCount;
    const float loRe = loIn ? re[k] : 0.0f, loIm = loIn ? im[k] : 0.0f;
    const float hiRe = hiIn ? re[k + 1] : 0.0f, hiIm = hiIn ? im[k + 1] : 0.0f;
    vr = loRe + (hiRe - loRe) * f;
    vi = loIm + (hiIm - loIm) * f;
}

inline int floorToInt (float x) noexcept { return static_cast<int> (std::floor (x)); }

// IEEE square root; the file is built without errno handling (the argument is never negative
// here), so this is one instruction and vectorises.
inline float squareRoot (float x) noexcept { return std::sqrt (x); }

// x == 1.0f, and c ? a : b, on the bit patterns: integer operations let the compiler
// vectorise the loops that use them (float compares count as possibly trapping).
inline bool isOne (float x) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return bits == 0x3f800000u;
}

inline float select (bool c, float a, float b) noexcept
{
    std::uint32_t ua, ub;
    std::memcpy (&ua, &a, sizeof ua);
    std::memcpy (&ub, &b, sizeof ub);
    const std::uint32_t mask = 0u - static_cast<std::uint32_t> (c);
    const std::uint32_t r = (ua & mask) | (ub & ~mask);
    float result;
    std::memcpy (&result, &r, sizeof result);
    return result;
}

// The chain factor and offset of a bin whose leader differs from the bin before's: its p1 turns
// that leader's follower output o = lead × g + h, so o × p1 = lead × (g × p1) + h × p1.
inline void chainTerms (float p1r, float p1i, float gRe, float gIm, float hRe, float hIm, bool changed,
                        float& qRe, float& qIm, float& cRe, float& cIm) noexcept
{
    const float gpRe = gRe * p1r - gIm * p1i, gpIm = gRe * p1i + gIm * p1r;
    const float hpRe = hRe * p1r - hIm * p1i, hpIm = hRe * p1i + hIm * p1r;
    qRe = select (changed, gpRe, p1r);
    qIm = select (changed, gpIm, p1i);
    cRe = select (changed, hpRe, 0.0f);
    cIm = select (changed, hpIm, 0.0f);
}

// a > b for energies (a, b ≥ 0), on the bit patterns (see isOne).
inline bool louder (float a, float b) noexcept
{
    std::uint32_t aBits, bBits;
    std::memcpy (&aBits, &a, sizeof aBits);
    std::memcpy (&bBits, &b, sizeof bBits);
    return aBits > bBits;
}

// x ≤ tiny for x ≥ 0, on the bit patterns (see isOne).
inline bool atMostTiny (float x) noexcept
{
    std::uint32_t bits, tinyBits;
    std::memcpy (&bits, &x, sizeof bits);
    std::memcpy (&tinyBits, &tiny, sizeof tinyBits);
    return bits <= tinyBits;
}

// The leader's output: the prediction scaled to the bin's energy, or `fallback` (the analysed
// bin at that energy) when the prediction vanishes.
inline void scaledToEnergy (float energy, float fallbackRe, float fallbackIm, float& re, float& im) noexcept
{
    const float norm = re * re + im * im;
    const float gain = squareRoot (energy / norm);
    const bool vanished = norm <= tiny;
    re = vanished ? fallbackRe : re * gain;
    im = vanished ? fallbackIm : im * gain;
}

// The same for the fixed-hop loops, which also keep what formed the output for the next bin.
inline void scaledToEnergy (float energy, float fallbackRe, float fallbackIm, float phaseRe, float phaseIm, LeadOutput& lead,
                            float& re, float& im) noexcept
{
    const float norm = phaseRe * phaseRe + phaseIm * phaseIm;
    const float gain = squareRoot (energy / norm);
    const bool vanished = norm <= tiny;
    re = vanished ? fallbackRe : phaseRe * gain;
    im = vanished ? fallbackIm : phaseIm * gain;
    lead = LeadOutput { phaseRe, phaseIm, gain, fallbackRe, fallbackIm, vanished };
}

// a at energy e: a × sqrt(e / (|a|² + tiny)).
inline void atEnergy (float aRe, float aIm, float e, float& re, float& im) noexcept
{
    const float gain = squareRoot (e / (aRe * aRe + aIm * aIm + tiny));
    re = aRe * gain;
    im = aIm * gain;
}

// The follower terms g, h of one bin (see prepareFollowers): f follows the leader a.
inline void followerTerms (float aRe, float aIm, float aEnergy, float fRe, float fIm, float fEnergy,
                           float& gRe, float& gIm, float& hRe, float& hIm) noexcept
{
    // r = f × conj(a); the leader's output has energy aEnergy, so |output × r|² = aEnergy·|r|².
    const float rRe = fRe * aRe + fIm * aIm, rIm = fIm * aRe - fRe * aIm;
    const float norm = aEnergy * (rRe * rRe + rIm * rIm);
    const float gain = squareRoot (fEnergy / norm);
    float fallbackRe, fallbackIm;
    atEnergy (fRe, fIm, fEnergy, fallbackRe, fallbackIm);
    const bool vanished = atMostTiny (norm);
    gRe = select (vanished, 0.0f, rRe * gain);
    gIm = select (vanished, 0.0f, rIm * gain);
    hRe = select (vanished, fallbackRe, 0.0f);
    hIm = select (vanished, fallbackIm, 0.0f);
}
} // namespace

StretchEngine::StretchEngine()
{
    std::random_device device;
    random.seed (device());
}

void StretchEngine::setLayout (int numChannels, int frameSamples, int hopSamples)
{
    frames.setLayout (numChannels, frameSamples, hopSamples);
    attacks.setLayout (numChannels, frameSamples, frames.getAnalysisOffset(), frames.getSynthesisOffset());
    channels = numChannels;
    hop = hopSamples;
    binCount = frames.getBinCount();
    const int N = frames.getFftSize();
    wideBinStep = static_cast<int> (std::round (static_cast<float> (N) / static_cast<float> (hopSamples)));

    // Lookups with a fixed hop ratio of at most r reach at most r·W + 1 bins beyond either end.
    padding = (static_cast<int> (maximumFixedHopRatio) * wideBinStep + 4 + 3) / 4 * 4;
    paddedStride = binCount + 2 * padding;
    const auto C = static_cast<std::size_t> (channels);
    const auto padded = C * static_cast<std::size_t> (paddedStride);
    const auto plain = C * static_cast<std::size_t> (binCount);
    analysesRe.assign (analysisSlots * padded, 0.0f);
    analysesIm.assign (analysisSlots * padded, 0.0f);
    outputRe.assign (padded, 0.0f);
    outputIm.assign (padded, 0.0f);
    predictionEnergy.assign (plain, 0.0f);
    // p1 and p2 are read up to W bins beyond the last bin, where they stay 0.
    termStride = static_cast<std::size_t> ((binCount + wideBinStep + 3) / 4 * 4);
    terms.assign (C * termCount * termStride, 0.0f);
    loudest.assign (static_cast<std::size_t> (binCount), 0);
    chainRe.assign (static_cast<std::size_t> (binCount), 0.0f);
    chainIm.assign (static_cast<std::size_t> (binCount), 0.0f);
    chainOffsetRe.assign (static_cast<std::size_t> (binCount), 0.0f);
    chainOffsetIm.assign (static_cast<std::size_t> (binCount), 0.0f);
    leadFallbackRe.assign (static_cast<std::size_t> (binCount), 0.0f);
    leadFallbackIm.assign (static_cast<std::size_t> (binCount), 0.0f);
    followRe.assign (plain, 0.0f);
    followIm.assign (plain, 0.0f);
    followOffsetRe.assign (plain, 0.0f);
    followOffsetIm.assign (plain, 0.0f);

    // The phase advance of bin k's centre over one hop, e^(i·2π·(k + 1/2)·H/N): once for k = 0,
    // then carried by the per-bin step in single precision.
    const float twoPi = 6.2831855f;
    const float startAngle = twoPi * 0.5f * static_cast<float> (hop) / static_cast<float> (N);
    const float stepAngle = twoPi * static_cast<float> (hop) / static_cast<float> (N);
    const float stepRe = std::cos (stepAngle), stepIm = std::sin (stepAngle);
    float re = std::cos (startAngle), im = std::sin (startAngle);
    phasorRe.resize (static_cast<std::size_t> (binCount));
    phasorIm.resize (static_cast<std::size_t> (binCount));
    for (int k = 0; k < binCount; ++k)
    {
        phasorRe[static_cast<std::size_t> (k)] = re;
        phasorIm[static_cast<std::size_t> (k)] = im;
        const float nextRe = re * stepRe - im * stepIm;
        im = re * stepIm + im * stepRe;
        re = nextRe;
    }

    reset();
}

StretchEngine::Bins StretchEngine::bins (int c) noexcept
{
    const auto paddedOffset = static_cast<std::size_t> (c) * static_cast<std::size_t> (paddedStride) + static_cast<std::size_t> (padding);
    const auto plainOffset = static_cast<std::size_t> (c) * static_cast<std::size_t> (binCount);
    const auto analysed = slotOffset (analysedSlot) + paddedOffset, previous = slotOffset (previousSlot) + paddedOffset;
    return { analysesRe.data() + analysed, analysesIm.data() + analysed,
             analysesRe.data() + previous, analysesIm.data() + previous,
             outputRe.data() + paddedOffset, outputIm.data() + paddedOffset,
             predictionEnergy.data() + plainOffset };
}

std::size_t StretchEngine::slotOffset (int slot) const noexcept
{
    return static_cast<std::size_t> (slot) * static_cast<std::size_t> (channels) * static_cast<std::size_t> (paddedStride);
}

void StretchEngine::forgetAnalyses() noexcept
{
    for (auto& end : slotEnd)
        end = -1;
}

// The crisp mode's attack layer takes attacks out of the input history: an analysis whose frame
// (the B samples before its end) reaches a changed sample no longer matches the history.
void StretchEngine::forgetChangedAnalyses() noexcept
{
    const std::int64_t changed = attacks.takeEarliestChange();
    for (auto& end : slotEnd)
        if (end > changed)
            end = -1;
}

// The slot holding the analysis of the frame that ended at input count end, or −1.
int StretchEngine::slotEndingAt (std::int64_t end) const noexcept
{
    for (int slot = 0; slot < analysisSlots; ++slot)
        if (slotEnd[slot] == end)
            return slot;
    return -1;
}

// A slot for a new analysis: neither `inUse` nor the latest analysis (the one a later frame may
// take as its previous one).
int StretchEngine::freeSlot (int inUse) const noexcept
{
    for (int slot = 0; slot < analysisSlots; ++slot)
        if (slot != inUse && slot != analysedSlot)
            return slot;
    return 0;
}

void StretchEngine::clearBinStates() noexcept
{
    forgetAnalyses();
    std::fill (analysesRe.begin(), analysesRe.end(), 0.0f);
    std::fill (analysesIm.begin(), analysesIm.end(), 0.0f);
    analysedSlot = previousSlot = 0;
    for (int c = 0; c < channels; ++c)
    {
        auto b = bins (c);
        std::fill_n (b.outputRe, binCount, 0.0f);
        std::fill_n (b.outputIm, binCount, 0.0f);
    }
}

void StretchEngine::reset() noexcept
{
    frames.reset();
    attacks.reset();
    clearBinStates();
    inputCount = 0;
    lastFrameInputPos = -1;
    silentSamples = 0;
    outputSinceFrame = noFrameYet;
    freshAnalysis = false;
    redoPreviousAnalysis = false;
    hopRatio = 0.0f;
    bypassPending = true;
}

void StretchEngine::dropCall (float* const* outputs, int outputSamples) noexcept
{
    reset();
    std::fill (predictionEnergy.begin(), predictionEnergy.end(), 0.0f);  // may hold a NaN
    for (int c = 0; c < channels; ++c)
        std::fill_n (outputs[c], outputSamples, 0.0f);
}

void StretchEngine::copyInputUpTo (const float* const* inputs, int upTo) noexcept
{
    frames.writeInput (inputs, prevCopied, upTo);
    attacks.write (inputs, prevCopied, upTo, frames);
    inputCount += upTo - prevCopied;
    prevCopied = upTo;
}

void StretchEngine::process (const float* const* inputs, int inputSamples, float* const* outputs, int outputSamples) noexcept
{
    const int B = frames.getFrameSamples();
    prevCopied = 0;
    attacks.setDetecting (mode == StretchMode::crisp);

    float energy = 0.0f;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < inputSamples; ++i)
            energy += inputs[c][i] * inputs[c][i];

    // A NaN or infinity, or samples so large that their squares overflow, would stay in the
    // carried per-bin state for good: this call comes out silent and the engine starts afresh.
    if (! isFiniteSample (energy))
    {
        dropCall (outputs, outputSamples);
        return;
    }

    if (energy < tiny)
    {
        if (silentSamples >= 2 * static_cast<std::int64_t> (B))
        {
            // Long silence: pass the input through and forget the phase history.
            if (bypassPending)
            {
                bypassPending = false;
                outputSinceFrame = noFrameYet;
                freshAnalysis = false;
                redoPreviousAnalysis = false;
                hopRatio = 0.0f;
                clearBinStates();
            }
            for (int c = 0; c < channels; ++c)
            {
                if (inputSamples >= 1)
                    for (int i = 0; i < outputSamples; ++i)
                        outputs[c][i] = inputs[c][i % inputSamples];
                else
                    std::fill_n (outputs[c], outputSamples, 0.0f);
            }
            copyInputUpTo (inputs, inputSamples);
            return;
        }
        silentSamples += inputSamples;
    }
    else
    {
        bypassPending = true;
        silentSamples = 0;
    }

    for (int i = 0; i < outputSamples;)
    {
        if (outputSinceFrame >= static_cast<std::uint64_t> (hop))
        {
            outputSinceFrame = 0;
            const int inputOffset = static_cast<int> (std::round (static_cast<float> (i) * static_cast<float> (inputSamples)
                                                                  / static_cast<float> (outputSamples)));
            const int inputInterval = inputOffset - lastFrameInputPos;
            lastFrameInputPos = inputOffset;
            copyInputUpTo (inputs, inputOffset);
            freshAnalysis = inputInterval > 0;
            redoPreviousAnalysis = freshAnalysis && std::abs (hop - inputInterval) > (transposing ? 0 : 1);
            hopRatio = static_cast<float> (hop) / static_cast<float> (std::max (1, inputInterval));
            processFrame();
        }

        // Between frame boundaries every sample is outputRing / windowProducts: do the run at once.
        const int run = static_cast<int> (std::min<std::uint64_t> (static_cast<std::uint64_t> (outputSamples - i),
                                                                   static_cast<std::uint64_t> (hop) - outputSinceFrame));
        for (int c = 0; c < channels; ++c)
        {
            frames.readOutput (c, outputs[c] + i, run);
            attacks.addOutput (c, outputs[c] + i, run);
        }
        attacks.advance (run);
        frames.advanceOutput (run);
        outputSinceFrame += static_cast<std::uint64_t> (run);
        i += run;
    }

    // Finite input can still overflow inside a frame; a non-finite frame is never carried on.
    for (int c = 0; c < channels; ++c)
    {
        if (! allFinite (outputs[c], outputSamples))
        {
            dropCall (outputs, outputSamples);
            return;
        }
    }

    copyInputUpTo (inputs, inputSamples);
    lastFrameInputPos -= inputSamples;
}

void StretchEngine::processFrame() noexcept
{
    if (freshAnalysis)
    {
        // Analyses go to slots, and analysed and previous name slots: the previous analysis of
        // the next frame is this one, or one kept from before, without a copy.
        forgetChangedAnalyses();
        const int kept = redoPreviousAnalysis ? slotEndingAt (inputCount - hop) : -1;
        if (kept >= 0)
        {
            previousSlot = kept;
        }
        else if (redoPreviousAnalysis)
        {
            previousSlot = freeSlot (-1);
            slotEnd[previousSlot] = -1;
            for (int c = 0; c < channels; ++c)
            {
                auto b = bins (c);
                frames.analyse (c, hop, b.previousRe, b.previousIm);
            }
        }
        else
        {
            previousSlot = analysedSlot;
        }
        const int slot = freeSlot (previousSlot);
        analysedSlot = slot;
        slotEnd[slot] = inputCount;
        for (int c = 0; c < channels; ++c)
        {
            auto b = bins (c);
            frames.analyse (c, 0, b.analysedRe, b.analysedIm);
        }
    }

    for (int c = 0; c < channels; ++c)
    {
        if (freshAnalysis)
            preliminaryPrediction<true> (c);
        else
            preliminaryPrediction<false> (c);
    }

    mainPrediction();

    previousSlot = analysedSlot;

    attacks.schedule (hopRatio);
    frames.addWindowProducts();
    for (int c = 0; c < channels; ++c)
    {
        auto b = bins (c);
        frames.synthesise (c, b.outputRe, b.outputIm);
    }
}

// Steps 1 to 3 of the spectral processing for one channel, per bin: advance output and
// previousAnalysed by the bin centre's phase over one hop (fresh frames only; the advanced
// previous analysis is used here only, so it is not stored), take the energy, and rotate the
// output by the measured phase advance of the input.
template <bool fresh>
LARKPIN_VECTOR_LOOPS void StretchEngine::preliminaryPrediction (int c) noexcept
{
    auto b = bins (c);
    float* __restrict outRe = b.outputRe;
    float* __restrict outIm = b.outputIm;
    const float* __restrict prevRe = b.previousRe;
    const float* __restrict prevIm = b.previousIm;
    float* __restrict predictionE = b.predictionEnergy;
    const float* __restrict aRe = b.analysedRe;
    const float* __restrict aIm = b.analysedIm;
    const float* __restrict rotRe = phasorRe.data();
    const float* __restrict rotIm = phasorIm.data();

#pragma GCC ivdep
    for (int k = 0; k < binCount; ++k)
    {
        float oRe = outRe[k], oIm = outIm[k], pRe = prevRe[k], pIm = prevIm[k];
        if constexpr (fresh)
        {
            const float r = rotRe[k], i = rotIm[k];
            const float oRe2 = oRe * r - oIm * i, oIm2 = oRe * i + oIm * r;
            const float pRe2 = pRe * r - pIm * i, pIm2 = pRe * i + pIm * r;
            oRe = oRe2;
            oIm = oIm2;
            pRe = pRe2;
            pIm = pIm2;
        }
        const float energy = aRe[k] * aRe[k] + aIm[k] * aIm[k];
        const float previousEnergy = predictionE[k];
        predictionE[k] = energy;
        // rotation = analysed × conj(previousAnalysed)
        const float rRe = aRe[k] * pRe + aIm[k] * pIm, rIm = aIm[k] * pRe - aRe[k] * pIm;
        const float norm = std::max (previousEnergy, energy) + tiny;
        outRe[k] = (oRe * rRe - oIm * rIm) / norm;
        outIm[k] = (oRe * rIm + oIm * rRe) / norm;
    }
}

float StretchEngine::drawHopRatio (float tf) noexcept
{
    const float u = static_cast<float> (random() >> 8) * (1.0f / 16777216.0f);
    return (4.0f - tf) + u * (2.0f * tf - 4.0f);
}

void StretchEngine::mainPrediction() noexcept
{
    // The loudest channel of each bin leads; ties go to the lowest index (for two channels,
    // prepareFollowers picks it on its way).
    for (int k = 0; channels != 2 && k < binCount; ++k)
    {
        int ch = 0;
        for (int c = 1; c < channels; ++c)
            if (predictionEnergy[static_cast<std::size_t> (c * binCount + k)] > predictionEnergy[static_cast<std::size_t> (ch * binCount + k)])
                ch = c;
        loudest[static_cast<std::size_t> (k)] = ch;
    }
    prepareFollowers();

    const float tf = std::max (0.5f, hopRatio);
    if (transposing)
        mainPredictionFixedHop (std::min (tf, 2.0f));
    else if (tf > 2.0f)
        mainPredictionRandomHop (tf);
    else
        mainPredictionFixedHop (tf);
}

// output of bin k in channel ch = scaledToEnergy (prediction, phase), then every other channel
// follows the leader.
inline void StretchEngine::finishBin (int k, int ch, float phaseRe, float phaseIm) noexcept
{
    const Bins lead = bins (ch);
    scaledToEnergy (lead.predictionEnergy[k], leadFallbackRe[static_cast<std::size_t> (k)], leadFallbackIm[static_cast<std::size_t> (k)],
                    phaseRe, phaseIm);
    finishFollowers (k, ch, phaseRe, phaseIm);
}

// The leader's output of bin k in channel ch is lead: store it, and every other channel follows.
inline void StretchEngine::finishFollowers (int k, int ch, float leadRe, float leadIm) noexcept
{
    bins (ch).outputRe[k] = leadRe;
    bins (ch).outputIm[k] = leadIm;
    for (int c = 0; c < channels; ++c)
    {
        if (c == ch)
            continue;
        const Bins b = bins (c);
        const auto i = static_cast<std::size_t> (c) * static_cast<std::size_t> (binCount) + static_cast<std::size_t> (k);
        following (leadRe, leadIm, followRe[i], followIm[i], followOffsetRe[i], followOffsetIm[i], b.outputRe[k], b.outputIm[k]);
    }
}

// Every other channel's output of a bin follows the leader's, o, turned by its own phase
// difference to the leader, r = f × conj(a) for analysed f and a, and scaled to its own
// energy: o × r × sqrt(E_f / (E_a·|r|²)) since |o|² = E_a, that is o × g with g formed here,
// before the serial loop over the bins. Where that vanishes (E_a·|r|² ≤ tiny) the follower
// takes its analysed bin at its energy instead: g = 0 and h = that, else h = 0. Also forms the
// leader's own fallback, its analysed bin at its energy.
LARKPIN_VECTOR_LOOPS void StretchEngine::prepareFollowers() noexcept
{
    const auto stride = static_cast<std::size_t> (binCount);
    if (channels == 2)
    {
        const Bins first = bins (0), second = bins (1);
        int* __restrict lead = loudest.data();
        const int count = binCount;  // not re-read after each store to lead
        float* __restrict fallbackRe = leadFallbackRe.data();
        float* __restrict fallbackIm = leadFallbackIm.data();
        float* __restrict g0Re = followRe.data();
        float* __restrict g0Im = followIm.data();
        float* __restrict h0Re = followOffsetRe.data();
        float* __restrict h0Im = followOffsetIm.data();
        float* __restrict g1Re = g0Re + stride;
        float* __restrict g1Im = g0Im + stride;
        float* __restrict h1Re = h0Re + stride;
        float* __restrict h1Im = h0Im + stride;
#pragma GCC ivdep
        for (int k = 0; k < count; ++k)
        {
            const bool secondLeads = louder (second.predictionEnergy[k], first.predictionEnergy[k]);
            lead[k] = secondLeads ? 1 : 0;
            const float aRe = select (secondLeads, second.analysedRe[k], first.analysedRe[k]);
            const float aIm = select (secondLeads, second.analysedIm[k], first.analysedIm[k]);
            const float aEnergy = select (secondLeads, second.predictionEnergy[k], first.predictionEnergy[k]);
            const float fRe = select (secondLeads, first.analysedRe[k], second.analysedRe[k]);
            const float fIm = select (secondLeads, first.analysedIm[k], second.analysedIm[k]);
            const float fEnergy = select (secondLeads, first.predictionEnergy[k], second.predictionEnergy[k]);
            atEnergy (aRe, aIm, aEnergy, fallbackRe[k], fallbackIm[k]);
            float gRe, gIm, hRe, hIm;
            followerTerms (aRe, aIm, aEnergy, fRe, fIm, fEnergy, gRe, gIm, hRe, hIm);
            // Only the follower's terms are read.
            g0Re[k] = gRe;
            g0Im[k] = gIm;
            h0Re[k] = hRe;
            h0Im[k] = hIm;
            g1Re[k] = gRe;
            g1Im[k] = gIm;
            h1Re[k] = hRe;
            h1Im[k] = hIm;
        }
        return;
    }

    for (int k = 0; k < binCount; ++k)
    {
        const int ch = loudest[static_cast<std::size_t> (k)];
        const Bins a = bins (ch);
        atEnergy (a.analysedRe[k], a.analysedIm[k], a.predictionEnergy[k],
                  leadFallbackRe[static_cast<std::size_t> (k)], leadFallbackIm[static_cast<std::size_t> (k)]);
        for (int c = 0; c < channels; ++c)
        {
            if (c == ch)
                continue;
            const Bins f = bins (c);
            const auto i = static_cast<std::size_t> (c) * stride + static_cast<std::size_t> (k);
            followerTerms (a.analysedRe[k], a.analysedIm[k], a.predictionEnergy[k], f.analysedRe[k], f.analysedIm[k], f.predictionEnergy[k],
                           followRe[i], followIm[i], followOffsetRe[i], followOffsetIm[i]);
        }
    }
}

// The neighbour terms of every bin of one channel for a fixed hop ratio t (≤ 2, or ≤ 8 when
// transposing), p1, p2 and p3 + p4:
//   p1 = analysed[k] × conj(value(k − t)),          p2 = analysed[k] × conj(value(k − W·t)),
//   p3 = output[k + 1] × conj(analysed[k + 1] × conj(value(k + 1 − t))) = output[k + 1] × conj(p1[k + 1]),
//   p4 = output[k + W] × conj(analysed[k + W] × conj(value(k + W − W·t))) = output[k + W] × conj(p2[k + W]).
// The outputs read are the preliminary ones: bins above k are not final yet when k is done.
// Out-of-range neighbours read the zero padding, so terms that do not apply come out 0.
LARKPIN_VECTOR_LOOPS void StretchEngine::prepareNeighbourTerms (int c, float t) noexcept
{
    const Bins b = bins (c);
    const int W = wideBinStep;
    const float Wt = static_cast<float> (W) * t;
    float* base = terms.data() + static_cast<std::size_t> (c) * termCount * termStride;
    auto term = [&] (Term which) { return base + static_cast<std::size_t> (which) * termStride; };

    // value(a, k − s) for all k. floor(k − s) is k + d with d = floor(−s) or, when the
    // subtraction rounds up to the next integer, k + d + 1 with a zero fraction; both are
    // covered by reading bins k + d and k + d + 1 and selecting, so the loop vectorises.
    const int dDown = floorToInt (-t), dLongDown = floorToInt (-Wt);

    const float* __restrict aRe = b.analysedRe;
    const float* __restrict aIm = b.analysedIm;
    const float* __restrict oRe = b.outputRe;
    const float* __restrict oIm = b.outputIm;
    float* __restrict t1r = term (p1Re);
    float* __restrict t1i = term (p1Im);
    float* __restrict t2r = term (p2Re);
    float* __restrict t2i = term (p2Im);
    float* __restrict t34r = term (p34Re);
    float* __restrict t34i = term (p34Im);

    auto value = [aRe, aIm] (int k, float s, int d, float& vr, float& vi)
    {
        const float x = static_cast<float> (k) - s;
        const float f = x - static_cast<float> (k + d);
        const float loRe = aRe[k + d], loIm = aIm[k + d];
        const float hiRe = aRe[k + d + 1], hiIm = aIm[k + d + 1];
        const float lerpRe = loRe + (hiRe - loRe) * f, lerpIm = loIm + (hiIm - loIm) * f;
        vr = select (isOne (f), hiRe, lerpRe);
        vi = select (isOne (f), hiIm, lerpIm);
    };

#pragma GCC ivdep
    for (int k = 0; k < binCount; ++k)
    {
        float downRe, downIm, longDownRe, longDownIm;
        value (k, t, dDown, downRe, downIm);
        value (k, Wt, dLongDown, longDownRe, longDownIm);

        // analysed[k] × conj(down), analysed[k] × conj(longDown)
        t1r[k] = aRe[k] * downRe + aIm[k] * downIm;
        t1i[k] = aIm[k] * downRe - aRe[k] * downIm;
        t2r[k] = aRe[k] * longDownRe + aIm[k] * longDownIm;
        t2i[k] = aIm[k] * longDownRe - aRe[k] * longDownIm;
    }

#pragma GCC ivdep
    for (int k = 0; k < binCount; ++k)
    {
        const float p3r = oRe[k + 1] * t1r[k + 1] + oIm[k + 1] * t1i[k + 1];
        const float p3i = oIm[k + 1] * t1r[k + 1] - oRe[k + 1] * t1i[k + 1];
        const float p4r = oRe[k + W] * t2r[k + W] + oIm[k + W] * t2i[k + W];
        const float p4i = oIm[k + W] * t2r[k + W] - oRe[k + W] * t2i[k + W];
        t34r[k] = p3r + p4r;
        t34i[k] = p3i + p4i;
    }
}

// Per bin k, what p1 turns: the final output of bin k − 1 in k's leading channel. Where that
// channel also led bin k − 1 it is that leader's output (q = p1, c = 0); else it followed it,
// and q and c carry the following (chainTerms). The serial loop then only waits for the
// leader's output of the bin before.
LARKPIN_VECTOR_LOOPS void StretchEngine::prepareChain() noexcept
{
    const auto p1Offset = static_cast<std::size_t> (p1Re) * termStride, p1ImOffset = static_cast<std::size_t> (p1Im) * termStride;
    const auto channelTerms = termCount * termStride;
    const auto stride = static_cast<std::size_t> (binCount);
    if (channels == 2)
    {
        // Both channels' follow terms hold the follower's (prepareFollowers).
        const int* __restrict lead = loudest.data();
        const float* __restrict p1r0 = terms.data() + p1Offset;
        const float* __restrict p1i0 = terms.data() + p1ImOffset;
        const float* __restrict p1r1 = p1r0 + channelTerms;
        const float* __restrict p1i1 = p1i0 + channelTerms;
        const float* __restrict gRe = followRe.data();
        const float* __restrict gIm = followIm.data();
        const float* __restrict hRe = followOffsetRe.data();
        const float* __restrict hIm = followOffsetIm.data();
        float* __restrict qRe = chainRe.data();
        float* __restrict qIm = chainIm.data();
        float* __restrict cRe = chainOffsetRe.data();
        float* __restrict cIm = chainOffsetIm.data();
        const int count = binCount;
        qRe[0] = lead[0] != 0 ? p1r1[0] : p1r0[0];
        qIm[0] = lead[0] != 0 ? p1i1[0] : p1i0[0];
        cRe[0] = cIm[0] = 0.0f;
#pragma GCC ivdep
        for (int k = 1; k < count; ++k)
        {
            const bool secondLeads = lead[k] != 0;
            const float p1r = select (secondLeads, p1r1[k], p1r0[k]), p1i = select (secondLeads, p1i1[k], p1i0[k]);
            chainTerms (p1r, p1i, gRe[k - 1], gIm[k - 1], hRe[k - 1], hIm[k - 1], lead[k] != lead[k - 1], qRe[k], qIm[k], cRe[k], cIm[k]);
        }
        return;
    }

    for (int k = 0; k < binCount; ++k)
    {
        const int ch = loudest[static_cast<std::size_t> (k)], before = k > 0 ? loudest[static_cast<std::size_t> (k - 1)] : ch;
        const float* p1 = terms.data() + static_cast<std::size_t> (ch) * channelTerms + static_cast<std::size_t> (k);
        const auto i = static_cast<std::size_t> (ch) * stride + static_cast<std::size_t> (k) - (k > 0 ? 1 : 0);
        chainTerms (p1[p1Offset], p1[p1ImOffset], followRe[i], followIm[i], followOffsetRe[i], followOffsetIm[i], ch != before,
                    chainRe[static_cast<std::size_t> (k)], chainIm[static_cast<std::size_t> (k)],
                    chainOffsetRe[static_cast<std::size_t> (k)], chainOffsetIm[static_cast<std::size_t> (k)]);
    }
}

void StretchEngine::mainPredictionFixedHop (float t) noexcept
{
    for (int c = 0; c < channels; ++c)
        prepareNeighbourTerms (c, t);
    prepareChain();

    if (channels == 2)
    {
        finishBinsTwoChannels();
        return;
    }

    const int W = wideBinStep;
    // Bins in increasing order: k − 1 and k − W already hold this frame's final output.
    LeadOutput last;  // the leader's output of bin k − 1
    for (int k = 0; k < binCount; ++k)
    {
        const int ch = loudest[static_cast<std::size_t> (k)];
        const float* p = terms.data() + static_cast<std::size_t> (ch) * termCount * termStride + static_cast<std::size_t> (k);
        const Bins b = bins (ch);
        const auto i = static_cast<std::size_t> (k);
        float phaseRe, phaseIm;
        predictedPhase (p, termStride, b.outputRe[k - W], b.outputIm[k - W], last, chainRe[i], chainIm[i],
                        chainOffsetRe[i], chainOffsetIm[i], phaseRe, phaseIm);
        scaledToEnergy (b.predictionEnergy[k], leadFallbackRe[i], leadFallbackIm[i], phaseRe, phaseIm, last, phaseRe, phaseIm);
        finishFollowers (k, ch, phaseRe, phaseIm);
    }
}

// The same as the general loop of mainPredictionFixedHop and finishBin, for two channels: this
// loop is a serial chain from bin to bin, so every cycle of latency on it counts. The
// arithmetic is the same, operation for operation.
LARKPIN_VECTOR_LOOPS void StretchEngine::finishBinsTwoChannels() noexcept
{
    const int W = wideBinStep;
    const auto stride = static_cast<std::size_t> (binCount);
    const Bins both[2] = { bins (0), bins (1) };
    const float* termsOf[2] = { terms.data(), terms.data() + termCount * termStride };

    LeadOutput last;  // the leader's output of bin k − 1
    for (int k = 0; k < binCount; ++k)
    {
        const int ch = loudest[static_cast<std::size_t> (k)], other = 1 - ch;
        const Bins& lead = both[ch];
        const Bins& follower = both[other];
        const float* p = termsOf[ch] + k;
        const auto b = static_cast<std::size_t> (k);

        float phaseRe, phaseIm;
        predictedPhase (p, termStride, lead.outputRe[k - W], lead.outputIm[k - W], last, chainRe[b], chainIm[b],
                        chainOffsetRe[b], chainOffsetIm[b], phaseRe, phaseIm);

        scaledToEnergy (lead.predictionEnergy[k], leadFallbackRe[b], leadFallbackIm[b], phaseRe, phaseIm, last, phaseRe, phaseIm);
        lead.outputRe[k] = phaseRe;
        lead.outputIm[k] = phaseIm;

        const auto i = static_cast<std::size_t> (other) * stride + b;
        float re, im;
        following (phaseRe, phaseIm, followRe[i], followIm[i], followOffsetRe[i], followOffsetIm[i], re, im);
        follower.outputRe[k] = re;
        follower.outputIm[k] = im;
    }
}

// Hop ratios drawn per neighbour pair, uniform in [4 − tf, tf): lookups can fall anywhere, so
// they are bounds-checked, and only the leading channel's terms are formed.
void StretchEngine::mainPredictionRandomHop (float tf) noexcept
{
    const int W = wideBinStep;
    for (int k = 0; k < binCount; ++k)
    {
        const int ch = loudest[static_cast<std::size_t> (k)];
        const Bins b = bins (ch);
        const float aRe = b.analysedRe[k], aIm = b.analysedIm[k];
        float phaseRe = 0.0f, phaseIm = 0.0f;
        float vr, vi;

        if (k > 0)
        {
            const float t = drawHopRatio (tf);
            valueAt (b.analysedRe, b.analysedIm, binCount, static_cast<float> (k) - t, vr, vi);
            float qr = aRe * vr + aIm * vi, qi = aIm * vr - aRe * vi;
            phaseRe += b.outputRe[k - 1] * qr - b.outputIm[k - 1] * qi;
            phaseIm += b.outputRe[k - 1] * qi + b.outputIm[k - 1] * qr;
            if (k >= W)
            {
                valueAt (b.analysedRe, b.analysedIm, binCount, static_cast<float> (k) - static_cast<float> (W) * t, vr, vi);
                qr = aRe * vr + aIm * vi;
                qi = aIm * vr - aRe * vi;
                phaseRe += b.outputRe[k - W] * qr - b.outputIm[k - W] * qi;
                phaseIm += b.outputRe[k - W] * qi + b.outputIm[k - W] * qr;
            }
        }
        if (k < binCount - 1)
        {
            const float t = drawHopRatio (tf);
            valueAt (b.analysedRe, b.analysedIm, binCount, static_cast<float> (k + 1) - t, vr, vi);
            float qr = b.analysedRe[k + 1] * vr + b.analysedIm[k + 1] * vi;
            float qi = b.analysedIm[k + 1] * vr - b.analysedRe[k + 1] * vi;
            phaseRe += b.outputRe[k + 1] * qr + b.outputIm[k + 1] * qi;
            phaseIm += b.outputIm[k + 1] * qr - b.outputRe[k + 1] * qi;
            if (k < binCount - W)
            {
                valueAt (b.analysedRe, b.analysedIm, binCount, static_cast<float> (k + W) - static_cast<float> (W) * t, vr, vi);
                qr = b.analysedRe[k + W] * vr + b.analysedIm[k + W] * vi;
                qi = b.analysedIm[k + W] * vr - b.analysedRe[k + W] * vi;
                phaseRe += b.outputRe[k + W] * qr + b.outputIm[k + W] * qi;
                phaseIm += b.outputIm[k + W] * qr - b.outputRe[k + W] * qi;
            }
        }
        finishBin (k, ch, phaseRe, phaseIm);
    }
}

} // namespace larkpin
