#pragma once

#include <atomic>

namespace larkpin
{

// A short fade around a reopening of the running device, for drivers that cannot add or drop
// inputs without one: the outputs fade to silence before the device stops, and fade in again
// from silence once it runs, so the reopen is a gap rather than two clicks.
//
// fadeOut and release run on the message thread; deviceStarting on whatever thread starts the
// device; apply on the audio thread, where it costs one atomic load while nothing fades.
class ReopenFade
{
public:
    static constexpr double fadeSeconds = 0.005;

    // Asks the callback to fade out and waits until it is silent (at most maxWaitMs; a device
    // that does not call back is silent already).
    void fadeOut (int maxWaitMs = 100);

    // The device (re)started: fade in if a fade-out was asked for.
    void deviceStarting (double sampleRate) noexcept;

    // After the reopen: a device that was not restarted (nothing changed, or it failed) fades
    // back in all the same.
    void release() noexcept;

    // Scales the block's outputs by the fade.
    void apply (float* const* outputs, int numOutputs, int numSamples) noexcept;

    bool isSilent() const noexcept { return state.load() == silent; }

private:
    enum : int { passing = 0, fadingOut = 1, silent = 2 };

    std::atomic<int> state { passing };
    std::atomic<int> length { 240 };   // samples of a fade at the device's rate
    int position = 1 << 30;            // audio thread only: the gain is position / length
};

} // namespace larkpin
