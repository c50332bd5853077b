#pragma once

#include "playback/ReadAheadStream.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace larkpin
{

// The file side of the backing track: a read-ahead stream of the decoded file that can repeat
// a region (an A–B loop). Positions are file samples.
//
// The region's samples, plus a short tail past its end, are held in memory, so the jump from
// the end back to the start needs no read from disk: when the read position reaches the end
// from below, reading continues at the start with a linear crossfade (10 ms of output) from the
// audio past the end into the audio at the start. While it repeats, the stream stays parked at
// the end, so leaving the loop there (turned off, or moved) continues from the stream without
// a gap. The reported position is that of the audio handed out, so it wraps with the audio.
//
// setLoop, clearLoop, setRate and setNextReadPosition are for the message thread;
// getNextAudioBlock runs on the audio thread and never allocates or locks: regions are handed
// over through atomics and handed back for the message thread to free. A stream that has to
// be moved while the loop plays from memory is moved by a time slice on the read-ahead thread,
// which counts it as moved only once it holds audio there; until then the region plays on into
// the audio it holds past its end.
//
// The read-ahead thread is an ordinary thread that a loaded machine may not run for a while. So
// each of its slices reads many chunks ahead, not one: after a move the buffer fills in one or
// two slices, and the buffered audio then outlasts a stall of the thread. Nor does the audio
// thread ever wait for it: the stream's ring is read through atomics, not under a lock that a
// decode holds.
class LoopingSource : public juce::PositionableAudioSource,
                      private juce::TimeSliceClient
{
public:
    LoopingSource (juce::PositionableAudioSource* file, juce::TimeSliceThread& readAheadThread,
                   int readAheadSamples, int channels, double fileSampleRate);
    ~LoopingSource() override;

    // Repeats [start, end) from the next block on. samples holds the file from start on, at
    // least end − start + tailSamples() frames (zeros past the file's end).
    void setLoop (juce::int64 start, juce::int64 end, juce::AudioBuffer<float>&& samples);
    void clearLoop();

    // The playback rate, for the length of the crossfade in file samples.
    void setRate (double rate) noexcept { playbackRate.store (rate); }

    // File samples a region must hold past its end: the crossfade's, and room to play on while
    // the stream is being moved to the end.
    int tailSamples() const noexcept { return maximumCrossfade + runOnSamples; }

    // The crossfade at the seam in file samples: 10 ms of output at the rate.
    static int crossfadeSamples (double fileSampleRate, double rate) noexcept;

    // Waits up to timeoutMs until the read-ahead holds the stream's next numSamples (for
    // offline use and tests; never on the audio thread).
    bool waitForStream (int numSamples, juce::uint32 timeoutMs);

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    void setNextReadPosition (juce::int64 newPosition) override;
    juce::int64 getNextReadPosition() const override { return reportedPosition.load(); }
    juce::int64 getTotalLength() const override { return stream->getTotalLength(); }
    bool isLooping() const override { return false; }

private:
    struct Region
    {
        juce::int64 start = 0, end = -1;  // end < 0: no loop
        juce::AudioBuffer<float> samples;

        juce::int64 memoryEnd() const noexcept { return start + samples.getNumSamples(); }
    };

    // A park position with the seek generation it belongs to, in one word.
    static juce::int64 parkWord (juce::uint32 generation, juce::int64 position) noexcept;

    int useTimeSlice() override;

    void publish (std::unique_ptr<Region> region);
    void freeHandedBack();
    void handBack (Region* region) noexcept;
    void takePendingLoop() noexcept;
    void leaveMemory() noexcept;
    void wrapInto (Region* region, juce::int64 seam) noexcept;
    bool readStreamChunk();
    void requestParkAhead (const Region& region, juce::int64 q, juce::int64 parked) noexcept;
    int readStream (const juce::AudioSourceChannelInfo& info, int offset, int count) noexcept;
    int readMemory (const juce::AudioSourceChannelInfo& info, int offset, int count) noexcept;

    std::unique_ptr<ReadAheadStream> stream;
    juce::TimeSliceThread& thread;
    const double fileRate;
    const int maximumCrossfade;
    const int runOnSamples;
    std::atomic<double> playbackRate { 1.0 };

    // Message thread to audio thread: the next loop (a Region with end < 0 turns it off).
    std::atomic<Region*> pending { nullptr };
    // Audio thread to message thread: regions no longer in use.
    std::array<std::atomic<Region*>, 8> handedBack {};

    // Moves of the stream (seeks and parking) and the reads of its chunks are serialised; every
    // seek starts a generation. The stream is read only while prepared.
    std::mutex streamMoves;
    bool prepared = false;
    std::atomic<juce::uint32> seekGeneration { 0 };
    std::atomic<juce::int64> parkRequest { -1 }, parkedAt { -1 };
    std::atomic<juce::int64> reportedPosition { 0 };

    // Audio thread only.
    struct Playhead
    {
        Region* loop = nullptr;     // the loop in force
        Region* playing = nullptr;  // the region read from memory; nullptr while streaming
        juce::int64 position = 0;   // next file sample, while reading from memory
        juce::int64 fadeFrom = 0;   // file sample of the faded-out side
        int fadeLength = 0, fadeDone = 0;
        juce::uint32 generation = 0;
        juce::int64 lastReported = 0;
    } head;
};

} // namespace larkpin
