#include "analysis/TrackAnalysis.h"

#include "BeatScoring.h"
#include "support/TestAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace larkpin
{
namespace
{
// Grooves whose tracker pulse is a multiple or a fraction of the beat a musician counts: fast
// punk, whose backbeat is nearly as strong as its downbeats (the tracker likes half of it), and a
// drumless 6/8 arpeggio (the tracker likes two of its eighths).
enum class Style { punk, arpeggioSixEight };

struct Groove
{
    std::string name;
    Style style;
    double countedBpm;          // the beat a musician counts (6/8: the dotted quarter)
    int beatsPerBar;            // counted beats per bar
    int eighthsPerBeat;         // 2, or 3 for a compound beat
    std::vector<int> beatsPerBarAccepted;
};

constexpr double rate = 44100.0;

double midiHz (double note) { return 440.0 * std::pow (2.0, (note - 69.0) / 12.0); }

struct Track
{
    std::vector<float> samples;
    std::vector<double> beats;      // counted beats, seconds
};

class Renderer
{
public:
    explicit Renderer (double seconds) : out ((size_t) (seconds * rate), 0.0f) {}

    // A 3 ms attack and a 10 ms release: a note that stops dead clicks, and a click is an onset.
    static double envelope (double t, double length) { return std::min ({ 1.0, t / 0.003, std::max (0.0, (length - t) / 0.01) }); }

    void tone (double start, double hz, double amplitude, double length, double decay)
    {
        const auto from = (size_t) (start * rate);
        for (size_t i = 0; i < (size_t) (length * rate) && from + i < out.size(); ++i)
        {
            const double t = (double) i / rate;
            double v = 0.0;
            for (int h = 1; h <= 4; ++h)
                v += std::pow (0.5, h - 1) * std::sin (2.0 * M_PI * hz * h * t);
            out[from + i] += (float) (amplitude * v * std::exp (-t / decay) * envelope (t, length));
        }
    }

    // Root, fifth and octave through a soft clipper, as an overdriven guitar plays them.
    void powerChord (double start, double rootHz, double amplitude, double length)
    {
        const auto from = (size_t) (start * rate);
        for (size_t i = 0; i < (size_t) (length * rate) && from + i < out.size(); ++i)
        {
            const double t = (double) i / rate;
            const double v = std::sin (2.0 * M_PI * rootHz * t) + std::sin (2.0 * M_PI * rootHz * 1.5 * t)
                           + 0.7 * std::sin (2.0 * M_PI * rootHz * 2.0 * t);
            out[from + i] += (float) (amplitude * std::tanh (3.0 * v) * std::exp (-t / 0.4) * envelope (t, length));
        }
    }

    void kick (double start, double amplitude)
    {
        const auto from = (size_t) (start * rate);
        for (size_t i = 0; i < (size_t) (0.2 * rate) && from + i < out.size(); ++i)
        {
            const double s = (double) i / rate;
            out[from + i] += (float) (amplitude * std::sin (2.0 * M_PI * (50.0 + 80.0 * std::exp (-s / 0.02)) * s) * std::exp (-s / 0.08));
        }
    }

    void noise (double start, double amplitude, double decay)
    {
        const auto from = (size_t) (start * rate);
        for (size_t i = 0; i < (size_t) (4.0 * decay * rate) && from + i < out.size(); ++i)
            out[from + i] += amplitude * uniform (generator) * (float) std::exp (-(double) i / rate / decay);
    }

    std::vector<float> out;

private:
    std::mt19937 generator { 11 };
    std::uniform_real_distribution<float> uniform { -1.0f, 1.0f };
};

// Twelve bars of A minor, i-bVI-bVII-i, a bar each, and a second of ring at the end.
Track render (const Groove& g)
{
    const int roots[] = { 9, 5, 7, 9 };
    const double beat = 60.0 / g.countedBpm, eighth = beat / g.eighthsPerBeat;
    const int bars = 12, eighthsPerBar = g.beatsPerBar * g.eighthsPerBeat;
    Track track;
    Renderer r (bars * g.beatsPerBar * beat + 1.0);
    for (int bar = 0; bar < bars; ++bar)
    {
        const int root = roots[bar % 4];
        for (int e = 0; e < eighthsPerBar; ++e)
        {
            const double t = (bar * eighthsPerBar + e) * eighth;
            const bool onBeat = e % g.eighthsPerBeat == 0;
            const int beatInBar = e / g.eighthsPerBeat;
            if (onBeat)
                track.beats.push_back (t);
            switch (g.style)
            {
                case Style::punk:
                    // Kick on 1 and 3 with an open hat, snare on 2 and 4 with a closed one, a softer
                    // kick on every "and".
                    if (onBeat && beatInBar % 2 == 0)
                        r.kick (t, 0.6), r.noise (t, 0.1f, 0.08);
                    else if (onBeat)
                        r.noise (t, 0.33f, 0.04), r.noise (t, 0.08f, 0.015);
                    else
                        r.kick (t, 0.3);
                    r.tone (t, midiHz (33 + root), 0.22, eighth, 0.3);
                    r.powerChord (t, midiHz (45 + root), e == 0 ? 0.12 : 0.09, eighth * 0.9);
                    break;
                case Style::arpeggioSixEight:
                {
                    const int chord[] = { 0, 3, 7, 12, 7, 3 };
                    const int third = root == 9 ? 3 : 4;
                    const int interval = chord[e % 6] == 3 ? third : chord[e % 6];
                    if (onBeat)
                        r.tone (t, midiHz (33 + root + (beatInBar % 2 ? 7 : 0)), 0.2, beat * 0.9, 0.8);
                    r.tone (t, midiHz (57 + root + interval), e == 0 ? 0.12 : 0.08, eighth * 1.5, 0.5);
                    break;
                }
            }
        }
    }
    track.samples = std::move (r.out);
    return track;
}

std::unique_ptr<juce::AudioFormatReader> readerFor (const std::vector<float>& mono)
{
    auto bytes = std::make_shared<std::string> (test::floatWav (mono, mono, (int) rate));
    juce::WavAudioFormat wav;
    return std::unique_ptr<juce::AudioFormatReader> (
        wav.createReaderFor (new juce::MemoryInputStream (bytes->data(), bytes->size(), true), true));
}

using test::shareFound;

void PrintTo (const Groove& g, std::ostream* out) { *out << g.name; }

class CountedTempo : public ::testing::TestWithParam<Groove> {};

TEST_P (CountedTempo, IsTheBeatAMusicianCounts)
{
    const auto& g = GetParam();
    const auto track = render (g);
    auto reader = readerFor (track.samples);
    ASSERT_NE (reader, nullptr);
    const auto analysis = analyzeTrack (*reader, [] (double) { return true; });
    ASSERT_TRUE (analysis.has_value());

    EXPECT_NEAR (analysis->tempo, g.countedBpm, 0.04 * g.countedBpm);
    EXPECT_GE (shareFound (track.beats, analysis->beats), 0.9) << "counted beats found";
    EXPECT_GE (shareFound (analysis->beats, track.beats), 0.9) << "beats where none is counted";
    ASSERT_FALSE (analysis->beats.empty());
    EXPECT_LE (analysis->beats.back(), track.beats.back() + 0.07) << "beats in the ring after the last bar";
    const auto& accepted = g.beatsPerBarAccepted;
    EXPECT_TRUE (std::find (accepted.begin(), accepted.end(), analysis->beatsPerBar) != accepted.end())
        << "beats per bar " << analysis->beatsPerBar;
}

INSTANTIATE_TEST_SUITE_P (Grooves, CountedTempo, ::testing::Values (
    Groove { "punk172", Style::punk, 172.0, 4, 2, { 4 } },
    Groove { "drumlessSixEight70", Style::arpeggioSixEight, 70.0, 2, 3, { 2, 6 } }),
    [] (const ::testing::TestParamInfo<Groove>& info) { return info.param.name; });

} // namespace
} // namespace larkpin
