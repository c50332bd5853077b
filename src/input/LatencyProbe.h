#pragma once

#include <atomic>
#include <vector>

namespace larkpin
{

// The device callback's part of a round-trip measurement. The message thread arms it with a
// test signal; the callback then fades the output pair out, plays the signal on it while it
// records the selected input from the same sample on, and fades the pair back in. Buffers
// belong to the message thread while the probe is idle and to the callback from arm() until
// finished() reports true.
class LatencyProbe
{
public:
    // Message thread. False while a measurement is still under way (armed, or not yet faded
    // back in).
    bool arm (std::vector<float> signal, int recordSamples, int fadeSamples);

    // Message thread: the callback is done and the recording is complete.
    bool finished() const noexcept { return state.load (std::memory_order_acquire) == done; }
    const std::vector<float>& recording() const noexcept { return recorded; }
    // Message thread: ends a measurement that takes too long; the callback fades back in.
    void abandon() noexcept { abandonRequested.store (true, std::memory_order_release); }

    // Device callback, after playback and monitor were mixed into the output pair (right may be
    // null). Records the input channel `selector` picks (as the capture reads it, without gain).
    // No allocation, no lock.
    void process (const float* const* inputs, int numInputs, int selector, float* left, float* right, int numSamples) noexcept;

    bool isRunning() const noexcept
    {
        const int s = state.load (std::memory_order_acquire);
        return s == armed || s == running;
    }

private:
    enum : int { idle, armed, running, done };

    std::atomic<int> state { idle };
    std::atomic<bool> abandonRequested { false };

    std::vector<float> signal;
    std::vector<float> recorded;
    int fade = 1;
    int position = 0;      // samples since the fade-out began
    int recordEnd = 0;     // position at which recording ends and the fade-in begins
};

} // namespace larkpin
