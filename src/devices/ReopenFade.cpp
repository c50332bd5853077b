#include "devices/ReopenFade.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace larkpin
{

void ReopenFade::fadeOut (int maxWaitMs)
{
    int expected = passing;
    state.compare_exchange_strong (expected, fadingOut);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (maxWaitMs);
    while (state.load() != silent && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

void ReopenFade::deviceStarting (double sampleRate) noexcept
{
    if (sampleRate > 0.0)
        length.store (std::max (1, static_cast<int> (std::lround (fadeSeconds * sampleRate))));
    release();
}

void ReopenFade::release() noexcept
{
    state.store (passing);
}

void ReopenFade::apply (float* const* outputs, int numOutputs, int numSamples) noexcept
{
    const int now = state.load();
    const int full = length.load();
    if (now == passing && position >= full)
        return;

    // The fade moves on from where it was, so a fade-in after a fade-out that was cut short
    // has no step either. Counted in samples, so both ends are exact.
    const int direction = now == passing ? 1 : -1;
    position = std::clamp (position, 0, full);
    for (int i = 0; i < numSamples; ++i)
    {
        position = std::clamp (position + direction, 0, full);
        const float gain = static_cast<float> (position) / static_cast<float> (full);
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                outputs[c][i] *= gain;
    }

    if (now == fadingOut && position == 0)
    {
        int expected = fadingOut;
        state.compare_exchange_strong (expected, silent);
    }
}

} // namespace larkpin
