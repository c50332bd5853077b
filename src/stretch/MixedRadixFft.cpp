/*
 * Computes a complex FFT of size M = P·m by decimation in time: m strided power-of-two transforms
 * of size P, then one radix-m pass that twiddles and combines the m result blocks in place.
 * setSize splits off m, builds the P-point twiddle table, copies what each radix-4 level reads
 * into contiguous runs, fills the outer twiddles and sizes the scratch, and it must precede any
 * transform. powerOfTwo recurses by quarters, alternating between the output and a temporary slice
 * of equal size, and ends in closed-form butterflies for sizes 1, 2 and 4 and in two-level blocks
 * on the stack for 8 and 16. Both directions share one templated path; the inverse differs only in
 * conjugated twiddles and in the sign of the ±i rotations.
 */
#include "stretch/MixedRadixFft.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace larkpin
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;

// Angles are formed in double precision and rounded to single precision before the
// single-precision sine and cosine are taken.
inline float cosOf (double angle) noexcept { return std::cos (static_cast<float> (angle)); }
inline float sinOf (double angle) noexcept { return std::sin (static_cast<float> (angle)); }
} // namespace

void MixedRadixFft::setSize (int newSize)
{
    assert (newSize >= 1);
    size = newSize;
    innerSize = 1;
    outerFactor = newSize;
    // Example: 320 leaves P = 64 and m = 5; 48 leaves P = 16 and m = 3; 256 leaves m = 1.
    while (outerFactor % 2 == 0)
    {
        outerFactor /= 2;
        innerSize *= 2;
    }
    assert (outerFactor == 1 || outerFactor == 3 || outerFactor == 5);

    const int P = innerSize, m = outerFactor;
    // The largest index read below is r·j·(P/n) with r ≤ 3 and j < n/4, which stays under 3P/4;
    // the max keeps one entry for P = 1, where 3P/4 rounds to 0.
    const int innerCount = std::max (1, 3 * P / 4);
    innerRe.assign (static_cast<std::size_t> (innerCount), 0.0f);
    innerIm.assign (static_cast<std::size_t> (innerCount), 0.0f);
    for (int j = 0; j < innerCount; ++j)
    {
        const double angle = -twoPi * j / P;
        innerRe[static_cast<std::size_t> (j)] = cosOf (angle);
        innerIm[static_cast<std::size_t> (j)] = sinOf (angle);
    }

    // Each radix-4 level of size n reads the inner table at stride P / n; copy those entries
    // into contiguous runs so that the butterfly loops read them with unit stride.
    levels.clear();
    std::size_t total = 0;
    // One level per radix-4 pass larger than 4, n = P, P/4, …, each taking 6·n/4 floats; sizes 4
    // and below are butterflies without stored twiddles. Example: P = 64 gives n = 64 at offset 0
    // and n = 16 at offset 96, 120 floats in all; P = 32 gives n = 32 and n = 8.
    for (int n = P; n > 4; n /= 4)
    {
        levels.push_back ({ n, total });
        total += 6 * static_cast<std::size_t> (n / 4);
    }
    levelTwiddles.assign (total, 0.0f);
    for (const auto& level : levels)
    {
        const int q = level.n / 4, tableStride = P / level.n;
        float* w = levelTwiddles.data() + level.offset;
        for (int r = 1; r <= 3; ++r)
            for (int j = 0; j < q; ++j)
            {
                // At stride P/n, entry r·j of the P-point table is e^(−2πi·r·j/n), the level's own
                // twiddle.
                const auto index = static_cast<std::size_t> (r * j * tableStride);
                w[(2 * (r - 1)) * q + j] = innerRe[index];
                w[(2 * (r - 1) + 1) * q + j] = innerIm[index];
            }
    }

    // Empty when m = 1; otherwise row j − 1 holds e^(−2πi·i·j/M) for bin i of block j, with the
    // angle formed in double before rounding.
    outerRe.assign (static_cast<std::size_t> (P * (m - 1)), 0.0f);
    outerIm.assign (static_cast<std::size_t> (P * (m - 1)), 0.0f);
    for (int j = 1; j < m; ++j)
        for (int i = 0; i < P; ++i)
        {
            const double angle = -twoPi * static_cast<double> (i) * j / size;
            outerRe[static_cast<std::size_t> (i + (j - 1) * P)] = cosOf (angle);
            outerIm[static_cast<std::size_t> (i + (j - 1) * P)] = sinOf (angle);
        }

    // M values, so that each of the m sub-transforms in transform gets its own P-value slice as
    // its temporary.
    scratchRe.assign (static_cast<std::size_t> (size), 0.0f);
    scratchIm.assign (static_cast<std::size_t> (size), 0.0f);
}

const MixedRadixFft::Level& MixedRadixFft::levelFor (int n) const noexcept
{
    // levels[0] is P, levels[1] is P / 4, ...
    std::size_t index = 0;
    // Counts quarterings from P down to n; powerOfTwo only divides P by 4, so each n it passes
    // here is one of the level sizes. Example: P = 64 and n = 16 stop after one step, at
    // levels[1].
    for (int s = innerSize; s > n; s /= 4)
        ++index;
    return levels[index];
}

void MixedRadixFft::forward (const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept
{
    transform<false> (inRe, inIm, outRe, outIm);
}

// Neither direction scales, so forward then inverse multiplies by M, for example by 320 when P =
// 64 and m = 5.
void MixedRadixFft::inverse (const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept
{
    transform<true> (inRe, inIm, outRe, outIm);
}

template <bool inverse>
void MixedRadixFft::transform (const float* inRe, const float* inIm, float* outRe, float* outIm) noexcept
{
    const int P = innerSize, m = outerFactor;
    // With m = 1 there is no outer pass, and the input is read with stride 1.
    if (m == 1)
    {
        powerOfTwo<inverse> (inRe, inIm, 1, outRe, outIm, scratchRe.data(), scratchIm.data(), P);
        return;
    }

    // Decimation in time: sub-sequence j is x[r·m + j]; it is read in place with stride m
    // rather than copied out first. Block j of the output holds its transform.
    for (int j = 0; j < m; ++j)
        powerOfTwo<inverse> (inRe + j, inIm + j, m, outRe + j * P, outIm + j * P,
                             scratchRe.data() + j * P, scratchIm.data() + j * P, P);
    // Block j now holds Y_j, the transform of x[r·m + j]; outerPass forms X[i + k·P] = Σ_j
    // e^(−2πi·i·j/M)·e^(−2πi·j·k/m)·Y_j[i] for every i < P and k < m.
    outerPass<inverse> (outRe, outIm);
}

namespace
{
template <bool inverse>
inline void butterfly2 (const float* inRe, const float* inIm, int stride, float* outRe, float* outIm) noexcept
{
    // Its only twiddle is −1, so the inverse flag changes nothing here.
    const float ar = inRe[0], ai = inIm[0], br = inRe[stride], bi = inIm[stride];
    outRe[0] = ar + br;
    outIm[0] = ai + bi;
    outRe[1] = ar - br;
    outIm[1] = ai - bi;
}

template <bool inverse>
inline void butterfly4 (const float* inRe, const float* inIm, int stride, float* outRe, float* outIm) noexcept
{
    const float a0r = inRe[0], a0i = inIm[0];
    const float a1r = inRe[stride], a1i = inIm[stride];
    const float a2r = inRe[2 * stride], a2i = inIm[2 * stride];
    const float a3r = inRe[3 * stride], a3i = inIm[3 * stride];
    const float s02r = a0r + a2r, s02i = a0i + a2i, d02r = a0r - a2r, d02i = a0i - a2i;
    const float s13r = a1r + a3r, s13i = a1i + a3i, d13r = a1r - a3r, d13i = a1i - a3i;
    outRe[0] = s02r + s13r;
    outIm[0] = s02i + s13i;
    outRe[2] = s02r - s13r;
    outIm[2] = s02i - s13i;
    // Forward: X1 = d02 − i·d13 and X3 = d02 + i·d13, from the twiddles −i and +i of the
    // four-point transform; the inverse swaps them.
    if constexpr (! inverse)
    {
        outRe[1] = d02r + d13i;
        outIm[1] = d02i - d13r;
        outRe[3] = d02r - d13i;
        outIm[3] = d02i + d13r;
    }
    else
    {
        outRe[1] = d02r - d13i;
        outIm[1] = d02i + d13r;
        outRe[3] = d02r + d13i;
        outIm[3] = d02i - d13r;
    }
}

// One radix-4 pass of size 4q: t holds the four quarter-size transforms one after another,
// w the level's twiddles (w1re w1im w2re w2im w3re w3im, q each). Q > 0 fixes q at compile time.
template <bool inverse, int Q = 0>
inline void radix4Pass (int q, const float* __restrict w, const float* __restrict tRe, const float* __restrict tIm,
                        float* __restrict xRe, float* __restrict xIm) noexcept
{
    // Gives the 8- and 16-point paths a trip count fixed at compile time, 2 or 4.
    if constexpr (Q > 0)
        q = Q;
#pragma GCC ivdep
    // Output j + k·q, for k = 0 … 3, is the four-point transform of the twiddled quarter results
    // at j; inputs and outputs are separate arrays in every caller, so nothing is overwritten
    // before it is read.
    for (int j = 0; j < q; ++j)
    {
        const float w1r = w[j], w1i = w[q + j], w2r = w[2 * q + j], w2i = w[3 * q + j], w3r = w[4 * q + j], w3i = w[5 * q + j];
        const float t1r = tRe[q + j], t1i = tIm[q + j], t2r = tRe[2 * q + j], t2i = tIm[2 * q + j];
        const float t3r = tRe[3 * q + j], t3i = tIm[3 * q + j];
        // Sub-results times their twiddles (conjugated for the inverse).
        const float a0r = tRe[j], a0i = tIm[j];
        float a1r, a1i, a2r, a2i, a3r, a3i;
        if constexpr (! inverse)
        {
            a1r = t1r * w1r - t1i * w1i;
            a1i = t1r * w1i + t1i * w1r;
            a2r = t2r * w2r - t2i * w2i;
            a2i = t2r * w2i + t2i * w2r;
            a3r = t3r * w3r - t3i * w3i;
            a3i = t3r * w3i + t3i * w3r;
        }
        else
        {
            a1r = t1r * w1r + t1i * w1i;
            a1i = t1i * w1r - t1r * w1i;
            a2r = t2r * w2r + t2i * w2i;
            a2i = t2i * w2r - t2r * w2i;
            a3r = t3r * w3r + t3i * w3i;
            a3i = t3i * w3r - t3r * w3i;
        }
        const float s02r = a0r + a2r, s02i = a0i + a2i, d02r = a0r - a2r, d02i = a0i - a2i;
        const float s13r = a1r + a3r, s13i = a1i + a3i, d13r = a1r - a3r, d13i = a1i - a3i;
        xRe[j] = s02r + s13r;
        xIm[j] = s02i + s13i;
        xRe[2 * q + j] = s02r - s13r;
        xIm[2 * q + j] = s02i - s13i;
        if constexpr (! inverse)
        {
            xRe[q + j] = d02r + d13i;
            xIm[q + j] = d02i - d13r;
            xRe[3 * q + j] = d02r - d13i;
            xIm[3 * q + j] = d02i + d13r;
        }
        else
        {
            xRe[q + j] = d02r - d13i;
            xIm[q + j] = d02i + d13r;
            xRe[3 * q + j] = d02r + d13i;
            xIm[3 * q + j] = d02i - d13r;
        }
    }
}
} // namespace

template <bool inverse>
void MixedRadixFft::powerOfTwo (const float* inRe, const float* inIm, int stride,
                                float* outRe, float* outIm, float* tmpRe, float* tmpIm, int n) const noexcept
{
    switch (n)
    {
        case 1:
            outRe[0] = inRe[0];
            outIm[0] = inIm[0];
            return;
        case 2:
            butterfly2<inverse> (inRe, inIm, stride, outRe, outIm);
            return;
        case 4:
            butterfly4<inverse> (inRe, inIm, stride, outRe, outIm);
            return;
        case 8:
        case 16:
        {
            // The last two levels in registers: the same butterflies and twiddles as the
            // general case, without the calls.
            float subRe[16], subIm[16];
            // 8 = 4·2 and 16 = 4·4: the four strided sub-transforms go to the stack arrays, and
            // the level's radix-4 pass writes straight into out, leaving tmp unused.
            const int q = n / 4;
            for (int r = 0; r < 4; ++r)
            {
                if (n == 16)
                    butterfly4<inverse> (inRe + r * stride, inIm + r * stride, stride * 4, subRe + r * q, subIm + r * q);
                else
                    butterfly2<inverse> (inRe + r * stride, inIm + r * stride, stride * 4, subRe + r * q, subIm + r * q);
            }
            // A level table exists here because setSize builds one for every size above 4.
            const float* w = levelTwiddles.data() + levelFor (n).offset;
            if (n == 16)
                radix4Pass<inverse, 4> (4, w, subRe, subIm, outRe, outIm);
            else
                radix4Pass<inverse, 2> (2, w, subRe, subIm, outRe, outIm);
            return;
        }
        default:
            break;
    }

    // Four interleaved quarter-size sequences into tmp (using out as their scratch), then one
    // radix-4 pass from tmp into out.
    const int q = n / 4;
    // Quarter r holds every fourth sample from offset r; its transform lands in tmp block r and
    // borrows out block r as its own temporary, which nothing else uses until the radix-4 pass
    // below writes out.
    for (int r = 0; r < 4; ++r)
        powerOfTwo<inverse> (inRe + r * stride, inIm + r * stride, stride * 4,
                             tmpRe + r * q, tmpIm + r * q, outRe + r * q, outIm + r * q, q);
    radix4Pass<inverse> (q, levelTwiddles.data() + levelFor (n).offset, tmpRe, tmpIm, outRe, outIm);
}

template <bool inverse>
void MixedRadixFft::outerPass (float* re, float* im) const noexcept
{
    const int P = innerSize;
    // The sign of the sines is the only difference between the two directions.
    constexpr double sign = inverse ? 1.0 : -1.0;

    if (outerFactor == 3)
    {
        // The constants are taken in double and rounded once; s carries the direction's sign, so
        // the butterfly body below serves both directions.
        const float c = static_cast<float> (std::cos (twoPi / 3.0));
        const float s = static_cast<float> (sign * std::sin (twoPi / 3.0));
        float* __restrict b0r = re;
        float* __restrict b0i = im;
        float* __restrict b1r = re + P;
        float* __restrict b1i = im + P;
        float* __restrict b2r = re + 2 * P;
        float* __restrict b2i = im + 2 * P;
        const float* __restrict o1r = outerRe.data();
        const float* __restrict o1i = outerIm.data();
        const float* __restrict o2r = outerRe.data() + P;
        const float* __restrict o2i = outerIm.data() + P;
#pragma GCC ivdep
        // Each column i is done in place: all three blocks are read at i before any of them is
        // written.
        for (int i = 0; i < P; ++i)
        {
            const float a0r = b0r[i], a0i = b0i[i];
            float a1r, a1i, a2r, a2i;
            // Blocks 1 and 2 are first multiplied by the outer twiddles, conjugated for the
            // inverse by flipping the signs of the cross terms.
            if constexpr (! inverse)
            {
                a1r = b1r[i] * o1r[i] - b1i[i] * o1i[i];
                a1i = b1r[i] * o1i[i] + b1i[i] * o1r[i];
                a2r = b2r[i] * o2r[i] - b2i[i] * o2i[i];
                a2i = b2r[i] * o2i[i] + b2i[i] * o2r[i];
            }
            else
            {
                a1r = b1r[i] * o1r[i] + b1i[i] * o1i[i];
                a1i = b1i[i] * o1r[i] - b1r[i] * o1i[i];
                a2r = b2r[i] * o2r[i] + b2i[i] * o2i[i];
                a2i = b2i[i] * o2r[i] - b2r[i] * o2i[i];
            }
            // X1 = a0 + c·(a1 + a2) + i·s·(a1 − a2), X2 = a0 + c·(a1 + a2) − i·s·(a1 − a2),
            // with s = ∓sin(2π/3).
            const float tr = a1r + a2r, ti = a1i + a2i;
            const float dr = s * (a1r - a2r), di = s * (a1i - a2i);
            const float mr = a0r + c * tr, mi = a0i + c * ti;
            b0r[i] = a0r + tr;
            b0i[i] = a0i + ti;
            b1r[i] = mr - di;
            b1i[i] = mi + dr;
            b2r[i] = mr + di;
            b2i[i] = mi - dr;
        }
        return;
    }

    // Only 3 and 5 reach this point; transform finishes m = 1 without an outer pass.
    if (outerFactor == 5)
    {
        const float c1 = static_cast<float> (std::cos (twoPi / 5.0));
        const float c2 = static_cast<float> (std::cos (2.0 * twoPi / 5.0));
        const float s1 = static_cast<float> (sign * std::sin (twoPi / 5.0));
        const float s2 = static_cast<float> (sign * std::sin (2.0 * twoPi / 5.0));
        float* __restrict b0r = re;
        float* __restrict b0i = im;
        float* __restrict b1r = re + P;
        float* __restrict b1i = im + P;
        float* __restrict b2r = re + 2 * P;
        float* __restrict b2i = im + 2 * P;
        float* __restrict b3r = re + 3 * P;
        float* __restrict b3i = im + 3 * P;
        float* __restrict b4r = re + 4 * P;
        float* __restrict b4i = im + 4 * P;
        const float* __restrict o1r = outerRe.data();
        const float* __restrict o1i = outerIm.data();
        const float* __restrict o2r = outerRe.data() + P;
        const float* __restrict o2i = outerIm.data() + P;
        const float* __restrict o3r = outerRe.data() + 2 * P;
        const float* __restrict o3i = outerIm.data() + 2 * P;
        const float* __restrict o4r = outerRe.data() + 3 * P;
        const float* __restrict o4i = outerIm.data() + 3 * P;
#pragma GCC ivdep
        // Pairing a1 with a4 and a2 with a3 lets two cosines and two sines serve all four non-zero
        // outputs: X1 and X4 share m1 and n1, and X2 and X3 share m2 and n2, with the rotated n
        // added or subtracted.
        for (int i = 0; i < P; ++i)
        {
            const float a0r = b0r[i], a0i = b0i[i];
            float a1r, a1i, a2r, a2i, a3r, a3i, a4r, a4i;
            if constexpr (! inverse)
            {
                a1r = b1r[i] * o1r[i] - b1i[i] * o1i[i];
                a1i = b1r[i] * o1i[i] + b1i[i] * o1r[i];
                a2r = b2r[i] * o2r[i] - b2i[i] * o2i[i];
                a2i = b2r[i] * o2i[i] + b2i[i] * o2r[i];
                a3r = b3r[i] * o3r[i] - b3i[i] * o3i[i];
                a3i = b3r[i] * o3i[i] + b3i[i] * o3r[i];
                a4r = b4r[i] * o4r[i] - b4i[i] * o4i[i];
                a4i = b4r[i] * o4i[i] + b4i[i] * o4r[i];
            }
            else
            {
                a1r = b1r[i] * o1r[i] + b1i[i] * o1i[i];
                a1i = b1i[i] * o1r[i] - b1r[i] * o1i[i];
                a2r = b2r[i] * o2r[i] + b2i[i] * o2i[i];
                a2i = b2i[i] * o2r[i] - b2r[i] * o2i[i];
                a3r = b3r[i] * o3r[i] + b3i[i] * o3i[i];
                a3i = b3i[i] * o3r[i] - b3r[i] * o3i[i];
                a4r = b4r[i] * o4r[i] + b4i[i] * o4i[i];
                a4i = b4i[i] * o4r[i] - b4r[i] * o4i[i];
            }
            // X1,4 = a0 + c1·b1 + c2·b2 ± i·(s1·d1 + s2·d2), X2,3 = a0 + c2·b1 + c1·b2 ± i·(s2·d1 − s1·d2),
            // with b1 = a1 + a4, b2 = a2 + a3, d1 = a1 − a4, d2 = a2 − a3 and s = ∓sin.
            const float sum1r = a1r + a4r, sum1i = a1i + a4i, sum2r = a2r + a3r, sum2i = a2i + a3i;
            const float dif1r = a1r - a4r, dif1i = a1i - a4i, dif2r = a2r - a3r, dif2i = a2i - a3i;
            const float m1r = a0r + c1 * sum1r + c2 * sum2r, m1i = a0i + c1 * sum1i + c2 * sum2i;
            const float m2r = a0r + c2 * sum1r + c1 * sum2r, m2i = a0i + c2 * sum1i + c1 * sum2i;
            const float n1r = s1 * dif1r + s2 * dif2r, n1i = s1 * dif1i + s2 * dif2i;
            const float n2r = s2 * dif1r - s1 * dif2r, n2i = s2 * dif1i - s1 * dif2i;
            b0r[i] = a0r + sum1r + sum2r;
            b0i[i] = a0i + sum1i + sum2i;
            b1r[i] = m1r - n1i;
            b1i[i] = m1i + n1r;
            b4r[i] = m1r + n1i;
            b4i[i] = m1i - n1r;
            b2r[i] = m2r - n2i;
            b2i[i] = m2i + n2r;
            b3r[i] = m2r + n2i;
            b3i[i] = m2i - n2r;
        }
    }
}

} // namespace larkpin
