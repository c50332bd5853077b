#pragma once

#include <complex>
#include <vector>

namespace larkpin
{

// In-place radix-2 complex FFT in double precision, used only off the audio thread
// (cabinet synthesis). Forward is unscaled, inverse is scaled by 1 / size.
class ComplexFft
{
public:
    explicit ComplexFft (int order);

    int size() const { return n; }

    void forward (std::complex<double>* data) const;
    void inverse (std::complex<double>* data) const;

private:
    void transform (std::complex<double>* data, bool inverseDirection) const;

    int n;
    std::vector<int> bitReversed;
    std::vector<std::complex<double>> twiddles; // exp(-2πik/n), k < n/2
};

} // namespace larkpin
