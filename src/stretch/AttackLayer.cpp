#include "stretch/AttackLayer.h"

#include "stretch/SpectralFrames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846;
// Frames are 120 ms long: durations and the band edge are set as fractions of a frame.
constexpr double frameSeconds = 0.12;
constexpr double bandEdgeHz = 3000.0, detectionEdgeHz = 5000.0;
// After the hold, this share of the gate fades out over the long fall and the rest within a
// handBackLength (see gate).
constexpr double slowShare = 0.7;
// An onset: a 2 ms block of the detection band (the upper band high-passed once more at 5 kHz,
// where attacks stand out most and the partials of held notes leak in at most at −50 dB) 3.4 dB
// above the mean of the 16 ms before it and 3 dB above the block just before, no more than 15 dB below the loudest block of
// the last second or so, no more than 35 dB below the whole signal's block and above −70 dBFS.
// A slow swell or a vibrato rises far less per block, and what held low notes leak into the
// band stays far below the notes themselves.
constexpr float riseFactor = 2.2f, stepFactor = 2.0f, peakFloor = 0.01f, absoluteFloor = 1.0e-7f, peakDecay = 0.995f,
                wholeFloor = 3.0e-4f;

constexpr std::int64_t noAttack = std::numeric_limits<std::int64_t>::min();

inline int wrap (std::int64_t index, int length) noexcept
{
    const auto r = static_cast<int> (index % length);
    return r < 0 ? r + length : r;
}
} // namespace

void AttackLayer::setLayout (int numChannels, int B, int analysisOffset, int synthesis)
{
    channels = numChannels;
    frameSamples = B;
    centreLag = B - analysisOffset;
    synthesisOffset = synthesis;
    ringLength = 2 * B;
    blockLength = std::max (1, B / 60);
    preLength = std::max (1, B / 120);
    holdLength = B / 8;
    fallLength = B / 2;
    handBackLength = std::max (1, B / 24);
    segmentLength = preLength + holdLength + fallLength;
    peakReach = B / 24;
    peakWindow = std::max (1, B / 240);
    // Two thirds into the fade-out the gate has fallen below a fifth.
    retriggerAfter = holdLength + 2 * fallLength / 3;

    // Two-pole Butterworth low-pass (bilinear transform) at the band edge.
    const double sampleRate = B / frameSeconds;
    const double k = std::tan (pi * std::min (bandEdgeHz, 0.45 * sampleRate) / sampleRate);
    const double q = 1.0 / std::sqrt (2.0);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    lowB0 = static_cast<float> (k * k * norm);
    lowB1 = 2.0f * lowB0;
    lowB2 = lowB0;
    lowA1 = static_cast<float> (2.0 * (k * k - 1.0) * norm);
    lowA2 = static_cast<float> ((1.0 - k / q + k * k) * norm);
    const double kh = std::tan (pi * std::min (detectionEdgeHz, 0.45 * sampleRate) / sampleRate);
    const double normHigh = 1.0 / (1.0 + kh / q + kh * kh);
    highB0 = static_cast<float> (normHigh);
    highB1 = -2.0f * highB0;
    highB2 = highB0;
    highA1 = static_cast<float> (2.0 * (kh * kh - 1.0) * normHigh);
    highA2 = static_cast<float> ((1.0 - kh / q + kh * kh) * normHigh);

    const auto C = static_cast<std::size_t> (channels);
    lowState.assign (2 * C, 0.0f);
    highState.assign (2 * C, 0.0f);
    bandRing.assign (C * static_cast<std::size_t> (ringLength), 0.0f);
    keptSamples.assign (static_cast<std::size_t> (slots) * C * static_cast<std::size_t> (segmentLength), 0.0f);
    gateCurve.resize (static_cast<std::size_t> (segmentLength));
    for (int j = 0; j < segmentLength; ++j)
        gateCurve[static_cast<std::size_t> (j)] = gate (j - preLength);
    attackRing.assign (C * static_cast<std::size_t> (2 * B), 0.0f);
    reset();
}

void AttackLayer::reset() noexcept
{
    std::fill (lowState.begin(), lowState.end(), 0.0f);
    std::fill (highState.begin(), highState.end(), 0.0f);
    std::fill (bandRing.begin(), bandRing.end(), 0.0f);
    std::fill (attackRing.begin(), attackRing.end(), 0.0f);
    for (auto& a : attacks)
        a = Attack {};
    pendingCount = 0;
    scheduledSamples = 0;
    outputRead = 0;
    gateOpen = false;
    openSlot = -1;
    written = 0;
    earliestChange = std::numeric_limits<std::int64_t>::max();
    blockEnergy = wholeEnergy = slowPeak = 0.0f;
    std::fill (std::begin (history), std::end (history), 0.0f);
    historyCount = blockFill = 0;
}

void AttackLayer::setDetecting (bool on) noexcept
{
    if (on && ! detecting)
    {
        // The filter and the block history start afresh: no onset before they have settled.
        std::fill (lowState.begin(), lowState.end(), 0.0f);
        std::fill (highState.begin(), highState.end(), 0.0f);
        historyCount = blockFill = 0;
        blockEnergy = wholeEnergy = 0.0f;
    }
    detecting = on;
}

// The gate around an onset at n = 0: a raised-cosine fade-in, the hold, then two raised-cosine
// fade-outs summed. The vocoder brings the band back at the stretched time of the gate, and late
// (its frames spread the gap over their length), so a gate that fell slowly all the way would
// leave a deep dip between the kept attack and that return, heard as a second attack. Handing
// part of the band back within 5 ms keeps that part in the vocoder throughout, and the dip stays
// shallow; the rest still falls slowly, so the kept attack does not end abruptly.
float AttackLayer::gate (std::int64_t n) const noexcept
{
    if (n < -preLength || n >= holdLength + fallLength)
        return 0.0f;
    if (n < 0)
        return static_cast<float> (0.5 - 0.5 * std::cos (pi * static_cast<double> (n + preLength) / preLength));
    if (n < holdLength)
        return 1.0f;
    const auto m = static_cast<double> (n - holdLength);
    const double slow = 0.5 + 0.5 * std::cos (pi * m / fallLength);
    const double quick = m < handBackLength ? 0.5 + 0.5 * std::cos (pi * m / handBackLength) : 0.0;
    return static_cast<float> (slowShare * slow + (1.0 - slowShare) * quick);
}

void AttackLayer::write (const float* const* inputs, int from, int to, SpectralFrames& frames) noexcept
{
    if (to <= from)
        return;
    if (! detecting && ! gateOpen)
    {
        written += to - from;
        return;
    }
    const std::int64_t first = written;
    written += to - from;
    // Runs up to the end of each detection block: filtered first, then taken out (the filters
    // never read what takeOut changes), the block's last sample by endOfBlock.
    for (int i = from; i < to;)
    {
        const int run = std::min (to - i, blockLength - blockFill);
        const std::int64_t g = first + (i - from);
        const int slot = wrap (g, ringLength);
        if (channels == 2)
            filter<2> (inputs, i, run, slot);
        else if (channels == 1)
            filter<1> (inputs, i, run, slot);
        else
            filterAnyChannels (inputs, i, run, slot);
        blockFill += run;
        i += run;
        const bool blockEnds = blockFill == blockLength;
        if (gateOpen)
            takeOut (attacks[openSlot], g, g + run - (blockEnds ? 1 : 0), frames);
        if (blockEnds)
            endOfBlock (g + run, frames);
    }
}

// The band split and the detection filter (transposed direct form II) of count samples from
// `from` on, the first at ring slot `slot`; energies summed sample by sample, channel by
// channel. C channels, the filter states held in registers for the run.
template <int C>
void AttackLayer::filter (const float* const* inputs, int from, int count, int slot) noexcept
{
    float low0[C], low1[C], high0[C], high1[C];
    const float* x[C];
    float* upperBand[C];
    for (int c = 0; c < C; ++c)
    {
        low0[c] = lowState[static_cast<std::size_t> (2 * c)];
        low1[c] = lowState[static_cast<std::size_t> (2 * c + 1)];
        high0[c] = highState[static_cast<std::size_t> (2 * c)];
        high1[c] = highState[static_cast<std::size_t> (2 * c + 1)];
        x[c] = inputs[c] + from;
        upperBand[c] = band (c);
    }
    float blockSum = blockEnergy, wholeSum = wholeEnergy;
    for (int i = 0; i < count; ++i)
    {
        float energy = 0.0f, whole = 0.0f;
        for (int c = 0; c < C; ++c)
        {
            const float v = x[c][i];
            whole += v * v;
            const float low = lowB0 * v + low0[c];
            low0[c] = lowB1 * v - lowA1 * low + low1[c];
            low1[c] = lowB2 * v - lowA2 * low;
            const float upper = v - low;
            upperBand[c][slot] = upper;
            const float detect = highB0 * upper + high0[c];
            high0[c] = highB1 * upper - highA1 * detect + high1[c];
            high1[c] = highB2 * upper - highA2 * detect;
            energy += detect * detect;
        }
        blockSum += energy;
        wholeSum += whole;
        if (++slot == ringLength)
            slot = 0;
    }
    blockEnergy = blockSum;
    wholeEnergy = wholeSum;
    for (int c = 0; c < C; ++c)
    {
        lowState[static_cast<std::size_t> (2 * c)] = low0[c];
        lowState[static_cast<std::size_t> (2 * c + 1)] = low1[c];
        highState[static_cast<std::size_t> (2 * c)] = high0[c];
        highState[static_cast<std::size_t> (2 * c + 1)] = high1[c];
    }
}

void AttackLayer::filterAnyChannels (const float* const* inputs, int from, int count, int slot) noexcept
{
    for (int i = from; i < from + count; ++i)
    {
        float energy = 0.0f, whole = 0.0f;
        for (int c = 0; c < channels; ++c)
        {
            float* s = lowState.data() + 2 * c;
            const float x = inputs[c][i];
            whole += x * x;
            const float low = lowB0 * x + s[0];
            s[0] = lowB1 * x - lowA1 * low + s[1];
            s[1] = lowB2 * x - lowA2 * low;
            const float upper = x - low;
            band (c)[slot] = upper;
            float* h = highState.data() + 2 * c;
            const float detect = highB0 * upper + h[0];
            h[0] = highB1 * upper - highA1 * detect + h[1];
            h[1] = highB2 * upper - highA2 * detect;
            energy += detect * detect;
        }
        blockEnergy += energy;
        wholeEnergy += whole;
        if (++slot == ringLength)
            slot = 0;
    }
}

void AttackLayer::endOfBlock (std::int64_t next, SpectralFrames& frames) noexcept
{
    const float e = blockEnergy, all = wholeEnergy;
    blockEnergy = wholeEnergy = 0.0f;
    blockFill = 0;
    slowPeak = std::max (e, slowPeak * peakDecay);
    float mean = 0.0f;
    for (float h : history)
        mean += h;
    mean /= static_cast<float> (historyBlocks);
    const bool onset = detecting && historyCount >= historyBlocks && pendingCount < slots
                       && e > riseFactor * mean && e > stepFactor * history[historyBlocks - 1] && e > peakFloor * slowPeak
                       && e > wholeFloor * all && e > absoluteFloor * static_cast<float> (blockLength * channels);
    std::copy (std::begin (history) + 1, std::end (history), std::begin (history));
    history[historyBlocks - 1] = e;
    historyCount = std::min (historyCount + 1, historyBlocks);

    if (gateOpen)
        takeOut (attacks[openSlot], next - 1, next, frames);
    if (! onset)
        return;

    // The onset is where the block's energy first reaches a twentieth of its largest sample.
    const std::int64_t start = next - blockLength;
    float largest = 0.0f;
    for (std::int64_t g = start; g < next; ++g)
    {
        float v = 0.0f;
        for (int c = 0; c < channels; ++c)
            v += band (c)[wrap (g, ringLength)] * band (c)[wrap (g, ringLength)];
        largest = std::max (largest, v);
    }
    std::int64_t onsetAt = start;
    for (std::int64_t g = start; g < next; ++g)
    {
        float v = 0.0f;
        for (int c = 0; c < channels; ++c)
            v += band (c)[wrap (g, ringLength)] * band (c)[wrap (g, ringLength)];
        if (v >= 0.05f * largest)
        {
            onsetAt = g;
            break;
        }
    }

    // An onset late in the fade-out of the open attack ends that one where the new one begins.
    // Left in the fade, the new attack would stay mostly in the vocoder's input, smeared, with a
    // faint copy heard early at the older attack's place. Earlier in the fade it is passed over:
    // the older attack, played unstretched, would end well before the stretched output reaches
    // the new one, and the gap between them would be heard as a second attack.
    if (gateOpen)
    {
        if (onsetAt - attacks[openSlot].onset < retriggerAfter)
            return;
        cutShort (attacks[openSlot], onsetAt, frames);
    }

    for (int s = 0; s < slots; ++s)
        if (attacks[s].onset == noAttack)
        {
            openSlot = s;
            break;
        }
    attacks[openSlot] = Attack { onsetAt, segmentLength, 0, -1, -1 };
    ++pendingCount;
    gateOpen = true;
    takeOut (attacks[openSlot], onsetAt - preLength, next, frames);
}

// Moves the gated upper band of input samples first … end − 1 from the vocoder's history into
// the attack's kept segment.
void AttackLayer::takeOut (Attack& attack, std::int64_t first, std::int64_t end, SpectralFrames& frames) noexcept
{
    const std::int64_t segmentStart = attack.onset - preLength;
    const std::int64_t begin = std::max (first, segmentStart), stop = std::min (end, segmentStart + attack.length);
    const int L = frames.getInputLength();
    const int newest = frames.getInputPosition();  // index of sample `written` in the history
    const std::int64_t reach = frames.getFrameSamples() + frames.getHopSamples();
    const int slot = static_cast<int> (&attack - attacks);
    const int before = attack.collected;
    if (begin < stop)
    {
        attack.collected = static_cast<int> (stop - segmentStart);
        if (written - (stop - 1) <= reach)
            earliestChange = std::min (earliestChange, std::max (begin, written - reach));
    }
    int bandSlot = wrap (begin, ringLength);
    int h = wrap (newest - (written - begin), L);
    for (std::int64_t g = begin; g < stop; ++g)
    {
        const auto j = static_cast<std::size_t> (g - segmentStart);
        const float w = gateCurve[j];
        const bool inHistory = written - g <= reach;
        for (int c = 0; c < channels; ++c)
        {
            const float v = w * band (c)[bandSlot];
            kept (slot, c)[j] = v;
            if (inHistory)
                frames.inputHistory (c)[h] -= v;
        }
        if (++bandSlot == ringLength)
            bandSlot = 0;
        if (++h == L)
            h = 0;
    }
    if (attack.placedAt >= 0)
        place (attack, before, attack.collected);
    if (attack.collected >= attack.length)
    {
        gateOpen = false;
        if (attack.placedAt >= 0)
            release (attack);
    }
}

// Ends the open attack at nextOnset: its gate crossfades into the next one's fade-in over the
// preLength samples before that onset and takes nothing after it. What it no longer takes goes
// back into the history, and out of the output if the attack is already placed.
void AttackLayer::cutShort (Attack& attack, std::int64_t nextOnset, SpectralFrames& frames) noexcept
{
    const std::int64_t segmentStart = attack.onset - preLength;
    const int cut = static_cast<int> (nextOnset - preLength - segmentStart);
    const int newLength = static_cast<int> (nextOnset - segmentStart);
    const int L = frames.getInputLength();
    const int newest = frames.getInputPosition();
    const std::int64_t reach = frames.getFrameSamples() + frames.getHopSamples();
    const int slot = static_cast<int> (&attack - attacks);
    const int ringSize = 2 * frameSamples;
    int h = wrap (newest - (written - (segmentStart + cut)), L);
    for (int j = cut; j < attack.collected; ++j)
    {
        const float keep = j < newLength ? 1.0f - gateCurve[static_cast<std::size_t> (j - cut)] : 0.0f;
        const bool inHistory = written - (segmentStart + j) <= reach;
        const std::int64_t at = attack.placedAt + j;
        const bool inRing = attack.placedAt >= 0 && at >= outputRead;
        for (int c = 0; c < channels; ++c)
        {
            float& v = kept (slot, c)[j];
            const float back = v * (1.0f - keep);
            v -= back;
            if (inHistory)
                frames.inputHistory (c)[h] += back;
            if (inRing)
                attackRing[static_cast<std::size_t> (c) * static_cast<std::size_t> (ringSize) + static_cast<std::size_t> (wrap (at, ringSize))] -= back;
        }
        if (++h == L)
            h = 0;
    }
    if (written - (segmentStart + cut) <= reach)
        earliestChange = std::min (earliestChange, std::max (segmentStart + cut, written - reach));
    attack.length = newLength;
    attack.collected = std::min (attack.collected, newLength);
    gateOpen = false;
    if (attack.placedAt >= 0)
        release (attack);
}

// Adds kept samples from .. to − 1 of a placed attack to the output.
void AttackLayer::place (Attack& attack, int from, int to) noexcept
{
    const int length = 2 * frameSamples;
    const int slot = static_cast<int> (&attack - attacks);
    for (int c = 0; c < channels; ++c)
    {
        float* ring = attackRing.data() + static_cast<std::size_t> (c) * static_cast<std::size_t> (length);
        const float* segment = kept (slot, c);
        // Samples already read out are skipped; the ring index is counted along.
        const auto first = static_cast<int> (std::clamp<std::int64_t> (outputRead - attack.placedAt, from, std::max (from, to)));
        int position = wrap (attack.placedAt + first, length);
        for (int j = first; j < to; ++j)
        {
            ring[position] += segment[j];
            if (++position == length)
                position = 0;
        }
    }
}

void AttackLayer::release (Attack& attack) noexcept
{
    attack = Attack {};
    --pendingCount;
}

// Where the kept attack is loudest in its first 5 ms (0.5 ms energy sums), from the onset.
int AttackLayer::peakOf (int slot) noexcept
{
    const int window = peakWindow, reach = peakReach;
    float best = -1.0f, sum = 0.0f;
    int peak = 0;
    for (int j = preLength; j < std::min (segmentLength, preLength + reach + window); ++j)
    {
        for (int c = 0; c < channels; ++c)
            sum += kept (slot, c)[j] * kept (slot, c)[j];
        if (j - window >= preLength)
            for (int c = 0; c < channels; ++c)
                sum -= kept (slot, c)[j - window] * kept (slot, c)[j - window];
        if (j - preLength + 1 >= window && sum > best)
        {
            best = sum;
            peak = j - preLength - window / 2;
        }
    }
    // The loudest single sample within that half millisecond, so that a click lands exactly.
    int sharp = peak;
    float loudest = -1.0f;
    for (int j = std::max (0, peak - window / 2); j <= std::min (segmentLength - preLength - 1, peak + window / 2); ++j)
    {
        float v = 0.0f;
        for (int c = 0; c < channels; ++c)
            v += kept (slot, c)[preLength + j] * kept (slot, c)[preLength + j];
        if (v > loudest)
        {
            loudest = v;
            sharp = j;
        }
    }
    return std::max (0, sharp);
}

void AttackLayer::schedule (float outputPerInput) noexcept
{
    if (pendingCount == 0)
        return;
    const std::int64_t centre = written - centreLag;
    for (int s = 0; s < slots; ++s)
    {
        Attack& a = attacks[s];
        // Placed as soon as its peak is known and the frames reach it; the rest of its fade-out
        // follows as it is taken out (see takeOut).
        if (a.onset == noAttack || a.placedAt >= 0 || a.collected < std::min (a.length, preLength + peakReach + peakWindow))
            continue;
        if (a.peak < 0)
            a.peak = peakOf (s);
        if (a.onset + a.peak > centre)
            continue;
        const auto shift = static_cast<std::int64_t> (std::lround (static_cast<double> (a.onset + a.peak - centre) * outputPerInput));
        const std::int64_t offset = std::max<std::int64_t> (0, synthesisOffset + shift - preLength - a.peak);
        a.placedAt = outputRead + offset;
        place (a, 0, a.collected);
        scheduledSamples = std::max (scheduledSamples, offset + a.length);
        if (a.collected >= a.length)
            release (a);
    }
}

void AttackLayer::addOutput (int channel, float* destination, int count) noexcept
{
    if (scheduledSamples == 0)
        return;
    const int length = 2 * frameSamples;
    float* ring = attackRing.data() + static_cast<std::size_t> (channel) * static_cast<std::size_t> (length);
    int position = wrap (outputRead, length);
    for (int i = 0; i < count;)
    {
        const int run = std::min (count - i, length - position);
        for (int j = 0; j < run; ++j)
        {
            destination[i + j] += ring[position + j];
            ring[position + j] = 0.0f;
        }
        i += run;
        position = 0;
    }
}

void AttackLayer::advance (int count) noexcept
{
    outputRead += count;
    scheduledSamples = std::max<std::int64_t> (0, scheduledSamples - count);
}

} // namespace larkpin
