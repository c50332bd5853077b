#pragma once

#include <cmath>
#include <vector>

namespace larkpin::test
{
// Share of `expected` times with an estimate within 70 ms (the field's beat tolerance).
inline double shareFound (const std::vector<double>& expected, const std::vector<double>& estimated)
{
    int found = 0;
    for (double e : expected)
        for (double t : estimated)
            if (std::abs (t - e) <= 0.07)
            {
                ++found;
                break;
            }
    return expected.empty() ? 0.0 : (double) found / (double) expected.size();
}
} // namespace larkpin::test
