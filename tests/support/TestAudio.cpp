/*
 * Builds test audio: a WAV image of interleaved 32-bit float stereo with a 44-byte header, and a
 * repeatable pseudo-random stereo signal.
 */
#include "support/TestAudio.h"

#include <cstdint>
#include <cstring>

namespace larkpin::test
{
std::string floatWav (const std::vector<float>& left, const std::vector<float>& right, int sampleRate)
{
    std::string bytes;
    // Little-endian writers, lowest byte first, as RIFF requires.
    const auto put32 = [&] (std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes += (char) ((v >> (8 * i)) & 0xff); };
    const auto put16 = [&] (std::uint16_t v) { bytes += (char) (v & 0xff); bytes += (char) (v >> 8); };
    const auto frames = (std::uint32_t) left.size();
    // Two channels of four bytes per frame. Only left's size is used, so right must be at least as
    // long.
    const std::uint32_t dataBytes = frames * 2 * 4;
    bytes += "RIFF";
    // The RIFF size counts everything after this field: 4 bytes for WAVE, 24 for the fmt chunk and
    // 8 for the data header, which makes 36, plus the samples.
    put32 (36 + dataBytes);
    bytes += "WAVEfmt ";
    put32 (16);
    put16 (3);   // IEEE float
    put16 (2);
    put32 ((std::uint32_t) sampleRate);
    // The byte rate is the rate times 8 bytes per frame, e.g. 48000 gives 384000; block align 8
    // and 32 bits per sample follow.
    put32 ((std::uint32_t) sampleRate * 8);
    put16 (8);
    put16 (32);
    bytes += "data";
    put32 (dataBytes);
    for (size_t i = 0; i < left.size(); ++i)
        for (float s : { left[i], right[i] })
        {
            std::uint32_t bits;
            // memcpy takes the float's bit pattern as it is, so NaN and infinity are written
            // unchanged.
            std::memcpy (&bits, &s, 4);
            put32 (bits);
        }
    return bytes;
}

StereoSignal distinctSamples (int frames)
{
    StereoSignal s { std::vector<float> ((size_t) frames), std::vector<float> ((size_t) frames) };
    // A linear congruential generator with a fixed seed: the same frame count always gives the
    // same samples.
    std::uint32_t state = 12345u;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        const float u = (float) (state >> 8) / 16777216.0f;        // [0, 1)
        // The magnitude lies in [0.01, 0.5) and is never zero; the lowest state bit picks the
        // sign. Left and right take alternate draws.
        return ((state & 1u) != 0 ? 1.0f : -1.0f) * (0.01f + 0.49f * u);
    };
    for (int n = 0; n < frames; ++n)
    {
        s.left[(size_t) n] = next();
        s.right[(size_t) n] = next();
    }
    return s;
}
} // namespace larkpin::test
