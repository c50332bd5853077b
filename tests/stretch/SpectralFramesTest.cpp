#include "stretch/SpectralFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
using larkpin::SpectralFrames;
constexpr double pi = 3.14159265358979323846;

std::vector<float> noise (std::size_t count, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    std::vector<float> values (count);
    for (auto& v : values)
        v = uniform (random);
    return values;
}

TEST (SpectralFrames, LayoutOffsetsAndLatenciesPerSampleRate)
{
    // B = trunc(sr × 0.12), H = trunc(sr × 0.03).
    const struct { int B, H, N, A, inputLatency, outputLatency; } cases[] = {
        { 2646, 661, 3072, 1324, 1322, 1324 },     // 22050 Hz
        { 5292, 1323, 6144, 2646, 2646, 2646 },    // 44100 Hz
        { 5760, 1440, 6144, 2880, 2880, 2880 },    // 48000 Hz
        { 11520, 2880, 12288, 5760, 5760, 5760 },  // 96000 Hz
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.B);
        SpectralFrames frames;
        frames.setLayout (2, c.B, c.H);
        EXPECT_EQ (frames.getFftSize(), c.N);
        EXPECT_EQ (frames.getBinCount(), c.N / 2);
        EXPECT_EQ (frames.getAnalysisOffset(), c.A);
        EXPECT_EQ (frames.getSynthesisOffset(), c.A);
        EXPECT_EQ (frames.inputLatencySamples(), c.inputLatency);
        EXPECT_EQ (frames.outputLatencySamples(), c.outputLatency);
    }
}

TEST (SpectralFrames, KaiserWindowScaledForPerfectReconstruction)
{
    EXPECT_NEAR (SpectralFrames::kaiserBeta (4.0), 5.7356, 1e-4);

    const int B = 5760, H = 1440;
    SpectralFrames frames;
    frames.setLayout (2, B, H);
    const auto& w = frames.getSynthesisWindow();
    ASSERT_EQ (w.size(), static_cast<std::size_t> (B));
    EXPECT_EQ (frames.getAnalysisWindow(), w);

    // Entries of one residue class share their scale factor, so their ratios are those of the
    // Kaiser window with β = 5.7356 (B/H = 4), evaluated here with the library's Bessel function.
    const double beta = 5.7356;
    auto kaiser = [&] (int i)
    {
        const double r = 2.0 * i / B - 1.0;
        return std::cyl_bessel_i (0.0, beta * std::sqrt (1.0 - r * r));
    };
    for (int i : { 1, 100, 700, 1439 })
        for (int j = 1; j < 4; ++j)
        {
            const double expected = kaiser (i) / kaiser (i + j * H);
            const double actual = static_cast<double> (w[static_cast<std::size_t> (i)]) / w[static_cast<std::size_t> (i + j * H)];
            EXPECT_NEAR (actual / expected, 1.0, 2e-4) << i << " " << j;
        }

    // The squares of the entries H apart sum to 1, for every residue.
    for (int i = 0; i < H; ++i)
    {
        double sum = 0;
        for (int j = i; j < B; j += H)
            sum += static_cast<double> (w[static_cast<std::size_t> (j)]) * w[static_cast<std::size_t> (j)];
        ASSERT_NEAR (sum, 1.0, 1e-6) << i;
    }
}

TEST (SpectralFrames, AnalysisIsTheTransformAboutTheWindowPeak)
{
    // spectrum[k] = Σⱼ w[j]·x[j]·e^(−2πi·(j − A)·(k + 1/2)/N), for a frame ending 0 and H
    // samples before the newest input.
    const int B = 5760, H = 1440;
    SpectralFrames frames;
    frames.setLayout (1, B, H);
    const int N = frames.getFftSize(), A = frames.getAnalysisOffset();
    const auto input = noise (static_cast<std::size_t> (B + H + 500), 3);
    const float* channels[] = { input.data() };
    frames.writeInput (channels, 0, static_cast<int> (input.size()));
    const auto& w = frames.getAnalysisWindow();
    std::vector<float> re (static_cast<std::size_t> (N / 2)), im (static_cast<std::size_t> (N / 2));

    for (int delay : { 0, H })
    {
        SCOPED_TRACE (delay);
        frames.analyse (0, delay, re.data(), im.data());
        const std::size_t frameStart = input.size() - static_cast<std::size_t> (delay + B);
        double error = 0, energy = 0;
        for (int k = 0; k < N / 2; k += 7)
        {
            std::complex<double> expected = 0;
            for (int j = 0; j < B; ++j)
                expected += static_cast<double> (w[static_cast<std::size_t> (j)]) * input[frameStart + static_cast<std::size_t> (j)]
                          * std::polar (1.0, -2.0 * pi * (j - A) * (k + 0.5) / N);
            const std::complex<double> actual (re[static_cast<std::size_t> (k)], im[static_cast<std::size_t> (k)]);
            error += std::norm (actual - expected);
            energy += std::norm (expected);
        }
        EXPECT_LT (std::sqrt (error / energy), 1e-5);
    }
}

TEST (SpectralFrames, WriteInputKeepsTheNewestFrameAndHop)
{
    // 20000 samples at the 48 kHz layout: only the newest 7200 (B + H) can be reached, and the
    // analyses are those of writing just those, in any split.
    const int B = 5760, H = 1440;
    const auto input = noise (20000, 5);
    const float* whole[] = { input.data(), input.data() };

    SpectralFrames longWrite, newestOnly, pieces;
    for (auto* f : { &longWrite, &newestOnly, &pieces })
        f->setLayout (2, B, H);
    longWrite.writeInput (whole, 0, 20000);
    newestOnly.writeInput (whole, 20000 - (B + H), 20000);
    for (int from = 0; from < 20000; from += 999)
        pieces.writeInput (whole, from, std::min (20000, from + 999));

    // Split spectra of the three, real and imaginary parts one after the other.
    const auto bins = static_cast<std::size_t> (longWrite.getBinCount());
    std::vector<std::vector<float>> spectra (3, std::vector<float> (2 * bins));
    for (int delay : { 0, H })
    {
        longWrite.analyse (1, delay, spectra[0].data(), spectra[0].data() + bins);
        newestOnly.analyse (1, delay, spectra[1].data(), spectra[1].data() + bins);
        pieces.analyse (1, delay, spectra[2].data(), spectra[2].data() + bins);
        for (std::size_t i = 0; i < 2 * bins; ++i)
        {
            ASSERT_EQ (spectra[0][i], spectra[1][i]) << delay << " " << i;
            ASSERT_EQ (spectra[2][i], spectra[1][i]) << delay << " " << i;
        }
    }
}

// Runs frames the way the engine schedules them, with every analysis passed back unchanged:
// per hop, write H input samples, analyse and synthesise each channel, read H output samples.
std::vector<std::vector<float>> passThroughFrames (SpectralFrames& frames, const std::vector<std::vector<float>>& input)
{
    const int H = frames.getHopSamples(), channels = frames.getChannels();
    const int length = static_cast<int> (input[0].size());
    std::vector<std::vector<float>> output (input.size(), std::vector<float> (input[0].size()));
    const auto bins = static_cast<std::size_t> (frames.getBinCount());
    std::vector<std::vector<float>> re (input.size(), std::vector<float> (bins)), im (input.size(), std::vector<float> (bins));
    for (int start = 0; start + H <= length; start += H)
    {
        std::vector<const float*> pointers;
        for (const auto& channel : input)
            pointers.push_back (channel.data());
        frames.writeInput (pointers.data(), start, start + H);
        for (int c = 0; c < channels; ++c)
            frames.analyse (c, 0, re[static_cast<std::size_t> (c)].data(), im[static_cast<std::size_t> (c)].data());
        frames.addWindowProducts();
        for (int c = 0; c < channels; ++c)
            frames.synthesise (c, re[static_cast<std::size_t> (c)].data(), im[static_cast<std::size_t> (c)].data());
        for (int i = 0; i < H; ++i)
        {
            for (int c = 0; c < channels; ++c)
                output[static_cast<std::size_t> (c)][static_cast<std::size_t> (start + i)] = frames.readOutput (c);
            frames.advanceOutput();
        }
    }
    return output;
}

TEST (SpectralFrames, UnchangedAnalysesReconstructTheInputAtUnitGain)
{
    // 48 kHz, 44.1 kHz and 22.05 kHz layouts (B / H = 4, 4 and 4.003).
    const struct { int B, H; } layouts[] = { { 5760, 1440 }, { 5292, 1323 }, { 2646, 661 } };
    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (layout.B);
        SpectralFrames frames;
        frames.setLayout (2, layout.B, layout.H);
        const int length = 12 * layout.B / layout.H * layout.H;
        const std::vector<std::vector<float>> input = { noise (static_cast<std::size_t> (length), 11),
                                                        noise (static_cast<std::size_t> (length), 12) };
        const auto output = passThroughFrames (frames, input);

        // A sample written as input n comes out at n + (B − A) + S − H here (the frame is taken
        // after its hop of input has been written).
        const int delay = frames.inputLatencySamples() + frames.outputLatencySamples() - layout.H;
        const int settled = layout.B - layout.H;  // reset already advanced H of the B samples
        for (int c = 0; c < 2; ++c)
        {
            double worst = 0;
            for (int n = std::max (settled, delay); n < length; ++n)
                worst = std::max (worst, std::abs (static_cast<double> (output[static_cast<std::size_t> (c)][static_cast<std::size_t> (n)])
                                                   - input[static_cast<std::size_t> (c)][static_cast<std::size_t> (n - delay)]));
            EXPECT_LT (worst, 2e-5) << c;
        }
    }
}

TEST (SpectralFrames, OutputIsZeroUntilAudibleInputIsSynthesised)
{
    const int B = 5760, H = 1440;
    SpectralFrames frames;
    frames.setLayout (1, B, H);
    for (int i = 0; i < B; ++i)
    {
        ASSERT_EQ (frames.readOutput (0), 0.0f);
        frames.advanceOutput();
    }
    // Frames of silent input keep it exactly zero.
    frames.reset();
    const std::vector<std::vector<float>> silence (1, std::vector<float> (static_cast<std::size_t> (4 * B), 0.0f));
    const auto silentOutput = passThroughFrames (frames, silence);
    for (float v : silentOutput[0])
        ASSERT_EQ (v, 0.0f);

    // A sine fed from the start.
    frames.reset();
    const int length = 8 * B;
    std::vector<std::vector<float>> input (1, std::vector<float> (static_cast<std::size_t> (length)));
    for (int n = 0; n < length; ++n)
        input[0][static_cast<std::size_t> (n)] = static_cast<float> (std::sin (2.0 * pi * 440.0 * n / 48000.0));
    const auto output = passThroughFrames (frames, input);
    const int delay = frames.inputLatencySamples() + frames.outputLatencySamples() - H;
    // Before the sine's first sample arrives only rounding noise of the later samples leaks.
    for (int n = 0; n < delay - H; ++n)
        ASSERT_LT (std::abs (output[0][static_cast<std::size_t> (n)]), 1e-6f) << n;

    auto peak = [&] (int from, int to)
    {
        float p = 0;
        for (int n = from; n < to; ++n)
            p = std::max (p, std::abs (output[0][static_cast<std::size_t> (n)]));
        return p;
    };
    // The sine reaches the output B − H samples after the reset, when the primed weights of
    // those positions have been read out: it comes out at full level from its first hop on.
    EXPECT_NEAR (peak (delay, delay + H), 1.0f, 1e-3f);
    EXPECT_NEAR (peak (length - 2 * B, length), 1.0f, 1e-3f);
}

} // namespace
