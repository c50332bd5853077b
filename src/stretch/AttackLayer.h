#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace larkpin
{

class SpectralFrames;

// The crisp mode's attacks. The input's upper band (the input minus a two-pole low-pass) is
// watched for sudden rises of its energy; around each one a short gate (a 1 ms fade-in before
// the onset, 15 ms held, then 30 % of it handed back within 5 ms and 70 % over 60 ms) takes the
// gated upper band out of the vocoder's input history, so that no analysis frame smears it, and
// keeps it. When the vocoder's frames reach the onset, the kept attack is added to the output
// unstretched, with its onset at the onset's stretched time. The fade-out's shape matters: the
// vocoder brings the band back at the stretched time of the fade, later than the kept attack
// fades, and the dip between the two is heard as a second attack. A short fade-out makes that
// dip deep; the share handed back at once keeps the vocoder's band there all through a long
// one, so that the dip stays shallow (see gate). A new onset late in that fade-out ends the attack there
// and begins its own, so that a hit just after a softer stroke is kept whole. Without onsets
// nothing changes; the vocoder then sees exactly its input.
//
// The layer follows SpectralFrames' rings: write after every SpectralFrames::writeInput with the
// same samples, schedule once per frame, and add the output before every advance. Only
// setLayout allocates.
class AttackLayer
{
public:
    void setLayout (int channels, int frameSamples, int analysisOffset, int synthesisOffset);
    void reset() noexcept;

    // Watch for onsets (crisp mode) or only finish the attacks already taken out.
    void setDetecting (bool on) noexcept;
    bool isIdle() const noexcept { return ! detecting && ! gateOpen && pendingCount == 0 && scheduledSamples == 0; }

    // Samples from .. to − 1 of every channel have just been written to frames' input history.
    void write (const float* const* inputs, int from, int to, SpectralFrames& frames) noexcept;

    // A frame is about to be synthesised at the next output sample: its analysis is centred
    // frameSamples − analysisOffset samples before the newest input, and outputPerInput is its
    // stretch (output hop over input interval). Attacks whose onset the frame has reached are
    // placed synthesisOffset + (onset − centre) × outputPerInput samples after that output sample.
    void schedule (float outputPerInput) noexcept;

    // Adds the next count output samples to destination and clears them.
    void addOutput (int channel, float* destination, int count) noexcept;
    void advance (int count) noexcept;

    // The earliest input sample (counted from reset, as write counts them) whose place in the
    // history an attack has been taken out of since the last call; the largest int64 if none.
    std::int64_t takeEarliestChange() noexcept
    {
        const std::int64_t earliest = earliestChange;
        earliestChange = std::numeric_limits<std::int64_t>::max();
        return earliest;
    }

private:
    struct Attack
    {
        std::int64_t onset = std::numeric_limits<std::int64_t>::min();  // input sample index; min: free
        int length = 0;     // segmentLength, or less where the next attack cut it short
        int collected = 0;  // gated samples kept so far, of length
        int peak = -1;      // the loudest point, in samples after the onset, once known
        // The output sample (counted as outputRead) where the segment starts once placed; the
        // rest of its fade-out is added there as it comes in.
        std::int64_t placedAt = -1;
    };

    float gate (std::int64_t offsetFromOnset) const noexcept;
    template <int C> void filter (const float* const* inputs, int from, int count, int slot) noexcept;
    void filterAnyChannels (const float* const* inputs, int from, int count, int slot) noexcept;
    int peakOf (int slot) noexcept;
    void endOfBlock (std::int64_t next, SpectralFrames& frames) noexcept;
    void takeOut (Attack& attack, std::int64_t first, std::int64_t end, SpectralFrames& frames) noexcept;
    void cutShort (Attack& attack, std::int64_t nextOnset, SpectralFrames& frames) noexcept;
    void place (Attack& attack, int from, int to) noexcept;
    void release (Attack& attack) noexcept;
    float* band (int channel) noexcept { return bandRing.data() + static_cast<std::size_t> (channel) * static_cast<std::size_t> (ringLength); }
    float* kept (int slot, int channel) noexcept
    {
        return keptSamples.data() + (static_cast<std::size_t> (slot) * static_cast<std::size_t> (channels) + static_cast<std::size_t> (channel))
                                        * static_cast<std::size_t> (segmentLength);
    }

    static constexpr int slots = 8, historyBlocks = 8;

    int channels = 0, frameSamples = 0, centreLag = 0, synthesisOffset = 0;
    int ringLength = 0, blockLength = 0, preLength = 0, holdLength = 0, fallLength = 0, handBackLength = 0, segmentLength = 0;
    int peakReach = 0, peakWindow = 0;  // where peakOf looks: the kept samples an attack needs before it is placed
    std::vector<float> lowState;  // two per channel
    std::vector<float> highState;  // the detection band's high-pass, two per channel
    float lowB0 = 0, lowB1 = 0, lowB2 = 0, lowA1 = 0, lowA2 = 0, highB0 = 0, highB1 = 0, highB2 = 0, highA1 = 0, highA2 = 0;
    std::vector<float> bandRing;  // upper band, ringLength per channel, indexed by input sample mod ringLength
    std::vector<float> keptSamples;
    std::vector<float> gateCurve;  // gate (j − preLength) for j < segmentLength
    // Two frames per channel, indexed by output sample (outputRead counts them): an attack is
    // placed up to a frame ahead and reaches most of a frame further.
    std::vector<float> attackRing;
    std::int64_t outputRead = 0;
    Attack attacks[slots];
    int pendingCount = 0;
    std::int64_t scheduledSamples = 0;  // output samples until the last placed attack has been added

    bool detecting = false, gateOpen = false;
    int openSlot = -1;
    int retriggerAfter = 0;  // samples after an onset from which the next one may begin
    std::int64_t written = 0;      // input samples seen
    std::int64_t earliestChange = std::numeric_limits<std::int64_t>::max();
    float blockEnergy = 0.0f, wholeEnergy = 0.0f, slowPeak = 0.0f;
    float history[historyBlocks] = {};
    int historyCount = 0, blockFill = 0;
};

} // namespace larkpin
