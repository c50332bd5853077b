#pragma once

#include "analysis/TrackAnalysis.h"
#include "host/CancelRequests.h"
#include "loading/RunningCommands.h"
#include "playback/LevellingGain.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace larkpin
{

// The loaded file as seen by work beside playback: its session and a reader of its own.
struct LoadedTrack
{
    juce::String sessionId;
    std::unique_ptr<juce::AudioFormatReader> reader;   // null while no file is loaded
};

// "analyze" and "normalize": the track analysis and the loudness measurement run on one
// worker thread of the lowest priority, one job at a time, on a reader of their own, so
// playback, the input analysis and the commands go on meanwhile. A job's loudness, once
// known, sets the levelling gain of the track it was measured on. An analysis is a running
// command under its request id: cancelling that id, or the engine stopping, ends it.
class AnalyzeCommand
{
public:
    using TrackOpener = std::function<LoadedTrack()>;

    AnalyzeCommand (TrackOpener openLoadedTrack, LevellingGain& gain, RunningCommands& runningCommands,
                    CancelRequests& cancelRequests);
    ~AnalyzeCommand();

    // "analyze": answers "trackanalysis" after "analyzeprogress" lines, or a request-error.
    // Cancels a running analysis.
    void analyze (const juce::String& requestId);

    // "normalize": a target in LUFS turns levelling on (also for later files), void turns it
    // off. Answers "normalizechange".
    void normalize (std::optional<double> targetLufs);

    // Around every load: the one before cancels what runs on the old file, the one after
    // measures the new file when levelling is on.
    void trackChanging();
    void trackChanged();

    // Engine exit: ends a running job without answering it.
    void shutdown();

    AnalyzeCommand (const AnalyzeCommand&) = delete;
    AnalyzeCommand& operator= (const AnalyzeCommand&) = delete;

private:
    struct Job
    {
        juce::String requestId;                           // empty: a loudness measurement for levelling
        juce::String sessionId;
        std::unique_ptr<juce::AudioFormatReader> reader;
        std::optional<LoudnessFigures> knownLoudness;
        int trackGeneration = 0;
        RunningCommands::Ticket ticket;                   // an analysis' entry in the running commands
    };

    void start (Job job);
    bool isCancelled (const Job& job) const noexcept;
    void cancelRunning();
    // True when it ended by a cancel.
    bool runAnalysis (Job& job);
    void runMeasurement (Job& job);
    std::optional<LoudnessFigures> measure (Job& job, const AnalysisProgress& progress);
    // With stateMutex held.
    void publishLoudness (int generation, const LoudnessFigures& loudness);
    void applyGain (double decibels);
    void sendNormalizeChange();

    TrackOpener openLoadedTrack;
    LevellingGain& levellingGain;
    RunningCommands& running;
    CancelRequests& cancelRequests;

    // Serialises the commands and load notifications (which may come from the loader's
    // thread); held while a cancelled job is joined, so never taken by the worker.
    std::mutex controlMutex;
    std::thread worker;
    std::atomic<bool> cancel { false };
    std::atomic<bool> quitting { false };

    // Shared with the worker.
    std::mutex stateMutex;
    int trackGeneration = 0;
    juce::String trackSessionId;
    bool trackLoaded = false;
    std::optional<LoudnessFigures> trackLoudness;
    std::optional<double> target;
    double gainDb = 0.0;
    bool jobMeasuresTrack = false;   // the running job will publish the loaded file's loudness
};

} // namespace larkpin
