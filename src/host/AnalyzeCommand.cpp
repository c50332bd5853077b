/*
 * Runs "analyze" and "normalize" on one background worker, and keeps the levelling gain in step
 * with the loaded file's measured loudness. Callers (commands and the loader's load notifications)
 * enter under controlMutex, stop any running job with cancelRunning, then hand a Job to start,
 * which runs it on a fresh thread. The worker and the callers share the track state under
 * stateMutex. A result is published only if its trackGeneration still matches, so loudness
 * measured on a replaced file is dropped. trackChanging must come before a load and trackChanged
 * after it.
 */
#include "host/AnalyzeCommand.h"

#include "analysis/LoudnessMeter.h"
#include "host/EventWriter.h"

#include <chrono>
#include <cmath>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace larkpin
{
namespace
{
// Texts of the request-errors, sent with the codes "no-file", "cancelled" and "decode-failed" at
// their call sites.
const juce::String noFileMessage ("No file is loaded.");
const juce::String cancelledMessage ("The analysis was cancelled.");
const juce::String failedMessage ("The file could not be analysed.");
constexpr auto progressInterval = std::chrono::milliseconds (100);
// The loudness measurement's share of an analysis' progress (about its share of the time).
constexpr double loudnessShare = 0.5;

// The worker yields to everything else on the machine: playback's read-ahead, the input
// analysis and the command thread run at normal priority.
void lowerThisThreadsPriority()
{
    ::setpriority (PRIO_PROCESS, static_cast<id_t> (::syscall (SYS_gettid)), 19);
}

// "analyzeprogress" at most every 100 ms, never going back.
class ProgressReport
{
public:
    explicit ProgressReport (const juce::String& id) : requestId (id) {}

    void operator() (double fraction)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport < progressInterval)
            return;
        // Checked only after the time test, on the rounded value: 0.4996 becomes 0.5, and if 0.5
        // was already sent it is dropped, so repeated calls cannot send the same fraction twice.
        fraction = std::round (juce::jlimit (0.0, 1.0, fraction) * 1000.0) / 1000.0;
        if (fraction <= lastFraction)
            return;
        lastReport = now;
        lastFraction = fraction;
        auto event = makeEvent ("requestId", requestId, "analyzeprogress");
        event->setProperty ("fraction", fraction);
        emitEvent (juce::var (event.get()));
    }

private:
    juce::String requestId;
    // Starts at construction, so the first report comes no sooner than 100 ms into the job; a
    // fraction of 0 is never sent, as it must exceed lastFraction.
    std::chrono::steady_clock::time_point lastReport = std::chrono::steady_clock::now();
    double lastFraction = 0.0;
};

// Seconds as a JSON array, for the beats and the downbeats.
juce::var timesOf (const std::vector<double>& seconds)
{
    juce::Array<juce::var> times;
    times.ensureStorageAllocated (static_cast<int> (seconds.size()));
    for (double t : seconds)
        times.add (t);
    return times;
}

juce::var keyOf (const KeyEstimate& key)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("tonic", juce::String (key.tonic));
    object->setProperty ("mode", juce::String (key.mode));
    object->setProperty ("confidence", key.confidence);
    return juce::var (object.get());
}

// One object per span, in the order the analysis gave them.
juce::var chordsOf (const std::vector<ChordSpan>& spans)
{
    juce::Array<juce::var> chords;
    for (const auto& span : spans)
    {
        juce::DynamicObject::Ptr object (new juce::DynamicObject());
        object->setProperty ("start", span.start);
        object->setProperty ("end", span.end);
        object->setProperty ("root", juce::String (span.root));
        object->setProperty ("quality", juce::String (span.quality));
        chords.add (juce::var (object.get()));
    }
    return chords;
}

// To a hundredth: far inside the meters' tolerances, and no 1.9e-13 LU for a steady tone.
double hundredths (double value)
{
    // Adding 0.0 turns a negative zero into a positive one: -0.004 rounds to -0.0, which would
    // otherwise be written with its sign.
    return std::round (value * 100.0) / 100.0 + 0.0;
}

juce::var loudnessOf (const LoudnessFigures& loudness)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("integratedLufs", hundredths (loudness.integratedLufs));
    object->setProperty ("truePeakDbtp", hundredths (loudness.truePeakDbtp));
    object->setProperty ("rangeLu", hundredths (loudness.rangeLu));
    return juce::var (object.get());
}

// The whole answer to an "analyze", sent once, after loudness and analysis are both known.
void sendTrackAnalysis (const juce::String& requestId, const juce::String& sessionId, double duration,
                        const TrackAnalysis& analysis)
{
    auto event = makeEvent ("requestId", requestId, "trackanalysis");
    event->setProperty ("sessionId", sessionId);
    event->setProperty ("duration", duration);
    event->setProperty ("tempo", analysis.tempo);
    event->setProperty ("beatsPerBar", analysis.beatsPerBar);
    event->setProperty ("beats", timesOf (analysis.beats));
    event->setProperty ("downbeats", timesOf (analysis.downbeats));
    event->setProperty ("key", keyOf (analysis.key));
    event->setProperty ("chords", chordsOf (analysis.chords));
    event->setProperty ("loudness", loudnessOf (analysis.loudness));
    emitEvent (juce::var (event.get()));
}

double secondsOf (const juce::AudioFormatReader& reader)
{
    // A reader with no sample rate gives 0 rather than a division by zero; 441000 samples at 44100
    // Hz give 10 s.
    return reader.sampleRate > 0.0 ? static_cast<double> (reader.lengthInSamples) / reader.sampleRate : 0.0;
}
} // namespace

AnalyzeCommand::AnalyzeCommand (TrackOpener opener, LevellingGain& gain, RunningCommands& runningCommands,
                                CancelRequests& cancels)
    : openLoadedTrack (std::move (opener)), levellingGain (gain), running (runningCommands), cancelRequests (cancels)
{
}

AnalyzeCommand::~AnalyzeCommand()
{
    // Joins any running worker, so the thread never outlives the members it uses.
    shutdown();
}

void AnalyzeCommand::shutdown()
{
    std::lock_guard<std::mutex> control (controlMutex);
    // Set before the cancel, so the job that ends sends no "cancelled" error.
    quitting.store (true);
    cancelRunning();
}

void AnalyzeCommand::analyze (const juce::String& requestId)
{
    std::lock_guard<std::mutex> control (controlMutex);
    auto track = openLoadedTrack();
    if (track.reader == nullptr)
    {
        // A "cancel" that reached it is answered too, after its error.
        cancelRequests.start (requestId);
        sendRequestError (requestId, noFileMessage, "no-file");
        cancelRequests.finish (requestId, false);
        return;
    }
    // A running job of either kind is stopped and joined before the new analysis starts.
    cancelRunning();

    Job job;
    job.requestId = requestId;
    job.sessionId = track.sessionId;
    job.reader = std::move (track.reader);
    job.ticket = cancelRequests.start (requestId);
    {
        std::lock_guard<std::mutex> state (stateMutex);
        // A loudness already known is copied in, so the analysis skips the measurement and goes
        // straight to the track analysis.
        job.knownLoudness = trackLoudness;
        job.trackGeneration = trackGeneration;
        // True only when this analysis will measure, which keeps normalize from starting a second
        // measurement of the same file meanwhile.
        jobMeasuresTrack = ! trackLoudness.has_value();
    }
    start (std::move (job));
}

void AnalyzeCommand::normalize (std::optional<double> targetLufs)
{
    std::lock_guard<std::mutex> control (controlMutex);
    bool measureNow = false;
    Job job;
    {
        std::lock_guard<std::mutex> state (stateMutex);
        target = targetLufs;
        // With levelling off or the loudness not yet known, the gain is 0 dB until publishLoudness
        // sets it.
        applyGain (target && trackLoudness ? levellingGainDb (*trackLoudness, *target) : 0.0);
        sendNormalizeChange();
        // A measurement starts only for a loaded file of unknown loudness that no running job is
        // already measuring; otherwise the answer above is all.
        measureNow = target && trackLoaded && ! trackLoudness && ! jobMeasuresTrack;
        if (measureNow)
        {
            job.trackGeneration = trackGeneration;
            jobMeasuresTrack = true;
        }
    }
    if (! measureNow)
        return;
    auto track = openLoadedTrack();
    job.sessionId = track.sessionId;
    job.reader = std::move (track.reader);
    if (job.reader != nullptr)
        start (std::move (job));
}

void AnalyzeCommand::trackChanging()
{
    std::lock_guard<std::mutex> control (controlMutex);
    cancelRunning();
    std::lock_guard<std::mutex> state (stateMutex);
    // publishLoudness drops any loudness measured for an earlier generation, and the 0 dB gain
    // keeps the next file from playing at the old file's level.
    ++trackGeneration;
    trackLoaded = false;
    trackLoudness.reset();
    applyGain (0.0);
}

void AnalyzeCommand::trackChanged()
{
    std::lock_guard<std::mutex> control (controlMutex);
    cancelRunning();
    auto track = openLoadedTrack();
    Job job;
    {
        std::lock_guard<std::mutex> state (stateMutex);
        trackLoaded = track.reader != nullptr;
        // A failed load leaves no file: normalize then starts no measurement.
        if (! trackLoaded)
            return;
        trackSessionId = track.sessionId;
        // With levelling off, the loudness stays unknown until an analysis or a later normalize
        // measures it.
        if (! target)
            return;
        // The new file plays unlevelled until its loudness is known.
        sendNormalizeChange();
        job.trackGeneration = trackGeneration;
        jobMeasuresTrack = true;
    }
    job.sessionId = track.sessionId;
    job.reader = std::move (track.reader);
    start (std::move (job));
}

void AnalyzeCommand::start (Job job)
{
    // Only one worker exists: an earlier one is joined first, and cancel is cleared only after
    // that join, so the old job's cancel does not reach the new one.
    if (worker.joinable())
        worker.join();
    cancel.store (false);
    worker = std::thread ([this, job = std::make_shared<Job> (std::move (job))]
    {
        lowerThisThreadsPriority();
        // An empty request id marks a levelling measurement; an analysis closes its cancel entry
        // with whether a cancel ended it.
        if (job->requestId.isEmpty())
            runMeasurement (*job);
        else
            cancelRequests.finish (job->requestId, runAnalysis (*job));
        std::lock_guard<std::mutex> state (stateMutex);
        // Cleared at the end of either kind of job, so normalize may start a measurement again.
        jobMeasuresTrack = false;
    });
}

bool AnalyzeCommand::isCancelled (const Job& job) const noexcept
{
    // Any of three things stops a job: cancelRunning, the engine stopping its running commands, or
    // a "cancel" of this analysis' ticket.
    return cancel.load() || running.isStopping() || (job.ticket != nullptr && job.ticket->isCancelled());
}

void AnalyzeCommand::cancelRunning()
{
    if (! worker.joinable())
        return;
    // The flag stays set after the join; only start clears it.
    cancel.store (true);
    worker.join();
}

std::optional<LoudnessFigures> AnalyzeCommand::measure (Job& job, const AnalysisProgress& progress)
{
    // The loudness is returned even when cancelled, but published only when not, so a cut-short
    // measurement never sets the gain.
    auto loudness = measureLoudness (*job.reader, progress);
    if (loudness && ! isCancelled (job))
    {
        std::lock_guard<std::mutex> state (stateMutex);
        publishLoudness (job.trackGeneration, *loudness);
    }
    return loudness;
}

void AnalyzeCommand::runMeasurement (Job& job)
{
    // A plain measurement reports no progress: its callback only says whether to go on.
    measure (job, [this, &job] (double) { return ! isCancelled (job); });
}

bool AnalyzeCommand::runAnalysis (Job& job)
{
    ProgressReport report (job.requestId);
    // With the loudness known, the track analysis covers all of the progress; otherwise it covers
    // the second half, so its midpoint reports 0.5 + 0.5 × 0.5 = 0.75.
    const double measuredShare = job.knownLoudness ? 0.0 : loudnessShare;
    // Each stage maps its own 0 to 1 onto its share and returns whether to go on; report and job
    // are held by reference, valid while runAnalysis runs.
    const auto stage = [&] (double from, double share) {
        return [&, from, share] (double fraction) {
            report (from + share * fraction);
            return ! isCancelled (job);
        };
    };

    auto loudness = job.knownLoudness;
    if (! loudness)
        loudness = measure (job, stage (0.0, measuredShare));
    std::optional<TrackAnalysis> analysis;
    // A failed measurement skips the track analysis and ends as "decode-failed".
    if (loudness && ! isCancelled (job))
        analysis = analyzeTrack (*job.reader, stage (measuredShare, 1.0 - measuredShare));

    // Checked after both stages, so a cancel that comes after the work is done still answers
    // "cancelled" instead of the result.
    if (isCancelled (job))
    {
        // An engine that stops answers nothing more.
        if (! quitting.load() && ! running.isStopping())
            sendRequestError (job.requestId, cancelledMessage, "cancelled");
        return true;
    }
    if (! analysis)
        sendRequestError (job.requestId, failedMessage, "decode-failed");
    else
    {
        analysis->loudness = *loudness;
        sendTrackAnalysis (job.requestId, job.sessionId, secondsOf (*job.reader), *analysis);
    }
    return false;
}

void AnalyzeCommand::publishLoudness (int generation, const LoudnessFigures& loudness)
{
    // Only the file the job was started on gets the gain.
    if (generation != trackGeneration)
        return;
    // Kept even with levelling off, so a later normalize applies it without measuring again.
    trackLoudness = loudness;
    if (! target)
        return;
    applyGain (levellingGainDb (loudness, *target));
    sendNormalizeChange();
}

void AnalyzeCommand::applyGain (double decibels)
{
    // Reported as applied: to a hundredth of a dB.
    gainDb = std::round (decibels * 100.0) / 100.0 + 0.0;
    // The player gets the same rounded value that "normalizechange" reports.
    levellingGain.setGainDb (gainDb);
}

void AnalyzeCommand::sendNormalizeChange()
{
    auto event = makeEvent ("sessionId", trackSessionId, "normalizechange");
    // A void target tells the application that levelling is off.
    event->setProperty ("targetLufs", target ? juce::var (*target) : juce::var());
    event->setProperty ("gainDb", gainDb);
    emitEvent (juce::var (event.get()));
}

} // namespace larkpin
