// Renders a 48 kHz file through an independent time-stretcher the way the engine's renderer
// does (256-sample output blocks, pulling as much input as the stretcher asks for), aligned so
// that output sample j is input time j × rate, for the quality comparison in scripts/bench.sh.
//   stretch-peer-render IN OUT --rate R --peer r2-crisp|r3|soundtouch
// The alignment is measured, not trusted: a click through a fresh stretcher at the same rate
// gives the offset that is trimmed from the start.

#include <juce_audio_formats/juce_audio_formats.h>
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Output is taken 256 frames at a time, and SoundTouch is fed 256 input frames at a time.
constexpr int blockSize = 256;
// The only input rate accepted. main rejects files whose rate is more than 0.5 Hz away from it.
constexpr double sampleRate = 48000.0;
using Channels = std::vector<std::vector<float>>;

// Stereo in, stereo out, block by block.
struct Peer
{
    virtual ~Peer() = default;
    // Fills frames 0..outLength of both output channels, which must already be at least that long,
    // from the stereo `in`.
    virtual void render (const Channels& in, Channels& out, std::size_t outLength) = 0;
};

struct RubberBandPeer : Peer
{
    // `finer` picks RubberBand's finer engine. Otherwise it uses the faster engine with crisp
    // transients, a short window, independent phase and the percussive detector.
    RubberBandPeer (bool finer, double rate)
    {
        using RB = RubberBand::RubberBandStretcher;
        const RB::Options options = RB::OptionProcessRealTime
            | (finer ? RB::OptionEngineFiner
                     : RB::OptionEngineFaster | RB::OptionTransientsCrisp | RB::OptionWindowShort
                           | RB::OptionPhaseIndependent | RB::OptionDetectorPercussive);
        // The time ratio is the output's length over the input's, so a rate of 2 gives 0.5, half
        // as long.
        stretcher = std::make_unique<RB> (static_cast<std::size_t> (sampleRate), 2, options, 1.0 / rate);
    }

    void render (const Channels& in, Channels& out, std::size_t outLength) override
    {
        // Zeros of the preferred start pad go in first, and the stretcher's start delay is skipped
        // from the output. The first kept sample then roughly matches input time zero, and
        // measureOffset trims whatever remains.
        std::vector<float> zeros (stretcher->getPreferredStartPad(), 0.0f);
        const float* pad[] = { zeros.data(), zeros.data() };
        if (! zeros.empty())
            stretcher->process (pad, zeros.size(), false);
        std::size_t skip = stretcher->getStartDelay(), read = 0, written = 0;
        std::vector<float> scratch[2] = { std::vector<float> (4096), std::vector<float> (4096) };
        std::vector<float> silence (8192, 0.0f);
        while (written < outLength)
        {
            while (stretcher->available() < blockSize)
            {
                // At least one sample per call, so the loop always moves forward. At most 8192,
                // the length of `silence`.
                std::size_t need = std::max<std::size_t> (1, stretcher->getSamplesRequired());
                need = std::min<std::size_t> (need, 8192);
                const float* from[2];
                for (int c = 0; c < 2; ++c)
                    from[c] = read + need <= in[0].size() ? in[static_cast<std::size_t> (c)].data() + read : silence.data();
                stretcher->process (from, need, false);
                read += need;
            }
            float* to[] = { scratch[0].data(), scratch[1].data() };
            // The 4096-sample scratch buffers hold a whole block, so nothing retrieved is lost.
            const std::size_t got = stretcher->retrieve (to, blockSize);
            for (std::size_t i = 0; i < got; ++i)
            {
                // The start delay is dropped before anything is written, even when it spans
                // several blocks.
                if (skip > 0) { --skip; continue; }
                if (written < outLength)
                {
                    out[0][written] = scratch[0][i];
                    out[1][written] = scratch[1][i];
                    ++written;
                }
            }
        }
    }

    std::unique_ptr<RubberBand::RubberBandStretcher> stretcher;
};

struct SoundTouchPeer : Peer
{
    explicit SoundTouchPeer (double rate)
    {
        touch.setSampleRate (static_cast<unsigned int> (sampleRate));
        touch.setChannels (2);
        // A tempo above 1 plays faster: a rate of 2 halves the length.
        touch.setTempo (rate);
    }

    void render (const Channels& in, Channels& out, std::size_t outLength) override
    {
        // 2048 floats, reused for interleaved input and output. Each call uses at most 256 frames,
        // or 512 floats.
        std::vector<float> interleaved (2 * blockSize * 4);
        std::size_t read = 0, written = 0;
        while (written < outLength)
        {
            // Feeds 256 frames at a time, zeros past the end of the input, until a whole output
            // block is ready.
            while (touch.numSamples() < blockSize)
            {
                for (int i = 0; i < blockSize; ++i, ++read)
                {
                    const bool inside = read < in[0].size();
                    interleaved[static_cast<std::size_t> (2 * i)] = inside ? in[0][read] : 0.0f;
                    interleaved[static_cast<std::size_t> (2 * i + 1)] = inside ? in[1][read] : 0.0f;
                }
                touch.putSamples (interleaved.data(), blockSize);
            }
            const auto got = touch.receiveSamples (interleaved.data(), blockSize);
            for (unsigned int i = 0; i < got && written < outLength; ++i, ++written)
            {
                out[0][written] = interleaved[2 * i];
                out[1][written] = interleaved[2 * i + 1];
            }
        }
    }

    soundtouch::SoundTouch touch;
};

// Returns null for an unknown name. main relies on this to check --peer.
std::unique_ptr<Peer> makePeer (const std::string& name, double rate)
{
    if (name == "r2-crisp") return std::make_unique<RubberBandPeer> (false, rate);
    if (name == "r3") return std::make_unique<RubberBandPeer> (true, rate);
    if (name == "soundtouch") return std::make_unique<SoundTouchPeer> (rate);
    return nullptr;
}

// Where a click at input time 1 s comes out, relative to 1 s / rate.
long measureOffset (const std::string& name, double rate)
{
    // Three seconds of silence with one click at 1 s, sample 48000, in both channels.
    const std::size_t length = static_cast<std::size_t> (3 * sampleRate);
    Channels in (2, std::vector<float> (length, 0.0f));
    const std::size_t click = static_cast<std::size_t> (sampleRate);
    in[0][click] = in[1][click] = 0.9f;
    // For example, at rate 2 the 144000 input samples give 72000 output samples.
    const std::size_t outLength = static_cast<std::size_t> (length / rate);
    Channels out (2, std::vector<float> (outLength, 0.0f));
    // A new peer, so the measurement starts from the same fresh state as the real render.
    makePeer (name, rate)->render (in, out, outLength);
    // Takes the largest absolute value on the left channel. On a tie, the earliest sample wins.
    std::size_t peak = 0;
    for (std::size_t i = 0; i < outLength; ++i)
        if (std::abs (out[0][i]) > std::abs (out[0][peak]))
            peak = i;
    // For example, at rate 2 the click is expected at 48000 / 2 = 24000. A peak at 24300 gives an
    // offset of 300.
    return static_cast<long> (peak) - std::lround (static_cast<double> (click) / rate);
}
} // namespace

int main (int argc, char** argv)
{
    std::string inPath, outPath, peerName;
    double rate = 0.0;
    // The first argument that is not an option is IN, and each later one replaces OUT. A missing
    // value after --rate or --peer is taken as a path.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Text that is not a number parses as 0 and is then rejected by the rate check.
        if (arg == "--rate" && i + 1 < argc) rate = std::atof (argv[++i]);
        else if (arg == "--peer" && i + 1 < argc) peerName = argv[++i];
        else if (inPath.empty()) inPath = arg;
        else outPath = arg;
    }
    // Builds and discards a peer only to check that the name is known.
    if (inPath.empty() || outPath.empty() || rate <= 0.0 || makePeer (peerName, rate) == nullptr)
    {
        std::fputs ("usage: stretch-peer-render IN OUT --rate R --peer r2-crisp|r3|soundtouch\n", stderr);
        return 2;
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (inPath)));
    if (reader == nullptr || std::abs (reader->sampleRate - sampleRate) > 0.5)
    {
        std::fputs ("stretch-peer-render: IN must be a 48 kHz file\n", stderr);
        return 1;
    }
    const auto length = static_cast<std::size_t> (reader->lengthInSamples);
    juce::AudioBuffer<float> buffer (2, static_cast<int> (length));
    reader->read (&buffer, 0, static_cast<int> (length), 0, true, true);
    Channels in (2);
    for (int c = 0; c < 2; ++c)
        in[static_cast<std::size_t> (c)].assign (buffer.getReadPointer (c), buffer.getReadPointer (c) + length);

    const long offset = measureOffset (peerName, rate);
    // Rounded up: for example, 480000 samples at rate 1.5 give 320000.
    const auto outLength = static_cast<std::size_t> (std::ceil (static_cast<double> (length) / rate));
    // Lengthened by a positive offset, so that after trimming there are still outLength rendered
    // samples.
    Channels out (2, std::vector<float> (outLength + static_cast<std::size_t> (std::max (0L, offset)), 0.0f));
    makePeer (peerName, rate)->render (in, out, out[0].size());

    // Writes as many channels as the input has, up to two.
    const int channels = static_cast<int> (std::min<unsigned int> (2, reader->numChannels));
    juce::AudioBuffer<float> result (channels, static_cast<int> (outLength));
    result.clear();
    for (int c = 0; c < channels; ++c)
        for (std::size_t j = 0; j < outLength; ++j)
        {
            // Output sample j comes from rendered sample j + offset. With a negative offset, the
            // first |offset| samples stay silent.
            const long from = static_cast<long> (j) + offset;
            if (from >= 0 && static_cast<std::size_t> (from) < out[0].size())
                result.setSample (c, static_cast<int> (j), out[static_cast<std::size_t> (c)][static_cast<std::size_t> (from)]);
        }
    juce::File target (outPath);
    // Deleted first, so that the stream writes a new file from its start.
    target.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (target);
    juce::WavAudioFormat wav;
    // 32-bit WAV at 48 kHz, so the stretched samples are not reduced to 16 bits.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, static_cast<unsigned int> (channels), 32, {}, 0));
    if (writer == nullptr)
        return 1;
    // The writer now owns the stream. If creating the writer failed, the unique_ptr still deletes
    // the stream.
    stream.release();
    writer->writeFromAudioSampleBuffer (result, 0, result.getNumSamples());
    // Reports the measured offset, which may be negative, on stderr so that it stays apart from
    // the file.
    std::fprintf (stderr, "%s at %g: trimmed %ld samples\n", peerName.c_str(), rate, offset);
    return 0;
}
