/*
 * Reads blocks through JUCE's reader source, then runs zeroNonFinite over the newly written range
 * of every channel.
 */
#include "loading/FiniteReaderSource.h"

#include "playback/FiniteSamples.h"

namespace larkpin
{

void FiniteReaderSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    juce::AudioFormatReaderSource::getNextAudioBlock (info);
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;
    for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        zeroNonFinite (info.buffer->getWritePointer (c, info.startSample), info.numSamples);
}

} // namespace larkpin
