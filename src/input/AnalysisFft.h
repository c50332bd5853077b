#pragma once

#include <complex>
#include <mutex>

namespace larkpin
{

// FFTW's planner is not thread-safe: every plan in the process is created and destroyed
// while holding this mutex. Executing a plan needs no lock.
std::mutex& fftwPlannerMutex();

// Real FFT of one power-of-two size for the analysis worker, with its own aligned arrays,
// in single (float) or double precision.
// forward(): timeData() (size values) -> spectrum() (size/2 + 1 bins, unscaled).
// inverse(): spectrum() -> timeData(), unscaled (a round trip multiplies by size); it
// overwrites spectrum().
template <typename Sample>
class AnalysisFft
{
public:
    explicit AnalysisFft (int size);
    ~AnalysisFft();

    AnalysisFft (const AnalysisFft&) = delete;
    AnalysisFft& operator= (const AnalysisFft&) = delete;

    int size() const noexcept { return n; }
    int numBins() const noexcept { return n / 2 + 1; }

    Sample* timeData() noexcept { return time; }
    std::complex<Sample>* spectrum() noexcept { return bins; }

    void forward() noexcept;
    void inverse() noexcept;

private:
    int n;
    Sample* time = nullptr;
    std::complex<Sample>* bins = nullptr;
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};

extern template class AnalysisFft<float>;
extern template class AnalysisFft<double>;

// Smallest power of two that is >= value (1 for value <= 1, at most 2^30).
int nextPowerOfTwo (int value);

} // namespace larkpin
