#pragma once

#include "input/PitchContext.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace larkpin
{

// What the device callback shares with the analysis worker and the input commands: the
// captured-input ring (one producer, one consumer) and the settings the callback reads as
// atomics once per block or per sample.
struct CaptureState
{
    static constexpr int fifoCapacity = 262144;

    juce::AbstractFifo captureFifo { fifoCapacity };
    std::vector<float> captureBuffer = std::vector<float> (fifoCapacity, 0.0f);
    std::atomic<bool> captureActive { false };
    std::atomic<std::uint64_t> captureGeneration { 0 };
    std::atomic<int> inputChannel { 0 };
    std::atomic<int> outputChannel { 0 };
    std::atomic<float> inputGain { 1.0f };
    std::atomic<double> deviceSampleRate { 0.0 };
    std::atomic<double> inputLatencyMs { 0.0 };
    std::atomic<double> capturedAtMs { 0.0 };

    // Guards the ring's reset and read side and the sample-rate hand-over; never held
    // together with SessionConfig::configMutex.
    std::mutex analysisMutex;
    std::condition_variable analysisCv;
};

// The input session's configuration as the analysis worker reads it.
struct SessionConfig
{
    std::mutex configMutex;
    juce::String inputSessionId;
    PitchContext pitchContext;
    std::vector<ChordJob> chordJobs;
    int analysisId = 0;

    std::atomic<double> pitchToleranceCents { 50.0 };
    std::atomic<double> chordHitRatio { 0.6 };
};

} // namespace larkpin
