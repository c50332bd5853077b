// Cost and quality of the time-stretch engine, side by side with independent peers.
//
// Every stretcher renders 48 kHz stereo in 256-sample output blocks from the same music-like
// input (a few harmonic tones with tremolo and a little noise), pulling as much input as the
// rate demands. Printed after the Google Benchmark table:
//   - CPU milliseconds per second of output, real-time factor, and our time over each peer's;
//   - a quality table: a 220 Hz tone with five harmonics (plus a −100 dBFS noise floor)
//     stretched at each rate: fundamental error in cents, steady-state level change in dB,
//     the latency each one reports and the measured delay of a tone onset, both in seconds of
//     output (the onset delay is when the output first reaches half its steady level, minus
//     the onset's time in a delay-free stretch, onset / rate);
//   - the cost of single 256-sample process calls of our engine (median, 99th percentile,
//     maximum) against the audio thread's budget of 5333 µs;
//   - transposition by ±7 semitones at rates 0.5, 1 and 1.5: CPU milliseconds per second of
//     output of our StretchAudioSource (resampler and engine) against our engine's own cost at
//     the same rate untransposed, and against the peers doing the same shift at the same rate,
//     with the fundamental error of each on the 220 Hz tone.
// Figures are printed, never asserted.

#include "CpuTimeReporter.h"
#include "playback/StretchAudioSource.h"
#include "stretch/StretchEngine.h"

#include <benchmark/benchmark.h>

#ifdef LARKPIN_HAVE_PEERS
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <complex>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr double pi = 3.14159265358979323846;
const double rates[] = { 0.5, 0.75, 1.25, 2.0 };
const double transposeRates[] = { 0.5, 1.0, 1.5 };
const double transposeSemitones[] = { -7.0, 7.0 };

using Channels = std::vector<std::vector<float>>;

// 20 s of stereo: three harmonic voices (G3, B3, D4 with 8 partials each), a 3 Hz tremolo,
// different per channel, noise at −50 dBFS and a hi-hat every 150 ms.
const Channels& musicLikeInput()
{
    static const Channels input = []
    {
        const int length = static_cast<int> (20 * sampleRate);
        Channels x (2, std::vector<float> (static_cast<std::size_t> (length)));
        std::mt19937 random (1);
        std::normal_distribution<float> noise (0.0f, 0.003f);
        const double roots[] = { 196.0, 246.94, 293.66 };
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < length; ++n)
            {
                const double t = n / sampleRate;
                double v = 0;
                for (int voice = 0; voice < 3; ++voice)
                    for (int h = 1; h <= 8; ++h)
                        v += 0.08 / h * std::sin (2.0 * pi * roots[voice] * h * t + voice + h + c);
                v *= 0.8 + 0.2 * std::sin (2.0 * pi * 3.0 * t + c);
                x[static_cast<std::size_t> (c)][static_cast<std::size_t> (n)] = static_cast<float> (v) + noise (random);
            }
        // A hi-hat-like hit every 150 ms (differentiated noise, 20 ms decay), so that the crisp
        // mode's attack path runs as often as on a busy drum track.
        std::normal_distribution<float> white (0.0f, 0.1f);
        for (int at = 4800; at + 9600 < length; at += 7200)
        {
            float last = 0.0f;
            for (int j = 0; j < 9600; ++j)
            {
                const float w = white (random);
                const float hit = (w - last) * static_cast<float> (std::exp (-j / (0.02 * sampleRate)));
                last = w;
                x[0][static_cast<std::size_t> (at + j)] += hit;
                x[1][static_cast<std::size_t> (at + j)] += 0.8f * hit;
            }
        }
        return x;
    }();
    return input;
}

// 220 Hz with harmonics 2 … 5 at 1/h, peak about 0.5, over a −100 dBFS noise floor. One peer
// behaves erratically on exactly noiseless tones. Silent for the first `silentSeconds`.
Channels harmonicTone (double seconds, double silentSeconds)
{
    const int length = static_cast<int> (seconds * sampleRate);
    const int onset = static_cast<int> (silentSeconds * sampleRate);
    Channels x (2, std::vector<float> (static_cast<std::size_t> (length)));
    std::mt19937 random (2);
    std::normal_distribution<float> noise (0.0f, 1e-5f);
    for (int n = 0; n < length; ++n)
    {
        double v = 0;
        if (n >= onset)
            for (int h = 1; h <= 5; ++h)
                v += 0.22 / h * std::sin (2.0 * pi * 220.0 * h * (n - onset) / sampleRate);
        const float s = static_cast<float> (v);
        x[0][static_cast<std::size_t> (n)] = s + noise (random);
        x[1][static_cast<std::size_t> (n)] = s + noise (random);
    }
    return x;
}

// Reads the input from the start, looping, in contiguous runs.
struct InputCursor
{
    explicit InputCursor (const Channels& source) : x (source) {}
    const float* const* take (int count)
    {
        if (position + static_cast<std::size_t> (count) > x[0].size())
            position = 0;
        pointers[0] = x[0].data() + position;
        pointers[1] = x[1].data() + position;
        position += static_cast<std::size_t> (count);
        return pointers;
    }
    const Channels& x;
    std::size_t position = 0;
    const float* pointers[2] {};
};

// One stretcher behind a common face: render one block of output at a fixed rate.
struct Stretcher
{
    virtual ~Stretcher() = default;
    virtual void render (float* const* output, int samples) = 0;
    virtual double reportedLatencySeconds() const = 0;
};

// Ours, driven as StretchAudioSource drives it: floor(n × rate + carried fraction) input
// samples per block of n.
struct OurStretcher final : Stretcher
{
    OurStretcher (const Channels& input, double r, larkpin::StretchMode mode) : cursor (input), rate (r)
    {
        const auto sr = static_cast<double> (static_cast<float> (sampleRate));
        engine.setLayout (2, static_cast<int> (sr * 0.12), static_cast<int> (sr * 0.03));
        engine.setMode (mode);
    }
    void render (float* const* output, int samples) override
    {
        const double wanted = samples * rate + phase;
        const int take = static_cast<int> (std::floor (wanted));
        phase = wanted - take;
        engine.process (cursor.take (take), take, output, samples);
    }
    // StretchAudioSource reports (input + output latency × rate) / sr in seconds of source
    // time; divided by the rate it is in seconds of output, like the peers' figures.
    double reportedLatencySeconds() const override
    {
        return (engine.inputLatencySamples() + engine.outputLatencySamples() * rate) / sampleRate / rate;
    }
    larkpin::StretchEngine engine;
    InputCursor cursor;
    double rate, phase = 0;
};

#ifdef LARKPIN_HAVE_PEERS
struct RubberBandPeer final : Stretcher
{
    RubberBandPeer (const Channels& input, double rate, bool finer, double semitones = 0.0)
        : cursor (input),
          stretcher (static_cast<std::size_t> (sampleRate), 2,
                     RubberBand::RubberBandStretcher::OptionProcessRealTime
                         | (finer ? RubberBand::RubberBandStretcher::OptionEngineFiner
                                  : RubberBand::RubberBandStretcher::OptionEngineFaster),
                     1.0 / rate)
    {
        stretcher.setMaxProcessSize (4096);
        if (semitones != 0.0)
            stretcher.setPitchScale (std::pow (2.0, semitones / 12.0));
    }
    void render (float* const* output, int samples) override
    {
        while (stretcher.available() < samples)
        {
            const int need = std::clamp (static_cast<int> (stretcher.getSamplesRequired()), 1, 4096);
            stretcher.process (cursor.take (need), static_cast<std::size_t> (need), false);
        }
        stretcher.retrieve (output, static_cast<std::size_t> (samples));
    }
    double reportedLatencySeconds() const override { return static_cast<double> (stretcher.getStartDelay()) / sampleRate; }
    InputCursor cursor;
    RubberBand::RubberBandStretcher stretcher;
};

struct SoundTouchPeer final : Stretcher
{
    SoundTouchPeer (const Channels& input, double r, double semitones = 0.0) : cursor (input), rate (r)
    {
        stretcher.setSampleRate (static_cast<unsigned> (sampleRate));
        stretcher.setChannels (2);
        stretcher.setTempo (rate);
        if (semitones != 0.0)
            stretcher.setPitchSemiTones (semitones);
        interleaved.resize (2 * 4096);
    }
    void render (float* const* output, int samples) override
    {
        while (static_cast<int> (stretcher.numSamples()) < samples)
        {
            const int feed = std::max (1, static_cast<int> (std::lround (samples * rate)));
            const float* const* in = cursor.take (feed);
            for (int i = 0; i < feed; ++i)
            {
                interleaved[static_cast<std::size_t> (2 * i)] = in[0][i];
                interleaved[static_cast<std::size_t> (2 * i + 1)] = in[1][i];
            }
            stretcher.putSamples (interleaved.data(), static_cast<unsigned> (feed));
        }
        stretcher.receiveSamples (interleaved.data(), static_cast<unsigned> (samples));
        for (int i = 0; i < samples; ++i)
        {
            output[0][i] = interleaved[static_cast<std::size_t> (2 * i)];
            output[1][i] = interleaved[static_cast<std::size_t> (2 * i + 1)];
        }
    }
    double reportedLatencySeconds() const override
    {
        return const_cast<soundtouch::SoundTouch&> (stretcher).getSetting (SETTING_INITIAL_LATENCY) / sampleRate;
    }
    InputCursor cursor;
    soundtouch::SoundTouch stretcher;
    double rate;
    std::vector<float> interleaved;
};
#endif

// Ours transposing: the whole StretchAudioSource (resampler, then engine) pulling the input.
struct OurTransposer final : Stretcher
{
    // The source the StretchAudioSource pulls from, as the transport would feed it.
    struct CursorSource final : juce::AudioSource
    {
        explicit CursorSource (const Channels& input) : cursor (input) {}
        void prepareToPlay (int, double) override {}
        void releaseResources() override {}
        void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
        {
            const float* const* in = cursor.take (info.numSamples);
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::copy (info.buffer->getWritePointer (c, info.startSample), in[c], info.numSamples);
        }
        InputCursor cursor;
    };

    OurTransposer (const Channels& input, double rate, double semitones, larkpin::StretchMode mode) : source (input), transposer (&source)
    {
        transposer.setMode (mode);
        transposer.prepareToPlay (blockSize, sampleRate);
        transposer.setRate (rate);
        transposer.setPitch (semitones);
    }
    void render (float* const* output, int samples) override
    {
        juce::AudioBuffer<float> view (output, 2, samples);
        transposer.getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, samples));
    }
    double reportedLatencySeconds() const override { return transposer.getLatencySeconds(); }
    CursorSource source;
    larkpin::StretchAudioSource transposer;
};

const char* const stretcherNames[] = { "ours", "ours-crisp", "rubberband-r2", "rubberband-r3", "soundtouch" };

// Untransposed ours is the engine driven directly (so that rate 1 is measured stretching too);
// transposed ours is the StretchAudioSource.
std::unique_ptr<Stretcher> makeStretcher (const std::string& name, const Channels& input, double rate, double semitones = 0.0)
{
    if (name == "ours" || name == "ours-crisp")
    {
        const auto mode = name == "ours" ? larkpin::StretchMode::smooth : larkpin::StretchMode::crisp;
        return semitones == 0.0 ? std::unique_ptr<Stretcher> (std::make_unique<OurStretcher> (input, rate, mode))
                                : std::make_unique<OurTransposer> (input, rate, semitones, mode);
    }
#ifdef LARKPIN_HAVE_PEERS
    if (name == "rubberband-r2")
        return std::make_unique<RubberBandPeer> (input, rate, false, semitones);
    if (name == "rubberband-r3")
        return std::make_unique<RubberBandPeer> (input, rate, true, semitones);
    if (name == "soundtouch")
        return std::make_unique<SoundTouchPeer> (input, rate, semitones);
#endif
    return nullptr;
}

Channels renderSeconds (Stretcher& stretcher, double seconds)
{
    const int blocks = static_cast<int> (seconds * sampleRate / blockSize);
    Channels out (2, std::vector<float> (static_cast<std::size_t> (blocks * blockSize)));
    for (int b = 0; b < blocks; ++b)
    {
        float* pointers[] = { out[0].data() + b * blockSize, out[1].data() + b * blockSize };
        stretcher.render (pointers, blockSize);
    }
    return out;
}

void stretchBlocks (benchmark::State& state, std::string name, double rate, double semitones)
{
    auto stretcher = makeStretcher (name, musicLikeInput(), rate, semitones);
    if (stretcher == nullptr)
    {
        state.SkipWithError ("peer not built in");
        return;
    }
    renderSeconds (*stretcher, 2.0);  // past start-up
    std::vector<float> left (blockSize), right (blockSize);
    float* output[] = { left.data(), right.data() };
    for (auto _ : state)
    {
        stretcher->render (output, blockSize);
        benchmark::DoNotOptimize (left.data());
        benchmark::ClobberMemory();
    }
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter (state.iterations() * blockSize / sampleRate, benchmark::Counter::kIsRate);
}

// ---- quality ----------------------------------------------------------------------------

// Σ x[n]·w[n]·e^(−2πi·f·n/sr) over a Hann-windowed segment (phasor by recurrence).
std::complex<double> toneAt (const std::vector<float>& x, std::size_t start, std::size_t length, double frequency)
{
    static std::vector<double> window;
    if (window.size() != length)
    {
        window.resize (length);
        for (std::size_t n = 0; n < length; ++n)
            window[n] = 0.5 - 0.5 * std::cos (2.0 * pi * (static_cast<double> (n) + 0.5) / static_cast<double> (length));
    }
    const auto step = std::polar (1.0, -2.0 * pi * frequency / sampleRate);
    auto phasor = std::polar (1.0, -2.0 * pi * frequency * static_cast<double> (start) / sampleRate);
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < length; ++n)
    {
        sum += x[start + n] * window[n] * phasor;
        phasor *= step;
    }
    return sum;
}

// The fundamental near `nominal`: the frequency at which the magnitude of the Hann-windowed
// spectrum of a 4 s stretch of steady output peaks, found by ternary search within ±3 Hz.
// Magnitudes rather than phases, so that a stretcher that resets phases is not penalised.
double measuredFundamental (const std::vector<float>& x, std::size_t from, double nominal)
{
    const std::size_t length = std::min<std::size_t> (static_cast<std::size_t> (4.0 * sampleRate), x.size() - from);
    double lo = nominal - 3.0, hi = nominal + 3.0;
    for (int iteration = 0; iteration < 40; ++iteration)
    {
        const double a = lo + (hi - lo) / 3.0, b = hi - (hi - lo) / 3.0;
        if (std::abs (toneAt (x, from, length, a)) < std::abs (toneAt (x, from, length, b)))
            lo = a;
        else
            hi = b;
    }
    return 0.5 * (lo + hi);
}

double rmsOf (const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t n = from; n < to; ++n)
        sum += static_cast<double> (x[n]) * x[n];
    return std::sqrt (sum / static_cast<double> (to - from));
}

// Output time at which the short-time level first reaches half its steady value, minus the
// time the onset would have in a delay-free stretch (onset / rate), in seconds of output.
double measuredOnsetDelay (const std::vector<float>& y, double onsetSeconds, double rate, double steadyRms)
{
    const std::size_t window = 240;
    for (std::size_t n = 0; n + window < y.size(); n += 48)
        if (rmsOf (y, n, n + window) >= 0.5 * steadyRms)
            return static_cast<double> (n + window / 2) / sampleRate - onsetSeconds / rate;
    return -1.0;
}

void printQualityTable()
{
    const double onsetSeconds = 1.0;
    const auto tone = harmonicTone (30.0, onsetSeconds);
    const double inputRms = rmsOf (tone[0], static_cast<std::size_t> (2 * sampleRate), tone[0].size());

    std::printf ("\nQuality: 220 Hz + harmonics 2-5, -100 dBFS noise floor, 48 kHz stereo, 256-sample blocks\n");
    std::printf ("%-15s %5s %16s %14s %19s %19s\n", "stretcher", "rate", "fundamental ¢", "level dB", "reported latency s", "onset delay s");
    for (const char* name : stretcherNames)
        for (double rate : rates)
        {
            auto stretcher = makeStretcher (name, tone, rate);
            if (stretcher == nullptr)
                continue;
            const auto out = renderSeconds (*stretcher, 10.0);
            const auto& y = out[0];
            const auto steadyFrom = static_cast<std::size_t> (4.0 * sampleRate);
            const double f = measuredFundamental (y, steadyFrom, 220.0);
            const double cents = 1200.0 * std::log2 (f / 220.0);
            const double steadyRms = rmsOf (y, steadyFrom, y.size());
            const double levelDb = 20.0 * std::log10 (steadyRms / inputRms);
            std::printf ("%-15s %5.2f %+16.5f %+14.3f %19.4f %19.4f\n", name, rate, cents, levelDb,
                         stretcher->reportedLatencySeconds(), measuredOnsetDelay (y, onsetSeconds, rate, steadyRms));
        }
}

// ---- single call cost ------------------------------------------------------------------------

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double> (t.tv_sec) + 1e-9 * static_cast<double> (t.tv_nsec);
}

// Per call: the thread's CPU time (what the engine costs) and the wall time (what the audio
// thread would wait, including time the shared machine gave to other processes).
void printCallCostTable()
{
    std::printf ("\nSingle process calls of our engine, 256 output samples, 48 kHz stereo, 30 s per rate (budget 5333 us)\n");
    std::printf ("%6s %5s %8s | %10s %10s %10s %9s | %10s %10s %10s\n", "mode", "rate", "calls", "cpu median", "cpu p99", "cpu max",
                 "p99/budg", "wall med", "wall p99", "wall max");
    for (const auto mode : { larkpin::StretchMode::smooth, larkpin::StretchMode::crisp })
    for (double rate : rates)
    {
        OurStretcher stretcher (musicLikeInput(), rate, mode);
        renderSeconds (stretcher, 2.0);
        std::vector<float> left (blockSize), right (blockSize);
        float* output[] = { left.data(), right.data() };
        const int calls = static_cast<int> (30.0 * sampleRate / blockSize);
        std::vector<double> cpu, wall;
        cpu.reserve (static_cast<std::size_t> (calls));
        wall.reserve (static_cast<std::size_t> (calls));
        for (int i = 0; i < calls; ++i)
        {
            const double cpuStart = threadCpuSeconds();
            const auto wallStart = std::chrono::steady_clock::now();
            stretcher.render (output, blockSize);
            const auto wallEnd = std::chrono::steady_clock::now();
            cpu.push_back (1e6 * (threadCpuSeconds() - cpuStart));
            wall.push_back (std::chrono::duration<double, std::micro> (wallEnd - wallStart).count());
        }
        std::sort (cpu.begin(), cpu.end());
        std::sort (wall.begin(), wall.end());
        auto at = [] (const std::vector<double>& v, double q) { return v[static_cast<std::size_t> (q * static_cast<double> (v.size() - 1))]; };
        std::printf ("%6s %5.2f %8d | %10.1f %10.1f %10.1f %8.1f%% | %10.1f %10.1f %10.1f\n",
                     mode == larkpin::StretchMode::crisp ? "crisp" : "smooth", rate, calls, at (cpu, 0.5), at (cpu, 0.99),
                     cpu.back(), 100.0 * at (cpu, 0.99) / 5333.3, at (wall, 0.5), at (wall, 0.99), wall.back());
    }
}

// ---- summary of the benchmark runs ---------------------------------------------------------------

using larkpin::bench::CpuTimeReporter;

std::string benchmarkName (const std::string& stretcher, double rate)
{
    char text[64];
    std::snprintf (text, sizeof text, "Stretch/%s/%.2f", stretcher.c_str(), rate);
    return text;
}

std::string transposeName (const std::string& stretcher, double rate, double semitones)
{
    char text[64];
    std::snprintf (text, sizeof text, "Transpose/%s/%.2f/%+.0f", stretcher.c_str(), rate, semitones);
    return text;
}

// CPU per second of output transposing by ±7 at each rate, side by side with the peers, our
// time over our own untransposed engine's at that rate and over each peer's; then the
// fundamental error of each on the 220 Hz tone (expected 220 · 2^(p/12)).
void printTransposeTable (const CpuTimeReporter& reporter)
{
    auto msPerSecond = [&] (const std::string& name)
    {
        const double seconds = reporter.cpuSeconds (name, -1.0);
        return seconds < 0.0 ? -1.0 : seconds * 1000.0 * sampleRate / blockSize;
    };
    std::printf ("\nTransposition: CPU ms per second of output (48 kHz stereo, 256-sample blocks); ours over our\n"
                 "untransposed engine at the same rate, and over each peer doing the same shift\n");
    std::printf ("%5s %6s %8s %8s %8s %10s %10s %10s %9s %9s %9s\n", "rate", "pitch", "ours", "ours p0", "ours/p0",
                 "RB R2", "RB R3", "SoundTouch", "ours/R2", "ours/R3", "ours/ST");
    for (double rate : transposeRates)
        for (double p : transposeSemitones)
        {
            const double ours = msPerSecond (transposeName ("ours", rate, p));
            const double plain = msPerSecond (transposeName ("ours", rate, 0.0));
            const double r2 = msPerSecond (transposeName ("rubberband-r2", rate, p));
            const double r3 = msPerSecond (transposeName ("rubberband-r3", rate, p));
            const double st = msPerSecond (transposeName ("soundtouch", rate, p));
            auto ratio = [ours] (double other) { return other > 0 && ours > 0 ? ours / other : 0.0; };
            std::printf ("%5.2f %+6.0f %8.2f %8.2f %8.3f %10.2f %10.2f %10.2f %9.3f %9.3f %9.3f\n", rate, p, ours, plain,
                         ratio (plain), r2, r3, st, ratio (r2), ratio (r3), ratio (st));
        }

    const auto tone = harmonicTone (12.0, 0.0);
    std::printf ("\nTransposition quality: 220 Hz + harmonics 2-5, fundamental error in cents and level change in dB\n");
    std::printf ("%-15s %5s %6s %14s %10s\n", "stretcher", "rate", "pitch", "fundamental ¢", "level dB");
    const double inputRms = rmsOf (tone[0], 0, tone[0].size());
    for (const char* name : stretcherNames)
        for (double rate : transposeRates)
            for (double p : transposeSemitones)
            {
                auto stretcher = makeStretcher (name, tone, rate, p);
                if (stretcher == nullptr)
                    continue;
                const auto out = renderSeconds (*stretcher, 8.0);
                const auto steadyFrom = static_cast<std::size_t> (3.0 * sampleRate);
                const double expected = 220.0 * std::pow (2.0, p / 12.0);
                const double cents = 1200.0 * std::log2 (measuredFundamental (out[0], steadyFrom, expected) / expected);
                const double levelDb = 20.0 * std::log10 (rmsOf (out[0], steadyFrom, out[0].size()) / inputRms);
                std::printf ("%-15s %5.2f %+6.0f %+14.5f %+10.3f\n", name, rate, p, cents, levelDb);
            }
}

void printCostTable (const CpuTimeReporter& reporter)
{
    auto msPerSecond = [&] (const std::string& stretcher, double rate)
    {
        const double seconds = reporter.cpuSeconds (benchmarkName (stretcher, rate), -1.0);
        return seconds < 0.0 ? -1.0 : seconds * 1000.0 * sampleRate / blockSize;
    };
    std::printf ("\nCPU ms per second of output (48 kHz stereo, 256-sample blocks) and our time over each peer's\n");
    std::printf ("%5s %8s %8s %8s %10s %10s %10s %11s %11s %11s %11s %11s\n", "rate", "ours", "RTF", "crisp", "RB R2", "RB R3",
                 "SoundTouch", "ours/R2", "ours/R3", "ours/ST", "crisp/ST", "crisp/ours");
    for (double rate : rates)
    {
        const double ours = msPerSecond ("ours", rate), crisp = msPerSecond ("ours-crisp", rate), r2 = msPerSecond ("rubberband-r2", rate),
                     r3 = msPerSecond ("rubberband-r3", rate), st = msPerSecond ("soundtouch", rate);
        auto ratio = [] (double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        std::printf ("%5.2f %8.2f %8.0f %8.2f %10.2f %10.2f %10.2f %11.3f %11.3f %11.3f %11.3f %11.3f\n", rate, ours, ours > 0 ? 1000.0 / ours : 0.0,
                     crisp, r2, r3, st, ratio (ours, r2), ratio (ours, r3), ratio (ours, st), ratio (crisp, st), ratio (crisp, ours));
    }
}

} // namespace

int main (int argc, char** argv)
{
    // The cost of each stretcher against the others is the point of this table, and the load
    // of a shared machine changes from one second to the next: five repetitions each, run in
    // random order across the stretchers, and the median of each taken.
    for (const char* name : stretcherNames)
        for (double rate : rates)
            benchmark::RegisterBenchmark (benchmarkName (name, rate).c_str(), stretchBlocks, std::string (name), rate, 0.0)
                ->Unit (benchmark::kMicrosecond)
                ->MinTime (1.0)
                ->Repetitions (5)
                ->ReportAggregatesOnly (true);
    // Transposition in the same run: ours untransposed for reference, then each at ±7.
    for (double rate : transposeRates)
    {
        benchmark::RegisterBenchmark (transposeName ("ours", rate, 0.0).c_str(), stretchBlocks, std::string ("ours"), rate, 0.0)
            ->Unit (benchmark::kMicrosecond)
            ->MinTime (1.0);
        for (const char* name : stretcherNames)
            for (double p : transposeSemitones)
                benchmark::RegisterBenchmark (transposeName (name, rate, p).c_str(), stretchBlocks, std::string (name), rate, p)
                    ->Unit (benchmark::kMicrosecond)
                    ->MinTime (1.0);
    }

    std::vector<char*> arguments (argv, argv + argc);
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    arguments.insert (arguments.begin() + 1, interleaving.data());
    argc = static_cast<int> (arguments.size());
    argv = arguments.data();
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    printCostTable (reporter);
    printTransposeTable (reporter);
    printQualityTable();
    printCallCostTable();
    return 0;
}
