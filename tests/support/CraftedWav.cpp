/*
 * Builds a 44-byte RIFF/WAVE header for 16-bit integer PCM from the requested rate, channel count
 * and frame count, then appends the samples, with every field written little-endian through one
 * helper.
 */
#include "support/CraftedWav.h"

namespace larkpin::test
{
std::string craftedWav (const CraftedWavHeader& header)
{
    std::string bytes;
    // Appends the low `size` bytes of value, least significant first, as RIFF requires.
    const auto put = [&bytes] (std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char> ((value >> (8 * i)) & 0xffu);
    };
    const std::uint32_t blockAlign = 2u * header.channels;
    const std::uint32_t dataBytes = header.frames * blockAlign;
    bytes += "RIFF";
    // The RIFF size counts everything after this field: "WAVE", the 24-byte fmt chunk, the 8-byte
    // data header and the samples.
    put (36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    put (16, 4);
    put (1, 2);                                   // integer PCM
    put (header.channels, 2);
    put (header.sampleRate, 4);
    put (header.sampleRate * blockAlign, 4);      // byte rate; wraps for absurd headers, as a crafted file would
    put (blockAlign, 2);
    put (16, 2);
    bytes += "data";
    put (dataBytes, 4);
    for (std::uint32_t n = 0; n < header.frames * header.channels; ++n)
        put ((n % 200u) * 16u, 2);
    return bytes;
}
} // namespace larkpin::test
