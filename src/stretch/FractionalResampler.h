#pragma once

#include <vector>

namespace larkpin
{

// Band-limited resampling by an arbitrary ratio, streaming: `ratio` input samples are read per
// output sample, so a ratio above 1 raises the pitch by that factor and one below lowers it.
//
// Output sample j is y(x_j) = Σ_i x[i] · h(i − x_j) with x_j advancing by the ratio, where
// h(d) = c · sinc(c · d) · w(d / Z) is a windowed sinc of 2·Z taps (Kaiser window) whose cutoff
// c (a fraction of the input's Nyquist frequency) lies below the lower of the two Nyquist
// frequencies. h is tabulated at P phases per tap and interpolated linearly between them.
// The delay is Z input samples. Only prepare allocates.
class FractionalResampler
{
public:
    static constexpr int halfTaps = 32;  // Z
    static constexpr int phases = 256;   // P

    // Room for up to maximumOutput output samples per produce at ratios up to maximumRatio.
    void prepare (int channels, int maximumOutput, double maximumRatio);
    // Recomputes the kernel for a new ratio (no allocation); the stream carries on.
    void setRatio (double ratio) noexcept;
    double getRatio() const noexcept { return ratio; }
    // Back to a history of silence.
    void reset() noexcept;

    // Input samples to append before `outputs` samples can be produced.
    int inputNeeded (int outputs) const noexcept;
    // Where the next input samples go, per channel, for at most inputCapacity() of them.
    float* inputSpace (int channel) noexcept;
    int inputCapacity() const noexcept { return capacity - filled; }
    void appended (int count) noexcept;

    // Writes `count` samples per channel (inputNeeded (count) must have been appended).
    void produce (float* const* outputs, int count) noexcept;

    int latencyInputSamples() const noexcept { return halfTaps; }

private:
    static constexpr int taps = 2 * halfTaps;

    int channels = 0, capacity = 0, filled = 0;
    double position = 0.0;  // buffer index of the next output's centre
    double ratio = 1.0;
    std::vector<float> buffer;        // channels × capacity
    std::vector<float> window;        // (P + 1) × taps: w at d = k − Z + 1 − p / P
    std::vector<float> kernel;        // (P + 1) × taps: h at the same points
    std::vector<float> coefficients;  // taps: this output's interpolated kernel
};

} // namespace larkpin
