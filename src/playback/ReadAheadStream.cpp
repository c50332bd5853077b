#include "playback/ReadAheadStream.h"

#include <algorithm>
#include <thread>

namespace larkpin
{
namespace
{
constexpr int positionBits = 40;
constexpr std::uint64_t positionMask = (std::uint64_t (1) << positionBits) - 1;
// Positions are stored offset, so that a move before the file's start survives the packing.
constexpr juce::int64 positionBias = juce::int64 (1) << (positionBits - 1);
constexpr std::uint32_t generationMask = 0xffffffu;
} // namespace

ReadAheadStream::Stamp ReadAheadStream::stamp (std::uint32_t generation, juce::int64 position) noexcept
{
    return (static_cast<Stamp> (generation & generationMask) << positionBits)
         | (static_cast<Stamp> (position + positionBias) & positionMask);
}

std::uint32_t ReadAheadStream::generationOf (Stamp s) noexcept
{
    return static_cast<std::uint32_t> (s >> positionBits) & generationMask;
}

juce::int64 ReadAheadStream::positionOf (Stamp s) noexcept
{
    return static_cast<juce::int64> (s & positionMask) - positionBias;
}

ReadAheadStream::ReadAheadStream (juce::PositionableAudioSource& s, int bufferSamples, int numChannels)
    : source (s),
      totalLength (s.getTotalLength()),
      requestedSamples (std::max (1024, bufferSamples)),
      channels (numChannels),
      target (stamp (0, 0)),
      played (stamp (0, 0)),
      filled (stamp (0, 0))
{
}

ReadAheadStream::~ReadAheadStream()
{
    releaseResources();
}

juce::int64 ReadAheadStream::playPosition (Stamp t, Stamp p) const noexcept
{
    return generationOf (p) == generationOf (t) ? positionOf (p) : positionOf (t);
}

int ReadAheadStream::slotOf (juce::int64 position) const noexcept
{
    const auto slot = position % capacity;
    return static_cast<int> (slot < 0 ? slot + capacity : slot);
}

// The audio thread copies from the ring in a moment; whoever is about to rewrite it waits that out.
void ReadAheadStream::waitUntilNotCopying() const noexcept
{
    while (copying.load())
        std::this_thread::yield();
}

void ReadAheadStream::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    const int needed = std::max (samplesPerBlockExpected * 2, requestedSamples);
    if (isPrepared && sampleRate == preparedRate && needed == capacity)
        return;

    ready.store (false);
    waitUntilNotCopying();
    source.prepareToPlay (samplesPerBlockExpected, sampleRate);
    ring.setSize (channels, needed);
    ring.clear();
    capacity = needed;
    preparedRate = sampleRate;
    isPrepared = true;

    // Empty, from where playback is: a new generation, so nothing read before is played.
    const auto t = target.load();
    const auto from = playPosition (t, played.load());
    const auto generation = generationOf (t) + 1;
    filled.store (stamp (generation, from));
    target.store (stamp (generation, from));
    ready.store (true);
}

void ReadAheadStream::releaseResources()
{
    if (! isPrepared)
        return;
    isPrepared = false;
    ready.store (false);
    waitUntilNotCopying();
    ring.setSize (channels, 0);
    capacity = 0;
    source.releaseResources();
}

void ReadAheadStream::setNextReadPosition (juce::int64 position) noexcept
{
    target.store (stamp (generationOf (target.load()) + 1, position));
}

juce::int64 ReadAheadStream::getNextReadPosition() const noexcept
{
    return playPosition (target.load(), played.load());
}

void ReadAheadStream::getNextAudioBlock (const juce::AudioSourceChannelInfo& info) noexcept
{
    // Announced before the move is looked at: a writer that saw no copy going on after a move
    // knows that every later copy sees that move.
    copying.store (true);
    const auto t = target.load();
    if (generationOf (t) != playGeneration)
    {
        playGeneration = generationOf (t);
        playAt = positionOf (t);
    }

    int valid = 0;
    if (ready.load())
    {
        const auto f = filled.load (std::memory_order_acquire);
        if (generationOf (f) == playGeneration)
            valid = static_cast<int> (std::clamp<juce::int64> (positionOf (f) - playAt, 0, info.numSamples));
    }
    const int outChannels = info.buffer->getNumChannels();
    if (valid > 0)
    {
        const int at = slotOf (playAt);
        const int first = std::min (valid, capacity - at);
        for (int c = 0; c < std::min (channels, outChannels); ++c)
        {
            float* out = info.buffer->getWritePointer (c, info.startSample);
            juce::FloatVectorOperations::copy (out, ring.getReadPointer (c, at), first);
            if (first < valid)
                juce::FloatVectorOperations::copy (out + first, ring.getReadPointer (c, 0), valid - first);
        }
    }
    copying.store (false);

    // Missing audio plays as zeros, and the position moves on as if it had played.
    for (int c = 0; c < outChannels; ++c)
    {
        const int from = c < channels ? valid : 0;
        if (from < info.numSamples)
            juce::FloatVectorOperations::clear (info.buffer->getWritePointer (c, info.startSample + from), info.numSamples - from);
    }
    playAt += info.numSamples;
    played.store (stamp (playGeneration, playAt), std::memory_order_release);
}

bool ReadAheadStream::readChunk()
{
    if (! ready.load())
        return false;
    const auto t = target.load();
    auto f = filled.load (std::memory_order_relaxed);
    if (generationOf (f) != generationOf (t))
    {
        // Moved: the ring starts over at the new position. A copy of the old audio still going
        // on would read what is written now.
        waitUntilNotCopying();
        f = stamp (generationOf (t), positionOf (t));
        filled.store (f, std::memory_order_release);
    }
    const auto generation = generationOf (f);
    const auto p = played.load (std::memory_order_acquire);
    const auto at = generationOf (p) == generation ? positionOf (p) : positionOf (t);
    auto end = positionOf (f);
    if (at > end)
    {
        // Played past what was read (an underrun): read on from where playback is.
        end = at;
        filled.store (stamp (generation, end), std::memory_order_release);
    }
    const auto room = at + capacity - end;
    if (room <= 0)
        return false;

    const int length = static_cast<int> (std::min<juce::int64> (chunkSamples, room));
    decode (end, length);
    filled.store (stamp (generation, end + length), std::memory_order_release);
    chunkRead.signal();
    return true;
}

// Into the ring's slots for [start, start + length), which the audio thread is not reading.
void ReadAheadStream::decode (juce::int64 start, int length)
{
    const int at = slotOf (start);
    const int first = std::min (length, capacity - at);
    if (source.getNextReadPosition() != start)
        source.setNextReadPosition (start);
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&ring, at, first));
    if (first < length)
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&ring, 0, length - first));
}

bool ReadAheadStream::holds (int numSamples) const noexcept
{
    if (totalLength <= 0)
        return false;
    const auto t = target.load();
    const auto at = playPosition (t, played.load());
    if (at + numSamples < 0 || at > totalLength)
        return true;
    const auto f = filled.load (std::memory_order_acquire);
    return ready.load() && generationOf (f) == generationOf (t) && positionOf (f) - at >= numSamples;
}

bool ReadAheadStream::waitUntilHolds (int numSamples, juce::uint32 timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + timeoutMs;
    for (;;)
    {
        if (holds (numSamples))
            return true;
        const auto now = juce::Time::getMillisecondCounter();
        if (static_cast<juce::int32> (deadline - now) <= 0)
            return false;
        chunkRead.wait (static_cast<int> (deadline - now));
    }
}

} // namespace larkpin
