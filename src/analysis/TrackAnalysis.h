#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace larkpin
{

// What a backing track holds, in file seconds: its beat grid, key, chord timeline and
// loudness. Filled by the track analysis (rhythm, key, chords) and the loudness meter.

struct KeyEstimate
{
    std::string tonic;          // C C# D D# E F F# G G# A A# B
    std::string mode;           // "major" or "minor"
    double confidence = 0.0;    // 0..1
};

struct ChordSpan
{
    double start = 0.0;
    double end = 0.0;
    std::string root;           // as the tonic, or "N" where nothing harmonic sounds
    std::string quality;        // maj min 7 maj7 min7 5 sus2 sus4 dim aug, "" with root "N"
};

struct LoudnessFigures
{
    double integratedLufs = 0.0;
    double truePeakDbtp = 0.0;
    double rangeLu = 0.0;
};

struct TrackAnalysis
{
    double duration = 0.0;
    double tempo = 0.0;                 // BPM, as a musician counts it
    int beatsPerBar = 4;                // 2, 3, 4 or 6
    std::vector<double> beats;
    std::vector<double> downbeats;
    KeyEstimate key;
    std::vector<ChordSpan> chords;      // tiles [0, duration) without gaps or overlaps
    LoudnessFigures loudness;
};

// Called now and then with the share done (0..1); returning false stops the work, which
// then returns nothing.
using AnalysisProgress = std::function<bool (double fraction)>;

// Tempo, beats, downbeats, meter, key and chords of the whole file the reader reads.
// Leaves `loudness` at its defaults.
std::optional<TrackAnalysis> analyzeTrack (juce::AudioFormatReader& reader, const AnalysisProgress& progress);

// Integrated loudness, true peak and loudness range of the whole file.
std::optional<LoudnessFigures> measureLoudness (juce::AudioFormatReader& reader, const AnalysisProgress& progress);

} // namespace larkpin
