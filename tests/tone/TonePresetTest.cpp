/*
 * Checks the tone presets' pure helpers against fixed tables: name-to-preset lookup, the
 * level-to-gain curve of the monitor, and the soft clipper. The clipper is also compared with a
 * double-precision reference knee and probed for slope and monotonicity.
 */
#include "tone/SoftClip.h"
#include "tone/TonePreset.h"

#include <gtest/gtest.h>

#include <cmath>

namespace larkpin
{
namespace
{

// Only the six exact, lower-case, hyphenated names map to presets. Any change of case, separator
// or surrounding space falls through to 0.
TEST (PresetFromName, MatchesTheExactNamesOnly)
{
    const struct { const char* name; int id; } cases[] = {
        { "direct", 1 },
        { "guitar-clean", 2 },
        { "guitar-crunch", 3 },
        { "guitar-lead", 4 },
        { "bass-clean", 5 },
        { "bass-drive", 6 },
        // Everything else silences the monitor.
        { "off", 0 },
        { "", 0 },
        { "Guitar-Clean", 0 },
        { "DIRECT", 0 },
        { "guitar_clean", 0 },
        { "bass-drive ", 0 },
        { " direct", 0 },
        { "guitar-open", 0 }, // a cabinet name, not a preset
    };

    for (const auto& c : cases)
        EXPECT_EQ (presetFromName (c.name), c.id) << '"' << c.name << '"';
}

TEST (MonitorGainFromLevel, IsQuadraticInTheClampedLevel)
{
    // The level is clamped to 0..100 and the gain is 0.8 * (level / 100)^2. For example, 35 gives
    // 0.8 * 0.1225 = 0.098 and 50 gives 0.2. Both 250 and -5 clamp to the ends, giving 0.8 and 0,
    // and so does 100.
    const struct { double level; float gain; } cases[] = {
        { -5.0, 0.0f },
        { 0.0, 0.0f },
        { 35.0, 0.098f },
        { 50.0, 0.2f },
        { 100.0, 0.8f },
        { 250.0, 0.8f },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (monitorGainFromLevel (c.level), c.gain) << "level " << c.level;

    // Evaluated in double and rounded once.
    EXPECT_EQ (monitorGainFromLevel (35.0), (float) (0.8 * 0.35 * 0.35));
}

// The knee, evaluated independently in double precision.
double referenceSoftClip (double x)
{
    // Clamping first sends huge and infinite inputs to full scale, so they all come out at ±0.985.
    x = std::clamp (x, -1.0, 1.0);
    const double a = std::abs (x);
    if (a <= 0.72)
        return x;
    // t runs from 0 to 1 as |x| goes from the knee at 0.72 to full scale.
    const double t = (a - 0.72) / 0.28;
    // This is a cubic Hermite segment: the 3t²-2t³ term carries the end value and the t³-2t²+t
    // term gives slope 1 at the knee. No end-tangent term means slope 0 at t = 1. At t = 1 this is
    // 0.72 + 0.265 = 0.985.
    const double y = 0.72 + 0.28 * ((0.265 / 0.28) * (3 * t * t - 2 * t * t * t) + (t * t * t - 2 * t * t + t));
    // copysign makes the curve odd, so negative inputs mirror the positive ones.
    return std::copysign (y, x);
}

TEST (SoftClip, PassesBelowTheKneeAndSaturatesAt0985)
{
    const struct { float x; float expected; } cases[] = {
        { 0.0f, 0.0f },
        { 0.5f, 0.5f },
        { -0.5f, -0.5f },
        { 0.72f, 0.72f },
        { -0.72f, -0.72f },
        { 1.0f, 0.985f },
        { -1.0f, -0.985f },
        { 1.5f, 0.985f },
        { -40.0f, -0.985f },
        { std::numeric_limits<float>::infinity(), 0.985f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (softClip (c.x), c.expected, 1e-6f) << "x = " << c.x;

    // Stepping in float by 0.01 crosses the clamp on both sides and the knee. The 2e-6 margin
    // allows for the float implementation against the double reference.
    for (float x = -1.2f; x <= 1.2f; x += 0.01f)
        EXPECT_NEAR (softClip (x), referenceSoftClip (x), 2e-6) << "x = " << x;
}

TEST (SoftClip, KneeIsSmoothAndMonotonic)
{
    // Slope 1 entering the knee, slope 0 at full scale.
    const float h = 1e-3f;
    // Forward difference just past the knee. The Hermite start tangent makes it about 1.
    EXPECT_NEAR ((softClip (0.72f + h) - softClip (0.72f)) / h, 1.0f, 0.01f);
    // Backward difference ending at full scale. The missing end tangent makes it about 0.
    EXPECT_NEAR ((softClip (1.0f) - softClip (1.0f - h)) / h, 0.0f, 0.01f);

    float previous = softClip (0.0f);
    // Steps of 0.001 from 0 up to 1 must never decrease, which covers the whole knee.
    for (float x = 0.001f; x <= 1.0f; x += 0.001f)
    {
        const float y = softClip (x);
        EXPECT_GE (y, previous) << "x = " << x;
        previous = y;
    }
}

} // namespace
} // namespace larkpin
