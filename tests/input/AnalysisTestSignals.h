#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace larkpin::test
{

struct Partial
{
    double freq;
    double amplitude;
    double phase = 0.0;
};

// Sum of sines, evaluated in double and stored as float.
inline std::vector<float> sumOfSines (int count, double sampleRate, std::initializer_list<Partial> partials)
{
    std::vector<float> x ((size_t) count);
    for (int i = 0; i < count; ++i)
    {
        double v = 0.0;
        for (const auto& p : partials)
            v += p.amplitude * std::sin (2.0 * M_PI * p.freq * i / sampleRate + p.phase);
        x[(size_t) i] = (float) v;
    }
    return x;
}

// A harmonic tone: partial j has amplitudes[j - 1] at j * f0.
inline std::vector<float> harmonicTone (int count, double sampleRate, double f0, std::initializer_list<double> amplitudes)
{
    std::vector<float> x ((size_t) count);
    for (int i = 0; i < count; ++i)
    {
        double v = 0.0;
        int j = 1;
        for (double a : amplitudes)
        {
            v += a * std::sin (2.0 * M_PI * j * f0 * i / sampleRate + 0.3 * j);
            ++j;
        }
        x[(size_t) i] = (float) v;
    }
    return x;
}

inline void addInto (std::vector<float>& x, const std::vector<float>& y)
{
    for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        x[i] += y[i];
}

// Deterministic uniform noise in [-amplitude, amplitude] (xorshift).
inline std::vector<float> noise (int count, double amplitude, std::uint32_t seed = 12345u)
{
    std::vector<float> x ((size_t) count);
    std::uint32_t state = seed;
    for (auto& v : x)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v = (float) (amplitude * (2.0 * (state / 4294967296.0) - 1.0));
    }
    return x;
}

// Normalised squared-difference function written out in double precision, the test's own
// reference: d[0] = 1, d[tau] = tau D(tau) / sum_{1..tau} D.
inline std::vector<double> referenceDifference (const std::vector<float>& x)
{
    const int W = (int) x.size() / 2;
    std::vector<double> d ((size_t) W, 1.0);
    double S = 0.0;
    for (int tau = 1; tau < W; ++tau)
    {
        double D = 0.0;
        for (int j = 0; j < W; ++j)
        {
            const double diff = (double) x[(size_t) j] - (double) x[(size_t) (j + tau)];
            D += diff * diff;
        }
        S += D;
        d[(size_t) tau] = S > 0.0 ? tau * D / S : 1.0;
    }
    return d;
}

inline double centsBetween (double f, double reference)
{
    return 1200.0 * std::log2 (f / reference);
}

} // namespace larkpin::test
