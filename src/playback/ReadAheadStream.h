#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

namespace larkpin
{

// A read-ahead of a positionable source (the decoded file): a ring of decoded audio that the
// read-ahead thread fills ahead of the play position and the audio thread reads.
//
// The audio thread takes no lock and waits for nothing: it reads what the ring holds through
// atomics (one producer, one consumer) and plays zeros for what is missing, moving on as if it
// had played it. The source is touched by the read-ahead thread only, so a slow decode, or that
// thread being preempted in one, never holds anything the audio thread needs.
//
// A move (setNextReadPosition) starts a generation: the audio thread takes up the new position
// at its next block, and audio of an older generation is never played.
//
// Threads: getNextAudioBlock on the audio thread; readChunk on the read-ahead thread; the rest on
// other threads. The owner serialises moves, prepareToPlay, releaseResources and readChunk.
class ReadAheadStream
{
public:
    ReadAheadStream (juce::PositionableAudioSource& source, int bufferSamples, int channels);
    ~ReadAheadStream();

    // Allocates the ring (or keeps it, and what it holds, when nothing changed) and prepares the
    // source.
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate);
    void releaseResources();

    void setNextReadPosition (juce::int64 position) noexcept;
    juce::int64 getNextReadPosition() const noexcept;
    juce::int64 getTotalLength() const noexcept { return totalLength; }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) noexcept;

    // Decodes the next chunk ahead of the position into the ring; false when there was nothing
    // to read (the ring is full, or it is not prepared).
    bool readChunk();

    // Whether the ring holds the next numSamples (a position past the end needs nothing).
    bool holds (int numSamples) const noexcept;
    // Waits up to timeoutMs for holds (numSamples); never on the audio thread.
    bool waitUntilHolds (int numSamples, juce::uint32 timeoutMs);

    static constexpr int chunkSamples = 2048;

private:
    // A generation and a position in one word.
    using Stamp = std::uint64_t;
    static Stamp stamp (std::uint32_t generation, juce::int64 position) noexcept;
    static std::uint32_t generationOf (Stamp s) noexcept;
    static juce::int64 positionOf (Stamp s) noexcept;

    // Where the audio thread plays next: the last move until it has taken that up.
    juce::int64 playPosition (Stamp target, Stamp played) const noexcept;
    int slotOf (juce::int64 position) const noexcept;
    void waitUntilNotCopying() const noexcept;
    void decode (juce::int64 start, int length);

    juce::PositionableAudioSource& source;
    const juce::int64 totalLength;
    const int requestedSamples;
    const int channels;

    juce::AudioBuffer<float> ring;
    int capacity = 0;
    bool isPrepared = false;
    double preparedRate = 0.0;

    std::atomic<bool> ready { false };     // the ring may be read
    std::atomic<bool> copying { false };   // the audio thread is reading the ring
    std::atomic<Stamp> target;             // the last move
    std::atomic<Stamp> played;             // the audio thread's generation and position
    std::atomic<Stamp> filled;             // what the ring holds: up to this position, of this generation
    juce::WaitableEvent chunkRead;

    // Audio thread only.
    std::uint32_t playGeneration = 0;
    juce::int64 playAt = 0;
};

} // namespace larkpin
