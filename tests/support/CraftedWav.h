#pragma once

#include <cstdint>
#include <string>

namespace larkpin::test
{
// The bytes of a 16-bit PCM WAV whose header says whatever the test wants, followed by
// `frames` frames of a quiet ramp: for files that claim absurd rates or channel counts.
struct CraftedWavHeader
{
    std::uint32_t sampleRate = 48000;
    std::uint16_t channels = 2;
    std::uint32_t frames = 4800;
};

std::string craftedWav (const CraftedWavHeader& header);
} // namespace larkpin::test
