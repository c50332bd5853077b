#include "playback/LoopingSource.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{
namespace
{
constexpr int positionBits = 40;  // 2^40 samples is over 200 days at 48 kHz
constexpr juce::int64 positionMask = (juce::int64 (1) << positionBits) - 1;
constexpr int parkServiceIntervalMs = 10;
// Chunks of the read-ahead (2048 samples each) read in one slice of its thread.
constexpr int chunksPerSlice = 16;
// Chunks a park reads at its position before the audio thread may leave memory there.
constexpr int chunksPerPark = 4;
// Seconds a region holds past its end (at the fastest rate) for the stream's move to be late.
constexpr double runOnSeconds = 0.5;

juce::int64 positionOf (juce::int64 word) noexcept { return word & positionMask; }
juce::uint32 generationOf (juce::int64 word) noexcept { return static_cast<juce::uint32> (word >> positionBits) & 0x3fffffu; }
} // namespace

juce::int64 LoopingSource::parkWord (juce::uint32 generation, juce::int64 position) noexcept
{
    return (static_cast<juce::int64> (generation & 0x3fffffu) << positionBits) | (position & positionMask);
}

int LoopingSource::crossfadeSamples (double fileSampleRate, double rate) noexcept
{
    return std::max (1, static_cast<int> (std::lround (0.01 * fileSampleRate * rate)));
}

LoopingSource::LoopingSource (juce::PositionableAudioSource* file, juce::TimeSliceThread& readAheadThread,
                              int readAheadSamples, int channels, double fileSampleRate)
    : stream (std::make_unique<ReadAheadStream> (*file, readAheadSamples, channels)),
      thread (readAheadThread),
      fileRate (fileSampleRate),
      maximumCrossfade (crossfadeSamples (fileSampleRate, 2.0) + 1),
      runOnSamples (static_cast<int> (std::ceil (runOnSeconds * 2.0 * fileSampleRate)))
{
    thread.addTimeSliceClient (this);
}

LoopingSource::~LoopingSource()
{
    thread.removeTimeSliceClient (this);
    freeHandedBack();
    delete pending.exchange (nullptr);
    if (head.playing != head.loop)
        delete head.playing;
    delete head.loop;
}

void LoopingSource::setLoop (juce::int64 start, juce::int64 end, juce::AudioBuffer<float>&& samples)
{
    jassert (start >= 0 && end > start && samples.getNumSamples() >= end - start + tailSamples());
    auto region = std::make_unique<Region>();
    region->start = start;
    region->end = end;
    region->samples = std::move (samples);
    publish (std::move (region));
}

void LoopingSource::clearLoop()
{
    publish (std::make_unique<Region>());
}

void LoopingSource::publish (std::unique_ptr<Region> region)
{
    freeHandedBack();
    // A loop the audio thread never took is replaced outright.
    delete pending.exchange (region.release());
}

void LoopingSource::freeHandedBack()
{
    for (auto& slot : handedBack)
        delete slot.exchange (nullptr);
}

void LoopingSource::handBack (Region* region) noexcept
{
    if (region == nullptr)
        return;
    for (auto& slot : handedBack)
    {
        Region* empty = nullptr;
        if (slot.compare_exchange_strong (empty, region))
            return;
    }
    // Every slot taken (cannot happen: the message thread empties them before each new loop);
    // leaking beats freeing on the audio thread.
}

bool LoopingSource::waitForStream (int numSamples, juce::uint32 timeoutMs)
{
    return stream->waitUntilHolds (numSamples, timeoutMs);
}

// The stream resizes its buffer here: no chunk may be read meanwhile.
void LoopingSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    {
        std::lock_guard<std::mutex> lock (streamMoves);
        stream->prepareToPlay (samplesPerBlockExpected, sampleRate);
        prepared = true;
    }
    thread.moveToFrontOfQueue (this);
}

void LoopingSource::releaseResources()
{
    std::lock_guard<std::mutex> lock (streamMoves);
    prepared = false;
    stream->releaseResources();
}

void LoopingSource::setNextReadPosition (juce::int64 newPosition)
{
    {
        std::lock_guard<std::mutex> lock (streamMoves);
        stream->setNextReadPosition (newPosition);
        seekGeneration.fetch_add (1);
        reportedPosition.store (newPosition);
    }
    // Fill from the new position now rather than at the next regular slice.
    thread.moveToFrontOfQueue (this);
}

// One chunk of the stream's read-ahead, on its own thread; false when it had nothing to read.
// Called with streamMoves held.
bool LoopingSource::readStreamChunk()
{
    return prepared && stream->readChunk();
}

// Parks the stream where the audio thread asked, unless a seek came in between, and fills the
// read-ahead in large steps, a whole one from every seek.
int LoopingSource::useTimeSlice()
{
    {
        std::lock_guard<std::mutex> lock (streamMoves);
        const auto request = parkRequest.load();
        if (prepared && request >= 0 && request != parkedAt.load() && generationOf (request) == (seekGeneration.load() & 0x3fffffu))
        {
            stream->setNextReadPosition (positionOf (request));
            for (int i = 0; i < chunksPerPark && readStreamChunk(); ++i) {}
            parkedAt.store (request);
        }
    }
    // A seek during the slice starts its count again: the new position gets a whole slice
    // before the thread can be taken by anything else.
    auto generation = seekGeneration.load();
    for (int i = 0; i < chunksPerSlice; ++i)
    {
        std::lock_guard<std::mutex> lock (streamMoves);
        if (const auto now = seekGeneration.load(); now != generation)
        {
            generation = now;
            i = 0;
        }
        if (! readStreamChunk())
            return parkServiceIntervalMs;
    }
    return 1;
}

void LoopingSource::takePendingLoop() noexcept
{
    Region* next = pending.exchange (nullptr);
    if (next == nullptr)
        return;
    Region* previous = head.loop;
    if (next->end < 0)
    {
        handBack (next);
        next = nullptr;
    }
    head.loop = next;
    if (previous != head.playing)
        handBack (previous);
}

void LoopingSource::leaveMemory() noexcept
{
    if (head.playing != head.loop)
        handBack (head.playing);
    head.playing = nullptr;
    head.fadeLength = head.fadeDone = 0;
    parkRequest.store (-1);
}

void LoopingSource::wrapInto (Region* region, juce::int64 seam) noexcept
{
    Region* previous = head.playing;
    const auto word = parkWord (head.generation, region->end);
    if (previous == nullptr)
    {
        // From the stream, which has just read up to the seam: it stays parked there.
        parkedAt.store (word);
        parkRequest.store (word);
    }
    else
    {
        if (previous != region && previous != head.loop)
            handBack (previous);
        // Leaving this region at its end continues from the stream: park it there.
        parkRequest.store (word);
    }

    head.playing = region;
    head.position = region->start;
    head.fadeFrom = seam;
    head.fadeLength = std::min ({ crossfadeSamples (fileRate, playbackRate.load()), maximumCrossfade,
                                  static_cast<int> (std::min<juce::int64> (region->end - region->start, maximumCrossfade)) });
    head.fadeDone = 0;
}

// Past the region's end with the stream not parked ahead (its thread was late): have it parked
// halfway into the audio still in memory, and play on from memory until then.
void LoopingSource::requestParkAhead (const Region& region, juce::int64 q, juce::int64 parked) noexcept
{
    if (parked > q)
        return;
    const auto requested = parkRequest.load();
    if (requested >= 0 && generationOf (requested) == (head.generation & 0x3fffffu) && positionOf (requested) > q
        && positionOf (requested) < region.memoryEnd())
        return;
    const auto ahead = q + (region.memoryEnd() - q) / 2;
    if (ahead > q)
        parkRequest.store (parkWord (head.generation, ahead));
}

int LoopingSource::readStream (const juce::AudioSourceChannelInfo& info, int offset, int count) noexcept
{
    const auto position = stream->getNextReadPosition();
    const Region* loop = head.loop;
    const bool reachesEnd = loop != nullptr && position < loop->end && position + count >= loop->end;
    if (reachesEnd)
        count = static_cast<int> (loop->end - position);

    if (count > 0)
        stream->getNextAudioBlock (juce::AudioSourceChannelInfo (info.buffer, info.startSample + offset, count));
    if (reachesEnd)
        wrapInto (head.loop, head.loop->end);
    return count;
}

int LoopingSource::readMemory (const juce::AudioSourceChannelInfo& info, int offset, int count) noexcept
{
    const Region& region = *head.playing;
    const auto q = head.position;
    const Region* loop = head.loop;

    const auto parked = parkedAt.load();
    const bool parkHolds = parked >= 0 && parkRequest.load() == parked && generationOf (parked) == (head.generation & 0x3fffffu);
    const auto parkedPosition = positionOf (parked);

    if (loop != nullptr && q == loop->end)
    {
        wrapInto (head.loop, q);
        return 0;
    }
    if (parkHolds && q == parkedPosition)
    {
        leaveMemory();
        return 0;
    }
    const bool wrapsHere = loop != nullptr && q < loop->end && loop->end <= region.memoryEnd();
    if (q >= region.end && ! wrapsHere)
        requestParkAhead (region, q, parkHolds ? parkedPosition : -1);
    if (q < region.start || q >= region.memoryEnd())
    {
        // Out of memory before the stream could be parked here (a loop moved twice in quick
        // succession): silence until the read-ahead thread has moved it.
        const auto word = parkWord (head.generation, q);
        if (parkRequest.load() != word)
            parkRequest.store (word);
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            juce::FloatVectorOperations::clear (info.buffer->getWritePointer (c, info.startSample + offset), count);
        return count;
    }

    juce::int64 limit = std::min<juce::int64> (count, region.memoryEnd() - q);
    if (loop != nullptr && q < loop->end)
        limit = std::min (limit, loop->end - q);
    if (parkHolds && q < parkedPosition)
        limit = std::min (limit, parkedPosition - q);
    const int n = static_cast<int> (limit);

    const int fading = std::min (n, head.fadeLength - head.fadeDone);
    const int regionChannels = region.samples.getNumChannels();
    const auto at = static_cast<int> (q - region.start);
    const auto tailAt = static_cast<int> (head.fadeFrom - region.start) + head.fadeDone;
    const float step = 1.0f / static_cast<float> (head.fadeLength + 1);
    for (int c = 0; c < info.buffer->getNumChannels(); ++c)
    {
        float* out = info.buffer->getWritePointer (c, info.startSample + offset);
        if (c >= regionChannels)
        {
            juce::FloatVectorOperations::clear (out, n);
            continue;
        }
        const float* in = region.samples.getReadPointer (c, at);
        juce::FloatVectorOperations::copy (out, in, n);
        if (fading > 0)
        {
            // Equal-gain linear crossfade: the seam of a periodic loop keeps its level.
            const float* tail = region.samples.getReadPointer (c, tailAt);
            for (int i = 0; i < fading; ++i)
            {
                const float w = static_cast<float> (head.fadeDone + i + 1) * step;
                out[i] = in[i] * w + tail[i] * (1.0f - w);
            }
        }
    }
    head.fadeDone += std::max (0, fading);
    head.position = q + n;
    return n;
}

void LoopingSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    const auto generation = seekGeneration.load();
    if (generation != head.generation)
    {
        // Seeked: the stream is at the new position.
        head.generation = generation;
        leaveMemory();
    }
    takePendingLoop();

    for (int done = 0; done < info.numSamples;)
        done += head.playing == nullptr ? readStream (info, done, info.numSamples - done)
                                        : readMemory (info, done, info.numSamples - done);

    const auto position = head.playing != nullptr ? head.position : stream->getNextReadPosition();
    // Unless a seek stored its position meanwhile: the next block takes that one up.
    if (reportedPosition.compare_exchange_strong (head.lastReported, position))
        head.lastReported = position;
}

} // namespace larkpin
