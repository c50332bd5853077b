#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace larkpin
{

// The decoded file as the transport reads it, with every NaN and infinity replaced by 0: a
// float file may carry them, and the resampler and the stretch engine behind would keep them
// in their state. Finite samples pass with their bits.
class FiniteReaderSource final : public juce::AudioFormatReaderSource
{
public:
    using juce::AudioFormatReaderSource::AudioFormatReaderSource;

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
};

} // namespace larkpin
