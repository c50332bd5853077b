#pragma once

#include "input/CaptureState.h"
#include "input/FrameAnalyzer.h"

#include <atomic>
#include <vector>

namespace larkpin
{

// The analysis thread's body: drains the captured input into a rolling history and, at most
// every 35 ms, analyses the newest frame of the running input session and writes one
// "input-analysis" event. Returns when stopThreads is set.
class AnalysisWorker
{
public:
    static constexpr int historyLimit = 32768;

    AnalysisWorker (CaptureState& capture, SessionConfig& config, const std::atomic<bool>& stopThreads);

    void run();

private:
    void drainCapture();

    CaptureState& capture;
    SessionConfig& config;
    const std::atomic<bool>& stopThreads;
    FrameAnalyzer analyzer;
    std::vector<float> captureHistory;
    std::vector<float> frame;
    // The worker's own copies of the session's expectations, reused between cycles.
    PitchContext context;
    std::vector<ChordJob> jobs;
};

// Builds the "input-analysis" event and writes it.
void emitInputAnalysisEvent (const CaptureState& capture, const juce::String& sessionId, int id,
                             const AnalysisResult& result, double analysisMs);

} // namespace larkpin
