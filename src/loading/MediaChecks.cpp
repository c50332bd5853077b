/*
 * Measures how much of a WAV, AIFF, FLAC or MPEG audio file holds audio by walking the file's own
 * structure. PCM files are scanned chunk by chunk for where the samples start, and the bytes after
 * that point are counted. FLAC files are decoded with libFLAC, counting samples until the first
 * error. MPEG files are searched for a run of matching frame headers, then walked frame by frame
 * using their computed sizes.
 */
#include "loading/MediaChecks.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace larkpin
{
namespace
{
std::uint32_t littleEndian32 (const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((std::uint32_t) p[3] << 24); }
std::uint32_t bigEndian32 (const unsigned char* p) { return ((std::uint32_t) p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// The file offset where the sample data starts, or -1.
std::int64_t pcmDataStart (juce::InputStream& in)
{
    unsigned char head[12];
    if (in.read (head, 12) != 12)
        return -1;
    const bool riff = std::memcmp (head, "RIFF", 4) == 0 || std::memcmp (head, "RF64", 4) == 0;
    const bool rifx = std::memcmp (head, "RIFX", 4) == 0;
    const bool form = std::memcmp (head, "FORM", 4) == 0;
    if (! ((riff || rifx) && std::memcmp (head + 8, "WAVE", 4) == 0)
        && ! (form && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0)))
        return -1;
    // RIFX and FORM store chunk sizes big-endian; RIFF and RF64 store them little-endian.
    const bool bigEndian = rifx || form;

    // Chunks are walked by their declared sizes from just past the 12-byte header, until fewer
    // than 8 bytes remain.
    for (std::int64_t position = 12; position + 8 <= in.getTotalLength();)
    {
        unsigned char chunk[16];
        if (! in.setPosition (position) || in.read (chunk, 8) != 8)
            return -1;
        const std::int64_t size = bigEndian ? bigEndian32 (chunk + 4) : littleEndian32 (chunk + 4);
        // The data chunk's own size is not used, so a size that claims more than the file holds
        // has no effect.
        if (! form && std::memcmp (chunk, "data", 4) == 0)
            return position + 8;
        if (form && std::memcmp (chunk, "SSND", 4) == 0)
        {
            if (in.read (chunk + 8, 4) != 4)
                return -1;
            // The samples start 16 bytes into the SSND chunk, plus the big-endian offset stored
            // right after its header.
            return position + 16 + bigEndian32 (chunk + 8);
        }
        // Odd sizes are padded to even: a chunk of size 25 at offset 36 moves the walk to 36 + 8 +
        // 25 + 1 = 70.
        position += 8 + size + (size & 1);
    }
    return -1;
}

struct FlacCount
{
    std::int64_t samples = 0;
    bool damaged = false;
};

FLAC__StreamDecoderWriteStatus countFrame (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[], void* data)
{
    auto& count = *static_cast<FlacCount*> (data);
    // Once the error callback has flagged damage, the next frame aborts decoding, so only frames
    // written before the first error count.
    if (count.damaged)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    count.samples += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void noteDamage (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
{
    static_cast<FlacCount*> (data)->damaged = true;
}

// One MPEG audio frame header.
struct MpegFrame
{
    int version = 0;        // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer = 0;          // 1, 2 or 3
    int sampleRateIndex = 0;
    bool mono = false;
    int bytes = 0;
    int samples = 0;

    // Bitrate and padding are left out, so a variable-bitrate stream still reads as one stream.
    bool sameStreamAs (const MpegFrame& other) const
    {
        return version == other.version && layer == other.layer && sampleRateIndex == other.sampleRateIndex && mono == other.mono;
    }
};

bool parseMpegHeader (const unsigned char* h, MpegFrame& frame)
{
    if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0)
        return false;
    const int version = (h[1] >> 3) & 3;
    const int layerBits = (h[1] >> 1) & 3;
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    // These rejections keep the lookups below in range and rate nonzero: version 1 would select
    // the empty row of rates, and rate index 3 and bitrate index 15 lie past their rows.
    if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 || (h[3] & 3) == 2)
        return false;

    static constexpr int kbps[5][15] = {
        { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },   // MPEG-1 layer 1
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },      // MPEG-1 layer 2
        { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 },       // MPEG-1 layer 3
        { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },      // MPEG-2 layer 1
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },           // MPEG-2 layers 2, 3
    };
    static constexpr int rates[4][3] = { { 11025, 12000, 8000 }, {}, { 22050, 24000, 16000 }, { 44100, 48000, 32000 } };

    frame.version = version;
    frame.layer = 4 - layerBits;
    frame.sampleRateIndex = rateIndex;
    frame.mono = (h[3] >> 6) == 3;
    const bool mpeg1 = version == 3;
    // MPEG-1 picks its row by layer; MPEG-2 and 2.5 use row 3 for layer 1 and row 4 otherwise.
    const int table = mpeg1 ? frame.layer - 1 : (frame.layer == 1 ? 3 : 4);
    const int bitrate = kbps[table][bitrateIndex] * 1000;
    const int rate = rates[version][rateIndex];
    const int padding = (h[2] >> 1) & 1;
    if (frame.layer == 1)
    {
        frame.bytes = (12 * bitrate / rate + padding) * 4;
        frame.samples = 384;
    }
    else
    {
        const int perFrame = frame.layer == 3 && ! mpeg1 ? 576 : 1152;
        // Example: MPEG-1 layer 3 at 128 kbps and 44100 Hz gives 144 * 128000 / 44100 = 417 bytes
        // after integer division, plus one when padded.
        frame.bytes = perFrame / 8 * bitrate / rate + padding;
        frame.samples = perFrame;
    }
    // At least 4 bytes, so each step of a walk moves past the header it just read.
    return frame.bytes >= 4;
}

// Random access to the file's bytes, buffered: an MPEG stream is checked by walking its frame headers.
class ByteSource
{
public:
    explicit ByteSource (const juce::File& file)
    {
        auto stream = std::make_unique<juce::FileInputStream> (file);
        if (stream->openedOk())
        {
            length = stream->getTotalLength();
            in = std::make_unique<juce::BufferedInputStream> (stream.release(), 1 << 16, true);
        }
    }

    bool ok() const { return in != nullptr; }
    std::int64_t size() const { return length; }

    bool read (std::int64_t position, unsigned char* into, int count)
    {
        // A read that would pass the end fails rather than returning fewer bytes.
        return in != nullptr && position >= 0 && position + count <= length && in->setPosition (position) && in->read (into, count) == count;
    }

private:
    std::unique_ptr<juce::BufferedInputStream> in;
    std::int64_t length = 0;
};

std::int64_t afterId3Tags (ByteSource& bytes)
{
    std::int64_t position = 0;
    unsigned char tag[10];
    while (bytes.read (position, tag, 10) && std::memcmp (tag, "ID3", 3) == 0)
    {
        // The size is four 7-bit bytes, plus 10 when the footer flag is set. Example: size bytes
        // 0, 0, 2, 1 give 257, so the next tag is sought at 10 + 257 = 267.
        const std::int64_t size = ((tag[6] & 0x7f) << 21) | ((tag[7] & 0x7f) << 14) | ((tag[8] & 0x7f) << 7) | (tag[9] & 0x7f);
        position += 10 + size + ((tag[5] & 0x10) != 0 ? 10 : 0);
    }
    return position;
}

// Frames of the same stream one after another from `position`; how many, and their samples.
struct FrameRun
{
    int frames = 0;
    std::int64_t samples = 0;
    bool reachesEnd = false;   // the run ends at the end of the file or at a closing tag
};

FrameRun walkFrames (ByteSource& bytes, std::int64_t position, int stopAfter)
{
    FrameRun run;
    MpegFrame first, frame;
    unsigned char header[8];
    while (run.frames < stopAfter)
    {
        if (position == bytes.size())
        {
            run.reachesEnd = true;
            break;
        }
        if (! bytes.read (position, header, 4) || ! parseMpegHeader (header, frame) || (run.frames > 0 && ! frame.sameStreamAs (first)))
        {
            run.reachesEnd = bytes.read (position, header, 3) && (std::memcmp (header, "TAG", 3) == 0);
            break;
        }
        // A last frame cut short is neither counted nor marks the end as reached.
        if (position + frame.bytes > bytes.size())
            break;   // a frame cut short
        if (run.frames == 0)
            first = frame;
        ++run.frames;
        run.samples += frame.samples;
        position += frame.bytes;
    }
    return run;
}

constexpr int framesToBelieve = 6;       // a run this long does not happen by chance
constexpr std::int64_t searchBytes = 65536;
} // namespace

std::int64_t pcmFramesPresent (const juce::File& file, int bytesPerFrame)
{
    juce::FileInputStream in (file);
    if (! in.openedOk() || bytesPerFrame <= 0)
        return -1;
    const auto start = pcmDataStart (in);
    if (start < 0)
        return -1;
    // The clamp covers a data start past the end, and the division drops a partial frame:
    // 1,000,046 bytes with data at 44 and 4 bytes per frame give 250,000.
    return std::max<std::int64_t> (0, in.getTotalLength() - start) / bytesPerFrame;
}

std::int64_t flacSamplesDecodable (const juce::File& file)
{
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return -1;
    FLAC__stream_decoder_set_md5_checking (decoder, false);
    FlacCount count;
    std::int64_t result = -1;
    if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), countFrame, nullptr, noteDamage, &count)
        == FLAC__STREAM_DECODER_INIT_STATUS_OK)
    {
        // The decode's status is not checked: the result is whatever was counted, and -1 only when
        // the decoder cannot be made or opened.
        FLAC__stream_decoder_process_until_end_of_stream (decoder);
        result = count.samples;
    }
    FLAC__stream_decoder_delete (decoder);
    return result;
}

std::int64_t mpegSamplesInFrameRun (const juce::File& file)
{
    ByteSource bytes (file);
    if (! bytes.ok())
        return -1;
    const auto audioStart = afterId3Tags (bytes);
    unsigned char header[4];
    MpegFrame frame;
    // Every byte offset within searchBytes after the tags is tried as a frame start.
    for (auto position = audioStart; position < audioStart + searchBytes && position + 4 <= bytes.size(); ++position)
    {
        if (! bytes.read (position, header, 4) || ! parseMpegHeader (header, frame))
            continue;
        const auto start = walkFrames (bytes, position, framesToBelieve);
        // A run of framesToBelieve frames is accepted anywhere; a shorter one only if it has two
        // frames or more and reaches the file's end or a closing tag. A second, unbounded walk
        // from the same position then counts the samples.
        if (start.frames >= framesToBelieve || (start.reachesEnd && start.frames >= 2))
            return walkFrames (bytes, position, std::numeric_limits<int>::max()).samples;
    }
    return -1;
}

} // namespace larkpin
