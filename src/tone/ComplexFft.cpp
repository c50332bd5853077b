/*
 * An iterative radix-2 FFT. The constructor precomputes the bit-reversal permutation and the n/2
 * forward twiddles. Both directions share transform, which permutes the data and then runs log2(n)
 * butterfly passes; the inverse conjugates each twiddle and scales by 1/n afterwards.
 */
#include "tone/ComplexFft.h"

#include <cmath>
#include <utility>

namespace larkpin
{

ComplexFft::ComplexFft (int order)
    : n (1 << order), bitReversed ((size_t) n), twiddles ((size_t) n / 2)
{
    for (int i = 0; i < n; ++i)
    {
        int r = 0;
        // Reverses the low `order` bits, e.g. with order 3, 1 (001) maps to 4 (100) and 6 (110) to
        // 3 (011).
        for (int b = 0; b < order; ++b)
            r |= ((i >> b) & 1) << (order - 1 - b);
        bitReversed[(size_t) i] = r;
    }

    const double pi = 3.14159265358979323846;
    for (int k = 0; k < n / 2; ++k)
        twiddles[(size_t) k] = std::polar (1.0, -2.0 * pi * k / n);
}

void ComplexFft::forward (std::complex<double>* data) const
{
    transform (data, false);
}

void ComplexFft::inverse (std::complex<double>* data) const
{
    transform (data, true);
    const double scale = 1.0 / n;
    for (int i = 0; i < n; ++i)
        data[i] *= scale;
}

void ComplexFft::transform (std::complex<double>* data, bool inverseDirection) const
{
    for (int i = 0; i < n; ++i)
        if (i < bitReversed[(size_t) i])
            std::swap (data[i], data[bitReversed[(size_t) i]]);

    for (int length = 2; length <= n; length <<= 1)
    {
        const int half = length / 2;
        const int stride = n / length;

        for (int start = 0; start < n; start += length)
        {
            for (int j = 0; j < half; ++j)
            {
                // A stage of length L needs exp(-2πij/L), which is entry j·n/L of the size-n
                // table.
                auto w = twiddles[(size_t) (j * stride)];
                if (inverseDirection)
                    w = std::conj (w);

                const auto a = data[start + j];
                const auto b = data[start + j + half] * w;
                data[start + j] = a + b;
                data[start + j + half] = a - b;
            }
        }
    }
}

} // namespace larkpin
