/*
 * Sample-level glue for the audio device callback: reading one input sample from a chosen channel
 * or a mono average, mixing playback and monitor into an output pair, and a millisecond wall
 * clock. The two audio functions take raw channel pointer arrays and tolerate null channels.
 */
#include "input/DeviceCallback.h"

#include "playback/FiniteSamples.h"

#include <algorithm>
#include <chrono>

namespace larkpin
{

float readInputSample (const float* const* inputs, int numInputs, int sampleIndex, int selector, float gain) noexcept
{
    if (inputs == nullptr || numInputs < 1)
        return 0.0f;

    float x = 0.0f;
    if (selector == -1)
    {
        float sum = 0.0f;
        int present = 0;
        for (int c = 0; c < numInputs; ++c)
        {
            if (inputs[c] != nullptr)
            {
                sum += inputs[c][sampleIndex];
                ++present;
            }
        }
        // Null channels are skipped and left out of the divisor, so two present channels out of
        // three are averaged over two.
        x = present > 0 ? sum / static_cast<float> (present) : 0.0f;
    }
    else
    {
        // The unsigned comparison sends any selector that is negative or at least numInputs to
        // channel 0; selector -2, for instance, becomes a huge unsigned value and fails the test.
        const int c = static_cast<unsigned> (selector) < static_cast<unsigned> (numInputs) ? selector : 0;
        x = inputs[c] != nullptr ? inputs[c][sampleIndex] : 0.0f;
    }

    // Gain first, then the finite check, then the clamp: an infinite product reads as 0, not as
    // full scale.
    x = finiteOrZero (x * gain);
    return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

void mixToOutputs (const float* playbackLeft, const float* playbackRight, const float* monitor,
                   float* const* outputs, int numOutputs, int firstOutput, int start, int count) noexcept
{
    if (outputs == nullptr || numOutputs <= 0)
        return;

    const int leftIndex = static_cast<unsigned> (firstOutput) < static_cast<unsigned> (numOutputs) ? firstOutput : 0;
    float* left = outputs[leftIndex];
    float* right = leftIndex + 1 < numOutputs ? outputs[leftIndex + 1] : nullptr;
    const bool hasRight = leftIndex + 1 < numOutputs;
    constexpr float limit = 0.985f;

    // Nothing that is not a number reaches the device: a NaN or infinity in a source becomes 0
    // (before the clamp, so an infinity never turns into a full-scale sample).
    for (int i = 0; i < count; ++i)
    {
        float L = playbackLeft != nullptr ? playbackLeft[i] : 0.0f;
        float R = playbackRight != nullptr ? playbackRight[i] : 0.0f;
        if (monitor != nullptr)
        {
            // Only added when present: without a monitor the playback passes with its bits.
            L += monitor[i];
            R += monitor[i];
        }
        // Without a right channel the pair is averaged and only the left output is written.
        if (! hasRight)
            L = (L + R) * 0.5f;
        L = finiteOrZero (L);
        R = finiteOrZero (R);
        if (monitor != nullptr)
        {
            L = std::clamp (L, -limit, limit);
            R = std::clamp (R, -limit, limit);
        }
        if (left != nullptr)
            left[start + i] = L;
        if (right != nullptr)
            right[start + i] = R;
    }
}

double wallClockMs() noexcept
{
    using namespace std::chrono;
    // system_clock follows the wall clock, so successive readings can jump if the system time is
    // changed.
    const auto micros = duration_cast<microseconds> (system_clock::now().time_since_epoch()).count();
    return static_cast<double> (micros) / 1000.0;
}

} // namespace larkpin
