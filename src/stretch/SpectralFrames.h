#pragma once

#include "stretch/HalfBinRealFft.h"

#include <vector>

namespace larkpin
{

// The windowed frame machinery of the time-stretch engine: the per-channel input history, the
// analysis of a frame into a half-bin spectrum, and the overlap-add of synthesised spectra
// with division by the accumulated window weight. The engine decides when frames are taken
// and what is synthesised; this class owns the windows, the rings and the latencies.
//
// With B the frame length, H the hop, N the transform size and A, S the window peaks:
// a sound reaches the output B − A input samples after it was written plus S output samples.
// Only setLayout allocates.
class SpectralFrames
{
public:
    void setLayout (int channels, int frameSamples, int hopSamples);
    void reset() noexcept;

    // Appends samples from .. to − 1 of every channel; only the newest B + H are written.
    void writeInput (const float* const* inputs, int from, int to) noexcept;

    // The spectrum of the frame ending delay samples before the newest input, with its time
    // origin at the analysis window's peak: binCount bins into re and im.
    void analyse (int channel, int delay, float* re, float* im) noexcept;

    // Adds one frame's window weight at the output position; once per frame, before the
    // first synthesise of that frame.
    void addWindowProducts() noexcept;

    // Overlap-adds the inverse transform of the binCount bins in re and im at the output
    // position, into channel's output.
    void synthesise (int channel, const float* re, const float* im) noexcept;

    float readOutput (int channel) const noexcept;
    void advanceOutput() noexcept;

    // The same for count consecutive samples (count ≤ B): readOutput of each sample from the
    // output position on, and count advanceOutput calls.
    void readOutput (int channel, float* destination, int count) const noexcept;
    void advanceOutput (int count) noexcept;

    // The input history of one channel (getInputLength samples, the newest just before
    // getInputPosition, circularly) and the output position, for the crisp mode's attack layer.
    float* inputHistory (int channel) noexcept { return inputRing.data() + static_cast<std::size_t> (channel) * static_cast<std::size_t> (inputLength); }
    int getInputLength() const noexcept { return inputLength; }
    int getInputPosition() const noexcept { return inputPos; }
    int getOutputPosition() const noexcept { return outputPos; }

    int getChannels() const noexcept { return channels; }
    int getFrameSamples() const noexcept { return frameSamples; }
    int getHopSamples() const noexcept { return hopSamples; }
    int getFftSize() const noexcept { return fftSize; }
    int getBinCount() const noexcept { return binCount; }
    int getAnalysisOffset() const noexcept { return analysisOffset; }
    int getSynthesisOffset() const noexcept { return synthesisOffset; }
    const std::vector<float>& getAnalysisWindow() const noexcept { return analysisWindow; }
    const std::vector<float>& getSynthesisWindow() const noexcept { return synthesisWindow; }

    int inputLatencySamples() const noexcept { return frameSamples - analysisOffset; }
    int outputLatencySamples() const noexcept { return synthesisOffset; }

    // Kaiser β for a window bandwidth b = B / H.
    static double kaiserBeta (double bandwidth) noexcept;

private:
    void buildWindows();

    int channels = 0, frameSamples = 0, hopSamples = 0, fftSize = 0, binCount = 0, inputLength = 0;
    int analysisOffset = 0, synthesisOffset = 0;
    std::vector<float> analysisWindow, synthesisWindow;
    std::vector<float> windowProduct;  // analysisWindow[i − d] × synthesisWindow[i] × N, d = S − A
    HalfBinRealFft fft;

    std::vector<float> inputRing, outputRing, windowProducts, timeBuffer;
    int inputPos = 0, outputPos = 0;
};

} // namespace larkpin
