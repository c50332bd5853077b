/*
 * Runs the analysis thread. It waits on CaptureState's condition variable and moves the samples
 * the ring holds into a rolling history of at most historyLimit samples. When an input session is
 * set and at least 35 ms have passed, it copies the newest frame, runs the FrameAnalyzer on it and
 * writes the result as an input-analysis event. The ring is read and the sample rate taken under
 * analysisMutex, and the session's settings are copied under configMutex in a separate step, so
 * the two locks are never held together.
 */
#include "input/AnalysisWorker.h"

#include "host/EventWriter.h"

#include <chrono>

namespace larkpin
{
namespace
{
using Clock = std::chrono::steady_clock;
// While a session is active, the worker wakes at least this often even without a notification, so
// the 35 ms spacing below is checked regularly.
constexpr auto waitTimeout = std::chrono::milliseconds (40);
constexpr auto minimumSpacing = std::chrono::milliseconds (35);

juce::var optionalNumber (const std::optional<double>& value)
{
    return value.has_value() ? juce::var (*value) : juce::var();
}

juce::var noteResultToJson (const StringResult& note)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("s", note.s);
    object->setProperty ("f", note.f);
    object->setProperty ("hit", note.hit);
    object->setProperty ("bandEnergy", note.bandEnergy);
    object->setProperty ("presence", note.presence);
    object->setProperty ("centsDiff", optionalNumber (note.centsDiff));
    object->setProperty ("centsError", optionalNumber (note.centsError));
    return juce::var (object.get());
}

juce::var chordResultToJson (const ChordResult& chord)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    object->setProperty ("key", chord.key);
    object->setProperty ("score", chord.score);
    object->setProperty ("hitStrings", chord.hitStrings);
    object->setProperty ("totalStrings", chord.totalStrings);
    object->setProperty ("isHit", chord.isHit);
    juce::Array<juce::var> results;
    for (const auto& note : chord.results)
        results.add (noteResultToJson (note));
    object->setProperty ("results", results);
    return juce::var (object.get());
}
} // namespace

AnalysisWorker::AnalysisWorker (CaptureState& captureState, SessionConfig& sessionConfig, const std::atomic<bool>& stop)
    : capture (captureState), config (sessionConfig), stopThreads (stop)
{
    // Room for a full ring on top of the kept history, so draining never reallocates.
    captureHistory.reserve (static_cast<size_t> (historyLimit + CaptureState::fifoCapacity));
}

// The ring hands back up to two spans when the readable region wraps past its end; both are
// appended in order before finishedRead frees them for the callback. Trimming keeps only the
// newest historyLimit samples: with 32768 held and 4096 drained, the first 4096 are erased.
void AnalysisWorker::drainCapture()
{
    while (capture.captureFifo.getNumReady() > 0)
    {
        int start1, size1, start2, size2;
        capture.captureFifo.prepareToRead (capture.captureFifo.getNumReady(), start1, size1, start2, size2);
        const float* ring = capture.captureBuffer.data();
        captureHistory.insert (captureHistory.end(), ring + start1, ring + start1 + size1);
        captureHistory.insert (captureHistory.end(), ring + start2, ring + start2 + size2);
        capture.captureFifo.finishedRead (size1 + size2);
    }

    if (captureHistory.size() > static_cast<size_t> (historyLimit))
        captureHistory.erase (captureHistory.begin(), captureHistory.end() - historyLimit);
}

void AnalysisWorker::run()
{
    auto lastGeneration = capture.captureGeneration.load();
    // Set one second in the past, so minimumSpacing does not hold back the first frame.
    auto lastAnalysis = Clock::now() - std::chrono::seconds (1);

    if (stopThreads.load())
        return;

    for (;;)
    {
        double rate = 0.0;
        {
            std::unique_lock<std::mutex> lock (capture.analysisMutex);
            // Without an input session nothing arrives: sleep until one starts (its first
            // captured block wakes us) or the engine stops.
            if (capture.captureActive.load())
                capture.analysisCv.wait_for (lock, waitTimeout);
            else
                capture.analysisCv.wait (lock, [this] { return stopThreads.load() || capture.captureActive.load(); });
            if (stopThreads.load())
                return;

            const auto generation = capture.captureGeneration.load();
            // A changed generation drops the whole history and resets the spacing timer, so no
            // frame mixes samples from before and after the change.
            if (generation != lastGeneration)
            {
                lastGeneration = generation;
                captureHistory.clear();
                lastAnalysis = Clock::now() - std::chrono::seconds (1);
            }
            drainCapture();
            rate = capture.deviceSampleRate.load();
        }

        if (capture.captureActive.load() && rate > 0.0)
        {
            juce::String sessionId;
            int id = 0;
            {
                // Copied under configMutex into members whose storage is reused. analysisId
                // advances on every active cycle, also when no event follows, so the ids of
                // successive events can skip values.
                std::lock_guard<std::mutex> lock (config.configMutex);
                context = config.pitchContext;
                jobs = config.chordJobs;
                sessionId = config.inputSessionId;
                id = ++config.analysisId;
            }

            const int frameLength = analysisFrameLength (context.isBass, rate);
            const auto now = Clock::now();
            // Analyses only with a session id set, a full frame of history, and at least 35 ms
            // since the last analysis; lastAnalysis takes the time from before the analysis ran.
            if (sessionId.isNotEmpty() && captureHistory.size() >= static_cast<size_t> (frameLength)
                && now - lastAnalysis >= minimumSpacing)
            {
                // The newest frameLength samples, copied so the analyser works on its own buffer.
                frame.assign (captureHistory.end() - frameLength, captureHistory.end());
                const auto t0 = Clock::now();
                const auto& result = analyzer.analyseFrame (frame.data(), frameLength, rate, context, jobs,
                                                           config.pitchToleranceCents.load(), config.chordHitRatio.load());
                // analysisMs covers only analyseFrame, not the copy or the writing of the event.
                const double analysisMs = std::chrono::duration<double, std::milli> (Clock::now() - t0).count();
                emitInputAnalysisEvent (capture, sessionId, id, result, analysisMs);
                lastAnalysis = now;
            }
        }

        if (stopThreads.load())
            return;
    }
}

void emitInputAnalysisEvent (const CaptureState& capture, const juce::String& sessionId, int id,
                             const AnalysisResult& result, double analysisMs)
{
    auto event = makeEvent ("sessionId", sessionId, "input-analysis");
    event->setProperty ("id", id);

    juce::DynamicObject::Ptr pitch (new juce::DynamicObject());
    pitch->setProperty ("freq", result.freq);
    pitch->setProperty ("confidence", result.confidence);
    pitch->setProperty ("underBuffered", result.underBuffered);
    // midi and note appear only for a positive frequency; otherwise the pitch object carries only
    // freq, confidence and underBuffered.
    if (result.freq > 0.0)
    {
        const double midi = frequencyToMidi (result.freq);
        pitch->setProperty ("midi", midi);
        pitch->setProperty ("note", midiToNoteName (midi));
    }
    event->setProperty ("pitch", juce::var (pitch.get()));

    juce::Array<juce::var> chords;
    for (const auto& chord : result.chords)
        chords.add (chordResultToJson (chord));
    event->setProperty ("chords", chords);

    juce::DynamicObject::Ptr timing (new juce::DynamicObject());
    // These values are read from the atomics when the event is built, not when the frame was
    // copied.
    timing->setProperty ("capturedAtMs", capture.capturedAtMs.load());
    timing->setProperty ("inputLatencyMs", capture.inputLatencyMs.load());
    timing->setProperty ("analysisMs", analysisMs);
    timing->setProperty ("sampleRate", capture.deviceSampleRate.load());
    event->setProperty ("timing", juce::var (timing.get()));

    emitEvent (juce::var (event.get()));
}

} // namespace larkpin
