#include "stretch/StretchEngine.h"

#include "playback/FiniteSamples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace larkpin
{
namespace
{
constexpr std::uint64_t noFrameYet = std::numeric_limits<std::uint64_t>::max();
constexpr float tiny = 1e-15f;

// Indices of the terms array, per channel: re and im of p1 … p4.
enum Term { p1Re, p1Im, p2Re, p2Im, p3Re, p3Im, p4Re, p4Im, termCount };

// The phase prediction of one bin from its four terms p (each `stride` apart): the final
// outputs o1 of bin k − 1 and o2 of bin k − W turned by the first two, plus the last two.
inline void predictedPhase (const float* p, std::size_t stride, float o1r, float o1i, float o2r, float o2i,
                            float& phaseRe, float& phaseIm) noexcept
{
    phaseRe = o1r * p[p1Re * stride] - o1i * p[p1Im * stride];
    phaseIm = o1r * p[p1Im * stride] + o1i * p[p1Re * stride];
    phaseRe += o2r * p[p2Re * stride] - o2i * p[p2Im * stride];
    phaseIm += o2r * p[p2Im * stride] + o2i * p[p2Re * stride];
    phaseRe += p[p3Re * stride];
    phaseIm += p[p3Im * stride];
    phaseRe += p[p4Re * stride];
    phaseIm += p[p4Im * stride];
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

// IEEE square root without the errno check that std::sqrt carries (the argument is never
// negative here): a check on the serial chain of the main prediction.
inline float squareRoot (float x) noexcept
{
#if defined(__SSE__) || defined(_M_X64)
    return _mm_cvtss_f32 (_mm_sqrt_ss (_mm_set_ss (x)));
#else
    return std::sqrt (x);
#endif
}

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
    analysedRe.assign (padded, 0.0f);
    analysedIm.assign (padded, 0.0f);
    outputRe.assign (padded, 0.0f);
    outputIm.assign (padded, 0.0f);
    previousRe.assign (plain, 0.0f);
    previousIm.assign (plain, 0.0f);
    predictionEnergy.assign (plain, 0.0f);
    terms.assign (C * termCount * static_cast<std::size_t> (binCount), 0.0f);
    loudest.assign (static_cast<std::size_t> (binCount), 0);
    keptRe.assign (static_cast<std::size_t> (keptAnalyses) * plain, 0.0f);
    keptIm.assign (static_cast<std::size_t> (keptAnalyses) * plain, 0.0f);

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
    return { analysedRe.data() + paddedOffset, analysedIm.data() + paddedOffset,
             previousRe.data() + plainOffset, previousIm.data() + plainOffset,
             outputRe.data() + paddedOffset, outputIm.data() + paddedOffset,
             predictionEnergy.data() + plainOffset };
}

void StretchEngine::forgetAnalyses() noexcept
{
    for (auto& end : keptEnd)
        end = -1;
}

// The kept analysis of the frame ending at input count end, copied to channel's previous bins.
bool StretchEngine::reusePreviousAnalysis (int c, std::int64_t end) noexcept
{
    for (int slot = 0; slot < keptAnalyses; ++slot)
    {
        if (keptEnd[slot] != end)
            continue;
        const auto offset = (static_cast<std::size_t> (slot) * static_cast<std::size_t> (channels) + static_cast<std::size_t> (c))
                          * static_cast<std::size_t> (binCount);
        auto b = bins (c);
        std::memcpy (b.previousRe, keptRe.data() + offset, sizeof (float) * static_cast<std::size_t> (binCount));
        std::memcpy (b.previousIm, keptIm.data() + offset, sizeof (float) * static_cast<std::size_t> (binCount));
        return true;
    }
    return false;
}

void StretchEngine::keepAnalysis() noexcept
{
    const int slot = nextKept;
    nextKept = (nextKept + 1) % keptAnalyses;
    keptEnd[slot] = inputCount;
    for (int c = 0; c < channels; ++c)
    {
        const auto offset = (static_cast<std::size_t> (slot) * static_cast<std::size_t> (channels) + static_cast<std::size_t> (c))
                          * static_cast<std::size_t> (binCount);
        auto b = bins (c);
        std::memcpy (keptRe.data() + offset, b.analysedRe, sizeof (float) * static_cast<std::size_t> (binCount));
        std::memcpy (keptIm.data() + offset, b.analysedIm, sizeof (float) * static_cast<std::size_t> (binCount));
    }
}

void StretchEngine::clearBinStates() noexcept
{
    forgetAnalyses();
    for (int c = 0; c < channels; ++c)
    {
        auto b = bins (c);
        std::fill_n (b.analysedRe, binCount, 0.0f);
        std::fill_n (b.analysedIm, binCount, 0.0f);
        std::fill_n (b.previousRe, binCount, 0.0f);
        std::fill_n (b.previousIm, binCount, 0.0f);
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
    if (! attacks.isIdle())
        forgetAnalyses();  // the layer may rewrite the history before the next frame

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
            attacks.addOutput (c, outputs[c] + i, frames.getOutputPosition(), run);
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
        const bool keeping = attacks.isIdle();
        if (! keeping)
            forgetAnalyses();
        if (redoPreviousAnalysis)
            for (int c = 0; c < channels; ++c)
            {
                if (keeping && reusePreviousAnalysis (c, inputCount - hop))
                    continue;
                auto b = bins (c);
                frames.analyse (c, hop, b.previousRe, b.previousIm);
            }
        for (int c = 0; c < channels; ++c)
        {
            auto b = bins (c);
            frames.analyse (c, 0, b.analysedRe, b.analysedIm);
        }
        if (keeping)
            keepAnalysis();
    }

    for (int c = 0; c < channels; ++c)
    {
        if (freshAnalysis)
            preliminaryPrediction<true> (c);
        else
            preliminaryPrediction<false> (c);
    }

    mainPrediction();

    if (freshAnalysis)
        for (int c = 0; c < channels; ++c)
        {
            auto b = bins (c);
            std::memcpy (b.previousRe, b.analysedRe, sizeof (float) * static_cast<std::size_t> (binCount));
            std::memcpy (b.previousIm, b.analysedIm, sizeof (float) * static_cast<std::size_t> (binCount));
        }

    attacks.schedule (frames.getOutputPosition(), hopRatio);
    frames.addWindowProducts();
    for (int c = 0; c < channels; ++c)
    {
        auto b = bins (c);
        frames.synthesise (c, b.outputRe, b.outputIm);
    }
}

// Steps 1 to 3 of the spectral processing for one channel, per bin: advance output and
// previousAnalysed by the bin centre's phase over one hop (fresh frames only), take the energy,
// and rotate the output by the measured phase advance of the input.
template <bool fresh>
void StretchEngine::preliminaryPrediction (int c) noexcept
{
    auto b = bins (c);
    float* __restrict outRe = b.outputRe;
    float* __restrict outIm = b.outputIm;
    float* __restrict prevRe = b.previousRe;
    float* __restrict prevIm = b.previousIm;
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
            prevRe[k] = pRe;
            prevIm[k] = pIm;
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
    // The loudest channel of each bin leads; ties go to the lowest index.
    for (int k = 0; k < binCount; ++k)
    {
        int ch = 0;
        for (int c = 1; c < channels; ++c)
            if (predictionEnergy[static_cast<std::size_t> (c * binCount + k)] > predictionEnergy[static_cast<std::size_t> (ch * binCount + k)])
                ch = c;
        loudest[static_cast<std::size_t> (k)] = ch;
    }

    const float tf = std::max (0.5f, hopRatio);
    if (transposing)
        mainPredictionFixedHop (std::min (tf, 2.0f));
    else if (tf > 2.0f)
        mainPredictionRandomHop (tf);
    else
        mainPredictionFixedHop (tf);
}

// output of bin k in channel ch = scaledToEnergy (prediction, phase), then every other channel
// follows the leader, rotated by its own phase difference to it.
inline void StretchEngine::finishBin (int k, int ch, float phaseRe, float phaseIm) noexcept
{
    auto scaledToEnergy = [k] (const Bins& b, float& re, float& im)
    {
        float norm = re * re + im * im;
        if (norm <= tiny)
        {
            re = b.analysedRe[k];
            im = b.analysedIm[k];
            norm = re * re + im * im + tiny;
        }
        const float gain = squareRoot (b.predictionEnergy[k] / norm);
        re *= gain;
        im *= gain;
    };

    const Bins lead = bins (ch);
    scaledToEnergy (lead, phaseRe, phaseIm);
    lead.outputRe[k] = phaseRe;
    lead.outputIm[k] = phaseIm;

    for (int c = 0; c < channels; ++c)
    {
        if (c == ch)
            continue;
        const Bins b = bins (c);
        // rotation = analysed[c] × conj(analysed[ch])
        const float rRe = b.analysedRe[k] * lead.analysedRe[k] + b.analysedIm[k] * lead.analysedIm[k];
        const float rIm = b.analysedIm[k] * lead.analysedRe[k] - b.analysedRe[k] * lead.analysedIm[k];
        float re = phaseRe * rRe - phaseIm * rIm, im = phaseRe * rIm + phaseIm * rRe;
        scaledToEnergy (b, re, im);
        b.outputRe[k] = re;
        b.outputIm[k] = im;
    }
}

// The neighbour terms of every bin of one channel for a fixed hop ratio t (≤ 2, or ≤ 8 when
// transposing):
//   p1 = analysed[k] × conj(value(k − t)),          p2 = analysed[k] × conj(value(k − W·t)),
//   p3 = output[k + 1] × conj(analysed[k + 1] × conj(value(k + 1 − t))),
//   p4 = output[k + W] × conj(analysed[k + W] × conj(value(k + W − W·t))).
// The outputs read are the preliminary ones: bins above k are not final yet when k is done.
// Out-of-range neighbours read the zero padding, so terms that do not apply come out 0.
void StretchEngine::prepareNeighbourTerms (int c, float t) noexcept
{
    const Bins b = bins (c);
    const int W = wideBinStep;
    const float Wt = static_cast<float> (W) * t;
    float* base = terms.data() + static_cast<std::size_t> (c) * termCount * static_cast<std::size_t> (binCount);
    auto term = [&] (Term which) { return base + static_cast<std::size_t> (which) * static_cast<std::size_t> (binCount); };

    // value(a, (k + e) − s) for all k. floor((k + e) − s) is k + d with d = e + floor(−s) or,
    // when the subtraction rounds up to the next integer, k + d + 1 with a zero fraction; both
    // are covered by reading bins k + d and k + d + 1 and selecting, so the loop vectorises.
    const int eDown = 0, eLongDown = 0, eUp = 1, eLongUp = W;
    const int dDown = eDown + floorToInt (-t), dLongDown = eLongDown + floorToInt (-Wt);
    const int dUp = eUp + floorToInt (-t), dLongUp = eLongUp + floorToInt (-Wt);

    const float* __restrict aRe = b.analysedRe;
    const float* __restrict aIm = b.analysedIm;
    const float* __restrict oRe = b.outputRe;
    const float* __restrict oIm = b.outputIm;
    float* __restrict t1r = term (p1Re);
    float* __restrict t1i = term (p1Im);
    float* __restrict t2r = term (p2Re);
    float* __restrict t2i = term (p2Im);
    float* __restrict t3r = term (p3Re);
    float* __restrict t3i = term (p3Im);
    float* __restrict t4r = term (p4Re);
    float* __restrict t4i = term (p4Im);

    auto value = [aRe, aIm] (int k, int e, float s, int d, float& vr, float& vi)
    {
        const float x = static_cast<float> (k + e) - s;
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
        float downRe, downIm, longDownRe, longDownIm, upRe, upIm, longUpRe, longUpIm;
        value (k, eDown, t, dDown, downRe, downIm);
        value (k, eLongDown, Wt, dLongDown, longDownRe, longDownIm);
        value (k, eUp, t, dUp, upRe, upIm);
        value (k, eLongUp, Wt, dLongUp, longUpRe, longUpIm);

        // analysed[k] × conj(down), analysed[k] × conj(longDown)
        t1r[k] = aRe[k] * downRe + aIm[k] * downIm;
        t1i[k] = aIm[k] * downRe - aRe[k] * downIm;
        t2r[k] = aRe[k] * longDownRe + aIm[k] * longDownIm;
        t2i[k] = aIm[k] * longDownRe - aRe[k] * longDownIm;

        // output[k + 1] × conj(analysed[k + 1] × conj(up)), and the same W bins up
        const float q3r = aRe[k + 1] * upRe + aIm[k + 1] * upIm;
        const float q3i = aIm[k + 1] * upRe - aRe[k + 1] * upIm;
        t3r[k] = oRe[k + 1] * q3r + oIm[k + 1] * q3i;
        t3i[k] = oIm[k + 1] * q3r - oRe[k + 1] * q3i;

        const float q4r = aRe[k + W] * longUpRe + aIm[k + W] * longUpIm;
        const float q4i = aIm[k + W] * longUpRe - aRe[k + W] * longUpIm;
        t4r[k] = oRe[k + W] * q4r + oIm[k + W] * q4i;
        t4i[k] = oIm[k + W] * q4r - oRe[k + W] * q4i;
    }
}

void StretchEngine::mainPredictionFixedHop (float t) noexcept
{
    for (int c = 0; c < channels; ++c)
        prepareNeighbourTerms (c, t);

    if (channels == 2)
    {
        finishBinsTwoChannels();
        return;
    }

    const int W = wideBinStep;
    const auto stride = static_cast<std::size_t> (binCount);
    // Bins in increasing order: k − 1 and k − W already hold this frame's final output.
    for (int k = 0; k < binCount; ++k)
    {
        const int ch = loudest[static_cast<std::size_t> (k)];
        const float* p = terms.data() + static_cast<std::size_t> (ch) * termCount * stride + static_cast<std::size_t> (k);
        const Bins b = bins (ch);
        const float o1r = b.outputRe[k - 1], o1i = b.outputIm[k - 1];
        const float o2r = b.outputRe[k - W], o2i = b.outputIm[k - W];
        float phaseRe, phaseIm;
        predictedPhase (p, stride, o1r, o1i, o2r, o2i, phaseRe, phaseIm);
        finishBin (k, ch, phaseRe, phaseIm);
    }
}

// The same as the general loop of mainPredictionFixedHop and finishBin, for two channels, with
// the previous bin's final outputs kept in registers: this loop is a serial chain from bin to
// bin, so every cycle of latency on it counts. The arithmetic is the same, operation for
// operation.
void StretchEngine::finishBinsTwoChannels() noexcept
{
    const int W = wideBinStep;
    const auto stride = static_cast<std::size_t> (binCount);
    const Bins both[2] = { bins (0), bins (1) };
    const float* termsOf[2] = { terms.data(), terms.data() + termCount * stride };

    auto scaledToEnergy = [] (float energy, float aRe, float aIm, float& re, float& im)
    {
        const float phaseNorm = re * re + im * im;
        const bool fallback = phaseNorm <= tiny;
        re = fallback ? aRe : re;
        im = fallback ? aIm : im;
        const float norm = fallback ? aRe * aRe + aIm * aIm + tiny : phaseNorm;
        const float gain = squareRoot (energy / norm);
        re *= gain;
        im *= gain;
    };

    float lastRe[2] = { 0.0f, 0.0f }, lastIm[2] = { 0.0f, 0.0f };  // bin k − 1, final
    for (int k = 0; k < binCount; ++k)
    {
        const int ch = loudest[static_cast<std::size_t> (k)], other = 1 - ch;
        const Bins& lead = both[ch];
        const Bins& follower = both[other];
        const float* p = termsOf[ch] + k;

        const float o1r = ch == 0 ? lastRe[0] : lastRe[1], o1i = ch == 0 ? lastIm[0] : lastIm[1];
        const float o2r = lead.outputRe[k - W], o2i = lead.outputIm[k - W];
        float phaseRe, phaseIm;
        predictedPhase (p, stride, o1r, o1i, o2r, o2i, phaseRe, phaseIm);

        const float aRe = lead.analysedRe[k], aIm = lead.analysedIm[k];
        scaledToEnergy (lead.predictionEnergy[k], aRe, aIm, phaseRe, phaseIm);
        lead.outputRe[k] = phaseRe;
        lead.outputIm[k] = phaseIm;

        const float fRe = follower.analysedRe[k], fIm = follower.analysedIm[k];
        const float rRe = fRe * aRe + fIm * aIm, rIm = fIm * aRe - fRe * aIm;
        float re = phaseRe * rRe - phaseIm * rIm, im = phaseRe * rIm + phaseIm * rRe;
        scaledToEnergy (follower.predictionEnergy[k], fRe, fIm, re, im);
        follower.outputRe[k] = re;
        follower.outputIm[k] = im;

        lastRe[0] = ch == 0 ? phaseRe : re;
        lastIm[0] = ch == 0 ? phaseIm : im;
        lastRe[1] = ch == 0 ? re : phaseRe;
        lastIm[1] = ch == 0 ? im : phaseIm;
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
