#pragma once

// Signals and reference computations shared by the tone tests. Everything here is
// evaluated independently of the engine's code, in double precision.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace larkpin::test
{

inline constexpr double pi = 3.14159265358979323846;

inline std::vector<float> sine (int length, double frequency, double sampleRate, float amplitude)
{
    std::vector<float> x ((size_t) length);
    for (int n = 0; n < length; ++n)
        x[(size_t) n] = amplitude * (float) std::sin (2.0 * pi * frequency * n / sampleRate);
    return x;
}

inline std::vector<float> noise (int length, float amplitude, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> uniform (-amplitude, amplitude);
    std::vector<float> x ((size_t) length);
    for (auto& s : x)
        s = uniform (generator);
    return x;
}

// Discrete-time Fourier transform of h at one frequency.
inline std::complex<double> dtft (const float* h, int length, double frequency, double sampleRate)
{
    std::complex<double> sum = 0.0;
    const double w = -2.0 * pi * frequency / sampleRate;
    for (int n = 0; n < length; ++n)
        sum += (double) h[n] * std::polar (1.0, w * n);
    return sum;
}

inline double toDb (double magnitude)
{
    return 20.0 * std::log10 (magnitude);
}

// Second-order Butterworth high-pass by the bilinear transform with pre-warping,
// run in double precision.
class ReferenceHighPass
{
public:
    ReferenceHighPass (double sampleRate, double cornerHz)
    {
        const double K = std::tan (pi * cornerHz / sampleRate);
        const double norm = 1.0 / (1.0 + std::sqrt (2.0) * K + K * K);
        b0 = norm;
        b1 = -2.0 * norm;
        b2 = norm;
        a1 = 2.0 * (K * K - 1.0) * norm;
        a2 = (1.0 - std::sqrt (2.0) * K + K * K) * norm;
    }

    double operator() (double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1; x1 = x;
        y2 = y1; y1 = y;
        return y;
    }

private:
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// Runs samples through process in blocks of blockSize, the way the device callback does.
template <typename Processor>
void processInBlocks (Processor& processor, std::vector<float>& samples, int blockSize)
{
    for (size_t start = 0; start < samples.size(); start += (size_t) blockSize)
    {
        const int length = (int) std::min ((size_t) blockSize, samples.size() - start);
        float* channels[] = { samples.data() + start };
        juce::AudioBuffer<float> block (channels, 1, length);
        processor.process (block);
    }
}

} // namespace larkpin::test
