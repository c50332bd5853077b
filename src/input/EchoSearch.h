#pragma once

#include <vector>

namespace larkpin
{

// The round-trip test signal: a linear chirp from 300 Hz to 8 kHz (at most 0.4 of the rate)
// lasting 100 ms, with 10 ms raised-cosine ends and a peak of -12 dBFS (0.2512).
std::vector<float> makeRoundTripSignal (double sampleRate);

inline constexpr float roundTripSignalPeak = 0.25118864f;

// Where a known signal starts in a recording, by cross-correlation.
struct Echo
{
    bool found = false;
    double lagSamples = 0.0;     // start of the signal in the recording, interpolated between samples
    double confidence = 0.0;     // 1 - (largest side peak / main peak), side peaks more than 1 ms away
    double correlation = 0.0;    // normalised correlation of the signal with the recording at the lag
};

// Searches every lag at which the whole signal fits in the recording. Found when the main peak
// stands out (confidence at least 0.5) and the recording there resembles the signal
// (normalised correlation at least 0.2); either polarity counts. Allocates; not for the
// audio thread.
Echo findEcho (const std::vector<float>& recording, const std::vector<float>& signal, double sampleRate);

} // namespace larkpin
