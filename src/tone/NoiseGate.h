#pragma once

namespace larkpin
{

// A noise gate for the monitored instrument. The key is the mean square of the signal itself
// (2 ms time constant); at or above the threshold the gain rises to 1 within 0.5 ms, and once
// the key has stayed below it for 50 ms the gain falls linearly to 0 over 80 ms. At the lowest
// threshold, -96 dBFS, the gate never closes and passes every sample unchanged.
class NoiseGate
{
public:
    static constexpr float lowestThresholdDb = -96.0f;
    static constexpr float highestThresholdDb = 0.0f;
    static constexpr double keyTimeConstantSeconds = 0.002;
    static constexpr double openSeconds = 0.0005;
    static constexpr double holdSeconds = 0.05;
    static constexpr double closeSeconds = 0.08;

    // Sizes the timings for the rate and opens the gate. Allocates nothing.
    void prepare (double sampleRate) noexcept;

    // Clamped to [-96, 0] dBFS (not-a-number counts as -96); takes effect at the next sample.
    void setThresholdDb (float thresholdDb) noexcept;
    float getThresholdDb() const noexcept { return thresholdDb; }

    // In place. Allocates nothing, takes no lock.
    void process (float* samples, int numSamples) noexcept;

    // Open, with the key and the hold cleared.
    void reset() noexcept;

    float currentGain() const noexcept { return gain; }

private:
    float thresholdDb = lowestThresholdDb;
    float thresholdPower = 0.0f;
    bool neverCloses = true;

    float keyCoefficient = 1.0f;
    float openStep = 1.0f;
    float closeStep = 1.0f;
    int holdSamples = 0;

    float keyPower = 0.0f;
    float gain = 1.0f;
    int holdLeft = 0;
};

} // namespace larkpin
