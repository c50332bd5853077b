#pragma once

#include <cmath>

namespace larkpin
{

// Clamps to [-1, 1], passes |x| <= 0.72 unchanged and bends above it along a cubic
// Hermite knee that leaves 0.72 with slope 1 and reaches 0.985 with slope 0 at |x| = 1.
inline float softClip (float x) noexcept
{
    constexpr float knee = 0.72f;
    constexpr float span = 1.0f - knee;                 // 0.27999997f
    constexpr float ceilingRatio = (0.985f - knee) / span; // 0.9464286f

    x = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    const float a = std::abs (x);
    if (a <= knee)
        return x;

    const float t = (a - knee) / span;
    const float t2 = t * t;
    const float t3 = t2 * t;
    const float y = knee + span * (ceilingRatio * (3.0f * t2 - 2.0f * t3) + (t3 - 2.0f * t2 + t));
    return std::copysign (y, x);
}

} // namespace larkpin
