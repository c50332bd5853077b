/*
 * Runs the callback side of a latency measurement as a state machine over a sample position. It
 * fades the output pair out over fade samples, adds the test signal while recording the input,
 * then fades the pair back in. The state atomic hands the buffers between the two threads.
 */
#include "input/LatencyProbe.h"

#include "input/DeviceCallback.h"

#include <algorithm>

namespace larkpin
{

bool LatencyProbe::arm (std::vector<float> testSignal, int recordSamples, int fadeSamples)
{
    if (isRunning())
        return false;

    signal = std::move (testSignal);
    recorded.assign ((size_t) std::max (0, recordSamples), 0.0f);
    // fade is at least 1, so the gain ramps never divide by zero.
    fade = std::max (1, fadeSamples);
    position = 0;
    recordEnd = fade + recordSamples;
    abandonRequested.store (false, std::memory_order_relaxed);
    state.store (armed, std::memory_order_release);
    return true;
}

void LatencyProbe::process (const float* const* inputs, int numInputs, int selector, float* left, float* right, int numSamples) noexcept
{
    int s = state.load (std::memory_order_acquire);
    if (s == armed)
        state.store (s = running, std::memory_order_relaxed);
    if (s != running)
        return;

    // Given up: on to the fade-in, entered at the gain the pair has now.
    if (abandonRequested.load (std::memory_order_acquire) && position < recordEnd)
        position = recordEnd + std::max (0, fade - position);

    const int signalLength = (int) signal.size();
    const int end = recordEnd + fade;

    for (int i = 0; i < numSamples && position < end; ++i, ++position)
    {
        float gain = 0.0f, test = 0.0f;
        if (position < fade)
        {
            gain = 1.0f - (float) (position + 1) / (float) fade;
        }
        else if (position < recordEnd)
        {
            const int n = position - fade;
            test = n < signalLength ? signal[(size_t) n] : 0.0f;
            // Indexed with i because inputs hold only the current block.
            recorded[(size_t) n] = readInputSample (inputs, numInputs, i, selector, 1.0f);
        }
        else
        {
            gain = (float) (position - recordEnd + 1) / (float) fade;
        }

        if (left != nullptr)
            left[i] = left[i] * gain + test;
        if (right != nullptr)
            right[i] = right[i] * gain + test;
    }

    if (position >= end)
        state.store (abandonRequested.load (std::memory_order_acquire) ? idle : done, std::memory_order_release);
}

} // namespace larkpin
