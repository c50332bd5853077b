#pragma once

#include <cstdint>
#include <cstring>

namespace larkpin
{

// Tests for NaN and infinity on the bit patterns (exponent all ones): integer operations keep
// the loops branch-free and vectorisable, where float compares with NaN count as trapping.
namespace finite_detail
{
constexpr std::uint32_t exponentMask = 0x7f800000u;

inline std::uint32_t bitsOf (float x) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return bits;
}
} // namespace finite_detail

inline bool isFiniteSample (float x) noexcept
{
    return (finite_detail::bitsOf (x) & finite_detail::exponentMask) != finite_detail::exponentMask;
}

// x when it is a finite number, otherwise 0.
inline float finiteOrZero (float x) noexcept
{
    const std::uint32_t bits = finite_detail::bitsOf (x);
    const std::uint32_t keep = 0u - static_cast<std::uint32_t> ((bits & finite_detail::exponentMask) != finite_detail::exponentMask);
    const std::uint32_t result = bits & keep;
    float y;
    std::memcpy (&y, &result, sizeof y);
    return y;
}

// True when all count samples are finite numbers.
inline bool allFinite (const float* samples, int count) noexcept
{
    std::uint32_t nonFinite = 0;
    for (int i = 0; i < count; ++i)
        nonFinite |= static_cast<std::uint32_t> ((finite_detail::bitsOf (samples[i]) & finite_detail::exponentMask)
                                                 == finite_detail::exponentMask);
    return nonFinite == 0;
}

// Replaces every NaN and infinity among count samples by 0; finite samples keep their bits.
inline void zeroNonFinite (float* samples, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        samples[i] = finiteOrZero (samples[i]);
}

} // namespace larkpin
