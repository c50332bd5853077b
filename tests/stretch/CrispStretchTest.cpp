// The crisp stretch mode and the file renderer, on fixtures made here: drum hits over a held
// chord with known onsets, a click in silence, steady tones with and without vibrato. Figures in
// the attack band (above 5 kHz, zero-phase filtered): rise from 10 % to 90 % of the 2 ms RMS
// envelope between its floor and its peak, and pre-echo, the band's energy in the 20 ms before
// an onset against the 20 ms after.

#include "playback/StretchAudioSource.h"
#include "playback/StretchFileRenderer.h"
#include "stretch/StretchEngine.h"
#include "support/PrivateTempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

namespace
{
using larkpin::StretchMode;
using Channels = std::vector<std::vector<float>>;
constexpr double pi = 3.14159265358979323846;
constexpr double sr = 48000.0;

int ms (double milliseconds) { return static_cast<int> (std::lround (milliseconds * sr / 1000.0)); }

void writeWav (const juce::File& file, const Channels& x)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), sr, static_cast<unsigned int> (x.size()), 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    std::vector<const float*> channels;
    for (const auto& c : x)
        channels.push_back (c.data());
    writer->writeFromFloatArrays (channels.data(), static_cast<int> (x.size()), static_cast<int> (x[0].size()));
}

Channels readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    Channels x;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        x.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples());
    return x;
}

struct Renderer
{
    larkpin::test::PrivateTempFolder temp;
    int count = 0;

    Channels operator() (const Channels& input, double rate, double semitones, StretchMode mode)
    {
        const auto in = temp.path().getChildFile ("in" + juce::String (count) + ".wav");
        const auto out = temp.path().getChildFile ("out" + juce::String (count++) + ".wav");
        writeWav (in, input);
        const auto error = larkpin::renderStretchedFile (in, out, { rate, semitones, mode });
        EXPECT_TRUE (error.isEmpty()) << error;
        return readWav (out);
    }
};

// Held G major triad (four partials per note) with a 5 Hz vibrato of `vibratoCents`.
Channels chord (int length, double vibratoCents)
{
    Channels x (2, std::vector<float> (static_cast<std::size_t> (length)));
    const double roots[] = { 196.0, 246.94, 293.66 };
    double phase[3][4] = {};
    for (int n = 0; n < length; ++n)
    {
        const double bend = std::exp2 (vibratoCents / 1200.0 * std::sin (2.0 * pi * 5.0 * n / sr));
        double v = 0.0;
        for (int voice = 0; voice < 3; ++voice)
            for (int h = 1; h <= 4; ++h)
            {
                phase[voice][h - 1] += 2.0 * pi * roots[voice] * h * bend / sr;
                v += 0.06 / h * std::sin (phase[voice][h - 1]);
            }
        // 50 ms fades: a held chord, not one that starts or stops with a click.
        v *= std::min ({ 1.0, n / (0.05 * sr), (length - 1 - n) / (0.05 * sr) });
        x[0][static_cast<std::size_t> (n)] = static_cast<float> (v);
        x[1][static_cast<std::size_t> (n)] = static_cast<float> (0.9 * v);
    }
    return x;
}

// Hits every `spacing` seconds from 0.5 s until 0.5 s before the end, each `hitMs` long with a
// 0.5 ms attack, added to every channel. `voice` (hit number, seconds into the hit, differenced
// white noise, the noise source) gives each sample. Returns the onset times in seconds.
template <typename Voice>
std::vector<double> addHits (Channels& x, unsigned seed, double spacing, double hitMs, Voice voice)
{
    std::mt19937 random (seed);
    std::normal_distribution<float> normal (0.0f, 1.0f);
    const auto noise = [&] { return normal (random); };
    std::vector<double> onsets;
    const int length = static_cast<int> (x[0].size());
    for (int k = 0; 0.5 + spacing * k < length / sr - 0.5; ++k)
    {
        const int at = static_cast<int> (std::lround ((0.5 + spacing * k) * sr));
        onsets.push_back (at / sr);
        float last = 0.0f;
        for (int j = 0; j < ms (hitMs) && at + j < length; ++j)
        {
            const double t = j / sr;
            const double attack = std::min (1.0, t / 0.0005);
            const float white = noise();
            const double v = voice (k, t, static_cast<double> (white - last), noise);
            last = white;
            for (auto& channel : x)
                channel[static_cast<std::size_t> (at + j)] += static_cast<float> (attack * v);
        }
    }
    return onsets;
}

// Hits every 0.3 s from 0.5 s over the chord: a hi-hat on each, a snare on every fourth, a kick
// on every fourth in between. Returns the onset times in seconds.
std::vector<double> addDrums (Channels& x)
{
    return addHits (x, 3, 0.3, 300.0, [] (int k, double t, double hiss, const auto& noise)
    {
        double v = 0.15 * hiss * std::exp (-t / 0.02);
        if (k % 4 == 2)
            v += 0.35 * (noise() * std::exp (-t / 0.05) + std::sin (2.0 * pi * 180.0 * t) * std::exp (-t / 0.08));
        if (k % 4 == 0)
            v += 0.6 * std::sin (2.0 * pi * (50.0 * t + 70.0 * 0.03 * (1.0 - std::exp (-t / 0.03)))) * std::exp (-t / 0.15);
        return v;
    });
}

// Zero-phase fourth-order high-pass at 5 kHz of the channels' mean.
std::vector<double> attackBand (const Channels& x)
{
    std::vector<double> y (x[0].size());
    for (std::size_t n = 0; n < y.size(); ++n)
    {
        double sum = 0.0;
        for (const auto& c : x)
            sum += c[n];
        y[n] = sum / static_cast<double> (x.size());
    }
    const double k = std::tan (pi * 5000.0 / sr), q = 1.0 / std::sqrt (2.0), norm = 1.0 / (1.0 + k / q + k * k);
    const double b0 = norm, b1 = -2.0 * norm, b2 = norm, a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k / q + k * k) * norm;
    auto pass = [&] (std::vector<double>& s)
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& v : s)
        {
            const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = out;
            v = out;
        }
    };
    for (int i = 0; i < 2; ++i)
    {
        pass (y);
        std::reverse (y.begin(), y.end());
    }
    return y;
}

// Open hi-hats every 0.4 s from 0.5 s: noise with a long, bright decay. Returns the onset times.
std::vector<double> addRingingHits (Channels& x)
{
    return addHits (x, 5, 0.4, 350.0, [] (int, double t, double hiss, const auto&) { return 0.2 * hiss * std::exp (-t / 0.09); });
}

// Hi-hats every 0.4 s from 0.56 s, each 60 ms after a soft ghost stroke (a quarter of its level,
// a few ms long). Returns the onset times of the loud hits.
std::vector<double> addGhostedHits (Channels& x)
{
    const double lead = 0.06;
    auto ghosts = addHits (x, 9, 0.4, 200.0, [lead] (int, double t, double hiss, const auto&)
    {
        const double ghost = 0.04 * hiss * std::exp (-t / 0.003);
        const double hit = t < lead ? 0.0 : 0.15 * hiss * std::min (1.0, (t - lead) / 0.0005) * std::exp (-(t - lead) / 0.02);
        return ghost + hit;
    });
    for (auto& t : ghosts)
        t += lead;
    return ghosts;
}

// Cymbals held on: bright noise that starts in 0.5 ms and keeps its level for 400 ms, every
// 0.8 s from 0.5 s. Returns the onset times.
std::vector<double> addHeldHits (Channels& x)
{
    return addHits (x, 11, 0.8, 400.0, [] (int, double, double hiss, const auto&) { return 0.1 * hiss; });
}

// Over the onsets (input seconds) of an output stretched by `rate`: the median of the deepest
// dip of the attack band's 5 ms RMS envelope from 5 to 150 ms of output after each onset,
// against that onset's mean level from 150 to 250 ms, in dB.
double medianDipDb (const Channels& output, const std::vector<double>& onsets, double rate)
{
    const auto band = attackBand (output);
    const int w = ms (5);
    std::vector<double> dips;
    for (double onset : onsets)
    {
        const int i = static_cast<int> (std::lround (onset / rate * sr));
        if (i + ms (250) + w >= static_cast<int> (band.size()))
            continue;
        auto level = [&] (int from) // mean square over [from, from + w)
        {
            double sum = 0.0;
            for (int n = from; n < from + w; ++n)
                sum += band[static_cast<std::size_t> (n)] * band[static_cast<std::size_t> (n)];
            return sum / w;
        };
        double steady = 0.0;
        for (int n = i + ms (150); n < i + ms (250); n += w)
            steady += level (n) / 20.0;
        double lowest = 1e300;
        for (int n = i + ms (5); n + w <= i + ms (150); n += ms (1))
            lowest = std::min (lowest, level (n));
        dips.push_back (10.0 * std::log10 (lowest / steady + 1e-30));
    }
    std::sort (dips.begin(), dips.end());
    return dips.empty() ? 0.0 : dips[dips.size() / 2];
}

struct OnsetFigures
{
    double riseMs, preEchoDb;
    double doubled;  // share of onsets heard twice
};

// Median rise and pre-echo over the onsets (input seconds), in an output stretched by `rate`.
OnsetFigures medianFigures (const Channels& output, const std::vector<double>& onsets, double rate)
{
    const auto band = attackBand (output);
    const int w = ms (2);
    std::vector<double> env (band.size(), 0.0);
    double sum = 0.0;
    for (std::size_t n = 0; n < band.size(); ++n)
    {
        sum += band[n] * band[n];
        if (n >= static_cast<std::size_t> (w))
            sum -= band[n - static_cast<std::size_t> (w)] * band[n - static_cast<std::size_t> (w)];
        if (n >= static_cast<std::size_t> (w / 2))
            env[n - static_cast<std::size_t> (w / 2)] = std::sqrt (std::max (0.0, sum / w));
    }
    std::vector<double> rises, pres;
    int doubled = 0, judged = 0;
    for (double onset : onsets)
    {
        const int i = static_cast<int> (std::lround (onset / rate * sr));
        if (i + ms (100) >= static_cast<int> (env.size()))
            continue;
        const int peak = static_cast<int> (std::max_element (env.begin() + i - ms (5), env.begin() + i + ms (30)) - env.begin());
        const double floor = *std::min_element (env.begin() + peak - ms (30), env.begin() + peak + 1);
        const double delta = env[static_cast<std::size_t> (peak)] - floor;
        int lo = peak;
        while (env[static_cast<std::size_t> (lo)] >= floor + 0.1 * delta)
            --lo;
        int hi = lo;
        while (env[static_cast<std::size_t> (hi)] < floor + 0.9 * delta)
            ++hi;
        rises.push_back ((hi - lo) * 1000.0 / sr);
        double before = 0.0, after = 1e-30;
        for (int j = 0; j < ms (20); ++j)
        {
            before += band[static_cast<std::size_t> (i - 1 - j)] * band[static_cast<std::size_t> (i - 1 - j)];
            after += band[static_cast<std::size_t> (i + j)] * band[static_cast<std::size_t> (i + j)];
        }
        pres.push_back (10.0 * std::log10 (before / after + 1e-30));

        // Heard twice: a second peak of at least half the first, 15 to 60 ms after it, that
        // rises at least 6 dB above the dip before it.
        ++judged;
        double dip = env[static_cast<std::size_t> (peak)];
        for (int j = peak + 1; j < peak + ms (60); ++j)
        {
            const double v = env[static_cast<std::size_t> (j)];
            dip = std::min (dip, v);
            const bool localMax = v >= *std::max_element (env.begin() + j - ms (1), env.begin() + j + ms (1) + 1);
            if (j >= peak + ms (15) && localMax && v >= 0.5 * env[static_cast<std::size_t> (peak)] && v >= 2.0 * dip)
            {
                ++doubled;
                break;
            }
        }
    }
    auto median = [] (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    return { median (rises), median (pres), judged > 0 ? static_cast<double> (doubled) / judged : 0.0 };
}

// Frequency of a steady sinusoid near f0 from the slope of its demodulated phase, 10 ms steps.
double measuredFrequency (const std::vector<float>& x, int from, int to, double f0)
{
    std::vector<double> t, phase;
    const int step = ms (10);
    double unwrapped = 0.0, previous = 0.0;
    for (int start = from; start + step <= to; start += step)
    {
        std::complex<double> sum;
        for (int n = start; n < start + step; ++n)
            sum += static_cast<double> (x[static_cast<std::size_t> (n)]) * std::polar (1.0, -2.0 * pi * f0 * n / sr);
        const double p = std::arg (sum);
        if (! phase.empty())
            unwrapped += std::remainder (p - previous, 2.0 * pi);
        else
            unwrapped = p;
        previous = p;
        t.push_back ((start + step / 2) / sr);
        phase.push_back (unwrapped);
    }
    const double meanT = std::accumulate (t.begin(), t.end(), 0.0) / static_cast<double> (t.size());
    const double meanP = std::accumulate (phase.begin(), phase.end(), 0.0) / static_cast<double> (phase.size());
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i)
    {
        num += (t[i] - meanT) * (phase[i] - meanP);
        den += (t[i] - meanT) * (t[i] - meanT);
    }
    return f0 + num / den / (2.0 * pi);
}

// Level range in dB of 20 ms RMS windows over [from, to).
double levelRangeDb (const std::vector<float>& x, int from, int to)
{
    double lo = 1e300, hi = -1e300;
    for (int start = from; start + ms (20) <= to; start += ms (20))
    {
        double sum = 0.0;
        for (int n = start; n < start + ms (20); ++n)
            sum += static_cast<double> (x[static_cast<std::size_t> (n)]) * x[static_cast<std::size_t> (n)];
        const double db = 10.0 * std::log10 (sum / ms (20) + 1e-30);
        lo = std::min (lo, db);
        hi = std::max (hi, db);
    }
    return hi - lo;
}
} // namespace

TEST (StretchRenderer, AClickComesOutAtItsStretchedTime)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    Channels click (2, std::vector<float> (static_cast<std::size_t> (3 * sr), 0.0f));
    const double at = 1.0;
    click[0][static_cast<std::size_t> (at * sr)] = click[1][static_cast<std::size_t> (at * sr)] = 0.8f;

    struct Case { double rate, semitones; StretchMode mode; };
    for (const auto& c : { Case { 0.5, 0, StretchMode::smooth }, Case { 0.5, 0, StretchMode::crisp }, Case { 0.75, 0, StretchMode::crisp },
                           Case { 1.25, 0, StretchMode::smooth }, Case { 2.0, 0, StretchMode::crisp }, Case { 1.0, 7, StretchMode::crisp },
                           Case { 0.5, -5, StretchMode::crisp }, Case { 1.5, 3, StretchMode::smooth }, Case { 1.0, 0, StretchMode::smooth } })
    {
        const auto out = render (click, c.rate, c.semitones, c.mode);
        ASSERT_EQ (out.size(), 2u);
        EXPECT_NEAR (static_cast<double> (out[0].size()), std::ceil (3 * sr / c.rate), 1.0);
        const auto peak = std::max_element (out[0].begin(), out[0].end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }) - out[0].begin();
        EXPECT_NEAR (static_cast<double> (peak), at * sr / c.rate, 2.0)
            << "rate " << c.rate << ", pitch " << c.semitones << (c.mode == StretchMode::crisp ? ", crisp" : ", smooth");
    }
}

TEST (StretchRenderer, KeepsAMonoInputMono)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    const auto out = render (Channels { chord (ms (500), 0.0)[0] }, 0.5, 0.0, StretchMode::smooth);
    EXPECT_EQ (out.size(), 1u);
}

TEST (CrispStretch, DrumAttacksStaySharpWithoutPreEcho)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    auto input = chord (static_cast<int> (8 * sr), 0.0);
    const auto onsets = addDrums (input);
    const auto original = medianFigures (input, onsets, 1.0);

    for (double rate : { 0.5, 0.75 })
    {
        const auto crisp = medianFigures (render (input, rate, 0.0, StretchMode::crisp), onsets, rate);
        const auto smooth = medianFigures (render (input, rate, 0.0, StretchMode::smooth), onsets, rate);
        EXPECT_LE (crisp.riseMs, 5.6) << "rate " << rate;
        EXPECT_LE (crisp.riseMs, original.riseMs + 1.0) << "rate " << rate;
        EXPECT_LE (crisp.preEchoDb, -13.0) << "rate " << rate;
        // The fixture shows the smear it is about: the plain stretch rises much more slowly.
        EXPECT_GT (smooth.riseMs, 2.0 * crisp.riseMs) << "rate " << rate;
    }
}

// A hit that rings on is taken out of the plain stretch for its first 75 ms and returned to it
// after; the return must not be heard as a second hit, however much the track is slowed.
TEST (CrispStretch, ARingingHitIsHeardOnceAtEveryRate)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    auto input = chord (static_cast<int> (6 * sr), 0.0);
    const auto onsets = addRingingHits (input);
    const auto original = medianFigures (input, onsets, 1.0);
    ASSERT_EQ (original.doubled, 0.0) << "the fixture itself";

    for (double rate : { 0.25, 0.5, 0.75 })
    {
        const auto crisp = medianFigures (render (input, rate, 0.0, StretchMode::crisp), onsets, rate);
        EXPECT_EQ (crisp.doubled, 0.0) << "rate " << rate;
        EXPECT_LE (crisp.riseMs, 5.6) << "rate " << rate;
        EXPECT_LE (crisp.preEchoDb, -13.0) << "rate " << rate;
    }
}

// A soft stroke just before a hit is an attack of its own; the hit, coming while the stroke's
// attack fades, must still be taken whole and placed at its own stretched time.
TEST (CrispStretch, AHitRightAfterAGhostStrokeStaysSharp)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    auto input = chord (static_cast<int> (6 * sr), 0.0);
    const auto onsets = addGhostedHits (input);
    const auto original = medianFigures (input, onsets, 1.0);
    ASSERT_EQ (original.doubled, 0.0) << "the fixture itself";

    for (double rate : { 0.5, 0.75 })
    {
        const auto crisp = medianFigures (render (input, rate, 0.0, StretchMode::crisp), onsets, rate);
        EXPECT_LE (crisp.riseMs, 5.6) << "rate " << rate;
        EXPECT_LE (crisp.preEchoDb, -13.0) << "rate " << rate;
        EXPECT_EQ (crisp.doubled, 0.0) << "rate " << rate;
    }
}

// A hit that holds its level: the kept attack fades while the plain stretch brings the band back
// after it. The two must hand over without a deep dip, which would be heard as the hit struck again.
TEST (CrispStretch, AHeldHitKeepsItsLevelThroughTheHandOver)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    auto input = chord (static_cast<int> (6 * sr), 0.0);
    const auto onsets = addHeldHits (input);
    const double original = medianDipDb (input, onsets, 1.0);

    ASSERT_GE (original, -3.0) << "the fixture itself";

    // Where the kept attack faded over its whole fall, the band dipped by 16 dB at 0.5 and by
    // 7 dB at 0.75, and at 0.75 that dip ends within 60 ms of the hit. A dip of 6 dB halves
    // the band, enough for its return to be heard as a second hit.
    struct Case { double rate, deepestDb; };
    for (const auto& c : { Case { 0.5, -10.0 }, Case { 0.75, -6.0 } })
    {
        const double crisp = medianDipDb (render (input, c.rate, 0.0, StretchMode::crisp), onsets, c.rate);
        const double smooth = medianDipDb (render (input, c.rate, 0.0, StretchMode::smooth), onsets, c.rate);
        EXPECT_GE (crisp, c.deepestDb) << "rate " << c.rate;
        EXPECT_GE (smooth, -3.0) << "rate " << c.rate << ": the plain stretch keeps the level";
    }
}

TEST (CrispStretch, HeldChordsAndVibratoAreStretchedExactlyAsInSmoothMode)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    for (double cents : { 0.0, 30.0 })
        for (double rate : { 0.5, 0.75, 1.5 })
        {
            const auto input = chord (static_cast<int> (3 * sr), cents);
            EXPECT_EQ (render (input, rate, 0.0, StretchMode::crisp), render (input, rate, 0.0, StretchMode::smooth))
                << "vibrato " << cents << " cents, rate " << rate;
        }
}

TEST (CrispStretch, ASteadySineKeepsItsLevelAndPitch)
{
    Renderer render;
    ASSERT_TRUE (render.temp.isReady());
    const double f = 440.0;
    Channels sine (2, std::vector<float> (static_cast<std::size_t> (4 * sr)));
    for (std::size_t n = 0; n < sine[0].size(); ++n)
        sine[0][n] = sine[1][n] = static_cast<float> (0.3 * std::sin (2.0 * pi * f * static_cast<double> (n) / sr));

    struct Case { double rate, semitones; };
    for (const auto& c : { Case { 0.5, 0 }, Case { 0.75, 0 }, Case { 1.0, 5 }, Case { 0.75, -7 }, Case { 1.0, 0.5 } })
    {
        const auto out = render (sine, c.rate, c.semitones, StretchMode::crisp);
        const int from = ms (500), to = static_cast<int> (out[0].size()) - ms (500);
        const double expected = f * std::exp2 (c.semitones / 12.0);
        const double cents = 1200.0 * std::log2 (measuredFrequency (out[0], from, to, expected) / expected);
        EXPECT_LE (levelRangeDb (out[0], from, to), 0.5) << "rate " << c.rate << ", pitch " << c.semitones;
        // Untransposed the stretch keeps the pitch exactly; transposed, within the grid's 0.5 cent.
        EXPECT_LE (std::abs (cents), c.semitones == 0 ? 0.01 : 0.5) << "rate " << c.rate << ", pitch " << c.semitones;
    }
}

// Switching the mode while playing neither flushes nor clicks: on held notes the output stays
// sample for sample that of smooth mode, and the mode survives the flush of a seek or load.
TEST (CrispStretch, SwitchingModesWhilePlayingKeepsTheStream)
{
    const auto input = chord (static_cast<int> (6 * sr), 20.0);
    auto play = [&] (bool toggle)
    {
        juce::AudioBuffer<float> source (2, static_cast<int> (input[0].size()));
        for (int c = 0; c < 2; ++c)
            source.copyFrom (c, 0, input[static_cast<std::size_t> (c)].data(), source.getNumSamples());
        juce::MemoryAudioSource memory (source, false);
        larkpin::StretchAudioSource stretch (&memory);
        stretch.setRate (0.5);
        stretch.prepareToPlay (256, sr);
        std::vector<float> out;
        juce::AudioBuffer<float> block (2, 256);
        for (int b = 0; b < 800; ++b)
        {
            if (toggle && b % 37 == 0)
                stretch.setMode (stretch.getMode() == StretchMode::crisp ? StretchMode::smooth : StretchMode::crisp);
            stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
            out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + 256);
        }
        return out;
    };
    EXPECT_EQ (play (true), play (false));

    juce::AudioBuffer<float> quiet (2, 4096);
    quiet.clear();
    juce::MemoryAudioSource silence (quiet, true);
    larkpin::StretchAudioSource stretch (&silence);
    stretch.setMode (StretchMode::crisp);
    stretch.requestReset();
    stretch.prepareToPlay (256, sr);
    EXPECT_EQ (stretch.getMode(), StretchMode::crisp);
}
