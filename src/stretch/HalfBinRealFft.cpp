#include "stretch/HalfBinRealFft.h"

#include <cassert>
#include <cmath>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846264338327950288;
}

int chooseFftSize (int wantedSize) noexcept
{
    int p = 1;
    while (p < wantedSize && p < 16)
        p *= 2;
    while (8 * p < wantedSize)
        p *= 2;
    int q = (wantedSize + p - 1) / p;
    if (q == 7)
        q = 8;
    return q * p;
}

void HalfBinRealFft::setSize (int N)
{
    assert (N >= 4 && N % 4 == 0);
    size = N;
    half = N / 2;
    fft.setSize (half);

    const auto M = static_cast<std::size_t> (half);
    preRe.resize (M);
    preIm.resize (M);
    for (int i = 0; i < half; ++i)
    {
        // Angles in double, rounded to single precision before the single-precision cos / sin.
        const auto angle = static_cast<float> (-2.0 * pi * i / N);
        preRe[static_cast<std::size_t> (i)] = std::cos (angle);
        preIm[static_cast<std::size_t> (i)] = std::sin (angle);
    }
    const auto postCount = static_cast<std::size_t> (N / 4 + 1);
    postRe.resize (postCount);
    postIm.resize (postCount);
    for (std::size_t i = 0; i < postCount; ++i)
    {
        const auto angle = static_cast<float> (-2.0 * pi * (static_cast<double> (i) + 0.5) / N - pi / 2.0);
        postRe[i] = std::cos (angle);
        postIm[i] = std::sin (angle);
    }
    packedRe.assign (M, 0.0f);
    packedIm.assign (M, 0.0f);
    transformedRe.assign (M, 0.0f);
    transformedIm.assign (M, 0.0f);
}

void HalfBinRealFft::forward (const float* __restrict x, float* __restrict spectrum) noexcept
{
    const int M = half;
    float* __restrict zr = packedRe.data();
    float* __restrict zi = packedIm.data();
    const float* __restrict tr = preRe.data();
    const float* __restrict ti = preIm.data();

    // z[i] = (x[2i] + i·x[2i+1])·t[i]
#pragma GCC ivdep
    for (int i = 0; i < M; ++i)
    {
        const float a = x[2 * i], b = x[2 * i + 1];
        zr[i] = a * tr[i] - b * ti[i];
        zi[i] = a * ti[i] + b * tr[i];
    }

    fft.forward (zr, zi, transformedRe.data(), transformedIm.data());

    // Split Z into the transforms of the even and odd samples, A and B, and combine them with
    // w = i·u[i] = e^(−2πi(i + 1/2)/N). Each pair (i, i' = M − 1 − i) is done once; the bins
    // go to split arrays first (the packed input is no longer needed) so that the loop
    // vectorises, then they are interleaved.
    const float* __restrict Zr = transformedRe.data();
    const float* __restrict Zi = transformedIm.data();
    const float* __restrict ur = postRe.data();
    const float* __restrict ui = postIm.data();
    float* __restrict Xr = packedRe.data();
    float* __restrict Xi = packedIm.data();
#pragma GCC ivdep
    for (int i = 0; i < M / 2; ++i)
    {
        const int j = M - 1 - i;
        const float Ar = 0.5f * (Zr[i] + Zr[j]), Ai = 0.5f * (Zi[i] - Zi[j]);
        const float Br = 0.5f * (Zi[i] + Zi[j]), Bi = -0.5f * (Zr[i] - Zr[j]);
        const float wr = -ui[i], wi = ur[i];
        const float wBr = wr * Br - wi * Bi, wBi = wr * Bi + wi * Br;
        Xr[i] = Ar + wBr;
        Xi[i] = Ai + wBi;
        Xr[j] = Ar - wBr;
        Xi[j] = -(Ai - wBi);
    }
    for (int k = 0; k < M; ++k)
    {
        spectrum[2 * k] = Xr[k];
        spectrum[2 * k + 1] = Xi[k];
    }
}

void HalfBinRealFft::inverse (const float* __restrict spectrum, float* __restrict x) noexcept
{
    const int M = half;
    float* __restrict zr = packedRe.data();
    float* __restrict zi = packedIm.data();
    const float* __restrict ur = postRe.data();
    const float* __restrict ui = postIm.data();

    // The exact reverse of the forward unpacking: P = X[i] + conj(X[i']) = 2A and
    // Q = X[i] − conj(X[i']) = 2wB give back Z[i] = P + i·conj(w)·Q and its partner.
    // The bins are split first (the transform output area is free until the FFT runs).
    float* __restrict sr = transformedRe.data();
    float* __restrict si = transformedIm.data();
    for (int k = 0; k < M; ++k)
    {
        sr[k] = spectrum[2 * k];
        si[k] = spectrum[2 * k + 1];
    }
#pragma GCC ivdep
    for (int i = 0; i < M / 2; ++i)
    {
        const int j = M - 1 - i;
        const float Xr = sr[i], Xi = si[i];
        const float Yr = sr[j], Yi = si[j];
        const float Pr = Xr + Yr, Pi = Xi - Yi;
        const float Qr = Xr - Yr, Qi = Xi + Yi;
        const float wr = -ui[i], wi = ur[i];
        const float cQr = wr * Qr + wi * Qi, cQi = wr * Qi - wi * Qr;
        zr[i] = Pr - cQi;
        zi[i] = Pi + cQr;
        zr[j] = Pr + cQi;
        zi[j] = -Pi + cQr;
    }

    fft.inverse (zr, zi, transformedRe.data(), transformedIm.data());

    // x[2i] + i·x[2i+1] = result[i]·conj(t[i])
    const float* __restrict rr = transformedRe.data();
    const float* __restrict ri = transformedIm.data();
    const float* __restrict tr = preRe.data();
    const float* __restrict ti = preIm.data();
#pragma GCC ivdep
    for (int i = 0; i < M; ++i)
    {
        x[2 * i] = rr[i] * tr[i] + ri[i] * ti[i];
        x[2 * i + 1] = ri[i] * tr[i] - rr[i] * ti[i];
    }
}

} // namespace larkpin
