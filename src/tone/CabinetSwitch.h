#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace larkpin
{

class AmpModel;

// Chooses between the amplifier's own synthesised cabinet and the user's response for the
// audio thread. A new choice is built on the message thread (its convolution loaded and
// prepared there), handed over through a one-slot mailbox, and crossfaded in over 20 ms on
// the audio thread, which takes no lock and allocates nothing; the one it replaces comes back
// through a small queue and is freed on the message thread.
//
// A convolution that started empty would bring in each tap of its response only once the
// signal reaches it, a step in the middle of a held note. So the audio thread keeps the last
// seconds of the cabinet's input in a ring: the message thread runs a new response over that
// history before posting it, and the audio thread catches it up on the few blocks since
// (the synthesised cabinet, 2048 samples long, is caught up from the ring on the audio thread).
class CabinetSwitch
{
public:
    static constexpr double crossfadeSeconds = 0.02;
    // Ring of the cabinet's input: more than the longest response (1 s) plus slack.
    static constexpr double historySeconds = 2.0;
    // Most history the audio thread replays in one block to catch a new response up.
    static constexpr int catchUpLimit = 16384;

    CabinetSwitch();
    ~CabinetSwitch();

    // From ToneChain::prepare, while no block runs: sizes the crossfade and installs the
    // response (empty: the synthesised cabinets) at once, dropping anything pending.
    void prepare (double sampleRate, int blockSize, const std::vector<float>& response);

    // Message thread: builds the response (empty: the synthesised cabinets) for the prepared
    // rate and block size and posts it; frees whatever the audio thread has let go of.
    void post (const std::vector<float>& response);

    // Audio thread: convolves numSamples (at most the prepared block size) in place with the
    // response in use, or with the model's own cabinet.
    void process (float* samples, int numSamples, AmpModel& model) noexcept;

    // Audio thread: clears the user convolution's state (the model clears its own).
    void reset() noexcept;

    CabinetSwitch (const CabinetSwitch&) = delete;
    CabinetSwitch& operator= (const CabinetSwitch&) = delete;

private:
    // A user response ready to run, or (without a convolution) the synthesised cabinet.
    struct Choice
    {
        std::unique_ptr<juce::dsp::Convolution> convolution;
        std::uint64_t fedUpTo = 0;   // history samples it has seen, counted as historyWritten
    };

    std::unique_ptr<Choice> build (const std::vector<float>& response) const;
    void convolve (Choice* choice, float* samples, int numSamples, AmpModel& model) noexcept;
    // Runs the history from `from` up to `to` through `feed` in blocks, output discarded.
    template <typename Feed>
    void replayHistory (std::uint64_t from, std::uint64_t to, Feed&& feed) noexcept;
    void catchUp (Choice* choice, AmpModel& model) noexcept;
    void remember (const float* samples, int numSamples) noexcept;
    void retire (Choice* choice) noexcept;
    void freeRetired();

    double sampleRate = 48000.0;
    int maxBlockSize = 1;

    // Message thread -> audio thread.
    std::atomic<Choice*> mailbox { nullptr };

    // Audio thread only (and prepare).
    Choice* current = nullptr;     // null: the synthesised cabinet
    Choice* outgoing = nullptr;    // fading out
    Choice* waitingToRetire = nullptr;
    bool fading = false;
    int fadePosition = 0, fadeLength = 1;
    juce::AudioBuffer<float> scratch, replay;

    // The cabinet's input as it went by: written only by the audio thread, read by the message
    // thread up to historyWritten. Samples before historyStart belong to an earlier preset.
    std::vector<float> history;
    std::atomic<std::uint64_t> historyWritten { 0 };
    std::atomic<std::uint64_t> historyStart { 0 };

    // Audio thread -> message thread.
    static constexpr int retiredCapacity = 8;
    juce::AbstractFifo retiredFifo { retiredCapacity };
    std::array<Choice*, retiredCapacity> retired {};
};

} // namespace larkpin
