// Damaged and foreign files through the engine binary on a JACK dummy server, served over
// loopback HTTP under several names: files cut short at several points, headers that claim
// more than there is, random bytes, text and an image. Every row is answered: "loaded" with the
// duration that really decodes (and then plays that long, ends there, and sends nothing
// non-finite or beyond full scale), or the decode error. After each row a good file still
// loads and plays.

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/Retake.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto eventTimeout = 30s;
constexpr int rate = 48000;
constexpr double toneSeconds = 2.0;
constexpr double toneLevel = 0.25;
const std::vector<std::string> engineOutputs { "LarkpinAudioHost:out_1", "LarkpinAudioHost:out_2" };
const char* const decodeError = "Desktop audio could not decode the downloaded audio file.";

// Two seconds of a steady 441 Hz tone with a little noise, so that every codec's frames are
// alike and what decodes is audible to its last frame.
juce::AudioBuffer<float> tone()
{
    juce::AudioBuffer<float> audio (2, (int) (toneSeconds * rate));
    std::minstd_rand random (7);
    std::uniform_real_distribution<float> noise (-0.01f, 0.01f);
    for (int n = 0; n < audio.getNumSamples(); ++n)
    {
        const float s = (float) (toneLevel * std::sin (2.0 * M_PI * 441.0 * n / rate));
        audio.setSample (0, n, s + noise (random));
        audio.setSample (1, n, s + noise (random));
    }
    return audio;
}

std::string encoded (juce::AudioFormat&& format, int bits, int quality = 0)
{
    juce::MemoryBlock block;
    const auto audio = tone();
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (block, false), rate, 2, bits, {}, quality));
        if (writer == nullptr)
            return {};
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    return block.toString().isEmpty() && block.getSize() == 0 ? std::string() : std::string ((const char*) block.getData(), block.getSize());
}

std::string readBytes (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string randomBytes (size_t size, unsigned seed)
{
    std::mt19937 random (seed);
    std::string bytes (size, '\0');
    for (auto& b : bytes)
        b = (char) (random() & 0xff);
    return bytes;
}

void putLittle32 (std::string& bytes, size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + (size_t) i] = (char) ((value >> (8 * i)) & 0xff);
}

// The start of a JPEG (SOI, APP0 "JFIF") and a body full of 0xFF markers, as images are.
std::string jpegLike()
{
    static const char start[] = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00";
    std::string bytes (start, sizeof (start) - 1);
    auto body = randomBytes (60000, 3);
    for (size_t i = 0; i < body.size(); i += 37)
        body[i] = (char) 0xff;
    return bytes + body + "\xff\xd9";
}

std::string pngLike()
{
    static const char start[] = "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x01\x00\x00\x00\x01\x00\x08\x02\x00\x00\x00";
    return std::string (start, sizeof (start) - 1) + randomBytes (40000, 4);
}

struct Row
{
    std::string name;
    std::string bytes;
    std::vector<std::string> names;       // the URL's last path segments it is served under
    std::optional<double> duration;       // loaded with this duration (±0.1 s); none: the decode error
    // A cut compressed file: loaded or refused; when loaded, what plays must last the announced
    // duration, which must lie near `duration` (the share of the file present; 0: not known).
    bool measuredByEar = false;
};

std::vector<Row> rows (const std::string& mp3)
{
    const auto wav = encoded (juce::WavAudioFormat(), 16);
    const auto aiff = encoded (juce::AiffAudioFormat(), 16);
    const auto flac = encoded (juce::FlacAudioFormat(), 16);
    const auto ogg = encoded (juce::OggVorbisAudioFormat(), 16, 5);
    const double mp3Seconds = 1.5;

    auto lyingWav = wav.substr (0, 4096);
    putLittle32 (lyingWav, 4, 0xfffffff8u);
    putLittle32 (lyingWav, 40, 0xfffffff0u);

    const auto cut = [] (const std::string& bytes, double share) { return bytes.substr (0, (size_t) (bytes.size() * share)); };
    const auto proportional = [] (double seconds, double share) { return seconds * share; };
    const std::vector<std::string> foreignNames { "a.mp3", "a.wav", "a.flac", "a.ogg", "a.aiff", "a" };

    std::vector<Row> table {
        { "WAV whose data chunk claims 0xFFFFFFF0 bytes, 4 KB present", lyingWav, { "a.wav", "a" }, (4096.0 - 44.0) / 4.0 / rate },
        { "WAV cut at 40 %", cut (wav, 0.4), { "a.wav", "a.mp3" }, (wav.size() * 0.4 - 44.0) / 4.0 / rate },
        { "AIFF cut at 60 %", cut (aiff, 0.6), { "a.aiff", "a" }, std::nullopt },
        { "FLAC cut to 8 KB", flac.substr (0, 8192), { "a.flac", "a" }, 0.0, true },
        { "FLAC cut at 40 %", cut (flac, 0.4), { "a.flac", "a.mp3" }, proportional (toneSeconds, 0.4), true },
        { "FLAC cut at 75 %", cut (flac, 0.75), { "a.flac" }, proportional (toneSeconds, 0.75), true },
        { "FLAC cut inside its header", flac.substr (0, 30), { "a.flac", "a" }, std::nullopt },
        // Vorbis spends its first kilobytes on set-up headers: only what plays tells the length.
        { "Ogg cut at 40 %", cut (ogg, 0.4), { "a.ogg", "a" }, 0.0, true },
        { "Ogg cut at 75 %", cut (ogg, 0.75), { "a.ogg" }, 0.0, true },
        { "MP3 cut at 40 %", cut (mp3, 0.4), { "a.mp3", "a" }, proportional (mp3Seconds, 0.4), true },
        { "MP3 cut at 75 %", cut (mp3, 0.75), { "a.mp3" }, proportional (mp3Seconds, 0.75), true },
        { "500 KB of random bytes", randomBytes (500000, 1), foreignNames, std::nullopt },
        { "random bytes after an ID3 tag", std::string ("ID3\x03\x00\x00\x00\x00\x00\x0a", 10) + std::string (10, '\0') + randomBytes (200000, 2), foreignNames, std::nullopt },
        { "random bytes after an MPEG frame header", std::string ("\xff\xfb\x90\x64", 4) + randomBytes (200000, 5), foreignNames, std::nullopt },
        { "text", std::string (20000, ' ') + "Practice notes: E minor, 100 bpm, watch the bends in bar 12.\n", foreignNames, std::nullopt },
        { "a JPEG image", jpegLike(), foreignNames, std::nullopt },
        { "a PNG image", pngLike(), foreignNames, std::nullopt },
    };
    // A cut AIFF: 16-bit stereo frames after the header, the same share as the WAV's.
    table[2].duration = (aiff.size() * 0.6 - (double) (aiff.size() - (size_t) (toneSeconds * rate * 4))) / 4.0 / rate;
    return table;
}

struct Rig
{
    JackServer server;
    LoopbackHttpServer http;
    HostProcess host { { { "JACK_DEFAULT_SERVER", server.name() } } };
    JackTestClient client { server.name(), 0, 2, "larkpin-damaged-client" };
    size_t cursor = 0;

    ::testing::AssertionResult ready()
    {
        if (! server.isRunning())
            return ::testing::AssertionFailure() << "JACK: " << server.error();
        if (! http.isRunning() || ! host.started() || ! client.isOpen())
            return ::testing::AssertionFailure() << "rig: " << http.error() << host.startError();
        // The engine's ports come with its device, once it has started.
        for (size_t i = 0; i < engineOutputs.size(); ++i)
        {
            bool connected = false;
            for (int attempt = 0; attempt < 100 && ! connected; ++attempt)
                if (! (connected = client.connect (engineOutputs[i], client.inputPortName ((int) i))))
                    std::this_thread::sleep_for (100ms);
            if (! connected)
                return ::testing::AssertionFailure() << "cannot connect " << engineOutputs[i] << " to " << client.inputPortName ((int) i);
        }
        return ::testing::AssertionSuccess();
    }

    std::optional<HostEvent> next (const std::function<bool (const HostEvent&)>& accept)
    {
        return host.nextEvent (accept, eventTimeout, cursor);
    }

    std::optional<HostEvent> load (const std::string& sessionId, const std::string& url)
    {
        if (! host.writeLine (R"({"action":"load","sessionId":")" + sessionId + R"(","url":")" + url + "\"}"))
            return std::nullopt;
        return next ([&] (const HostEvent& e) {
            return (e.is ("loaded") || e.is ("error")) && e.value.getProperty ("sessionId", {}).toString().toStdString() == sessionId;
        });
    }

    // Plays the loaded file from 0 and records `seconds` of the outputs; a take that ran across
    // a disturbance of the server is taken again. Empty, with `failure` saying why, when no
    // take could be made. From the start of the file, or once the engine has answered "play":
    // a short take that starts before the command leaves only the engine's answer time to
    // hear the file, which a loaded machine can use up.
    enum class From { fileStart, playAnswer };

    std::vector<std::vector<float>> playAndRecord (double seconds, From from = From::fileStart)
    {
        failure.clear();
        return retake (client, [&]() -> std::vector<std::vector<float>>
        {
            host.writeLine (R"({"action":"stop"})");
            if (! next ([] (const HostEvent& e) { return e.is ("pause"); }))
                return failed ("no \"pause\" after \"stop\"");
            // The engine's ports go and come back when it reopens its device: wire them each take.
            for (size_t i = 0; i < engineOutputs.size(); ++i)
                client.connect (engineOutputs[i], client.inputPortName ((int) i));
            std::this_thread::sleep_for (100ms);
            client.prepareRecording ((size_t) (seconds * rate));
            if (from == From::playAnswer)
            {
                host.writeLine (R"({"action":"play"})");
                if (! next ([] (const HostEvent& e) { return e.is ("play"); }))
                    return failed ("no \"play\" after \"play\"");
                client.start();
            }
            else
            {
                client.start();
                host.writeLine (R"({"action":"play"})");
            }
            if (! client.waitForRecording (std::chrono::milliseconds ((int) (seconds * 1000) + 10000)))
                return failed ("the recording did not fill in time");
            client.stop();
            return client.recording();
        });
    }

    std::string failure;

private:
    std::vector<std::vector<float>> failed (const std::string& why)
    {
        failure = why;
        return {};
    }
};

// Seconds of the recording in which the tone sounds (10 ms windows above a quarter of its RMS).
double audibleSeconds (const std::vector<float>& channel)
{
    constexpr int window = rate / 100;
    int loud = 0;
    for (size_t start = 0; start + window <= channel.size(); start += window)
    {
        double energy = 0.0;
        for (size_t i = start; i < start + window; ++i)
            energy += (double) channel[i] * channel[i];
        loud += std::sqrt (energy / window) > 0.25 * toneLevel / std::sqrt (2.0) ? 1 : 0;
    }
    return loud * 0.01;
}

size_t faultySamples (const std::vector<std::vector<float>>& channels)
{
    size_t faults = 0;
    for (const auto& channel : channels)
        for (float s : channel)
            faults += (! std::isfinite (s) || std::abs (s) > 1.0f) ? 1 : 0;
    return faults;
}

TEST (DamagedFilesJack, EveryRowIsAnsweredAndOnlyWhatDecodesPlays)
{
    Rig rig;
    ASSERT_TRUE (rig.ready());
    const auto mp3 = readBytes (std::string (LARKPIN_SOURCE_DIR) + "/tests/playback/data/tone-441hz-1.5s.mp3");
    ASSERT_GT (mp3.size(), 10000u);
    const auto good = encoded (juce::WavAudioFormat(), 16);
    rig.http.serve ("/good/track.wav", { good });

    int index = 0;
    for (const auto& row : rows (mp3))
        for (const auto& name : row.names)
        {
            SCOPED_TRACE (row.name + " as \"" + name + "\"");
            const auto path = "/row" + std::to_string (++index) + "/" + name;
            rig.http.serve (path, { row.bytes });
            const auto sessionId = "row-" + std::to_string (index);
            const auto answer = rig.load (sessionId, rig.http.url (path));
            ASSERT_TRUE (answer.has_value()) << "no answer";
            std::cout << "[ row      ] " << row.name << " as \"" << name << "\": " << answer->text << std::endl;

            if (! row.duration.has_value())
            {
                EXPECT_TRUE (answer->is ("error")) << answer->text;
                EXPECT_EQ (answer->value.getProperty ("message", {}).toString(), decodeError) << answer->text;
            }
            else if (answer->is ("loaded"))
            {
                const double duration = answer->value.getProperty ("duration", {});
                if (! row.measuredByEar)
                {
                    EXPECT_NEAR (duration, *row.duration, 0.1);
                }
                const auto recorded = rig.playAndRecord (duration + 0.6);
                ASSERT_EQ (recorded.size(), 2u) << rig.failure;
                EXPECT_EQ (faultySamples (recorded), 0u);
                const double heard = audibleSeconds (recorded[0]);
                if (row.measuredByEar && *row.duration > 0.0)
                {
                    EXPECT_NEAR (duration, *row.duration, 0.15) << "far from the share of the file present";
                }
                EXPECT_NEAR (heard, duration, 0.1) << "what plays is not what was announced";
                const auto ended = rig.next ([&] (const HostEvent& e) { return e.is ("ended"); });
                ASSERT_TRUE (ended.has_value()) << "no \"ended\"";
                for (const auto& e : rig.host.events())
                    if (e.value.getProperty ("sessionId", {}) == juce::String (sessionId) && e.value.hasProperty ("currentTime"))
                    {
                        EXPECT_LE ((double) e.value.getProperty ("currentTime", {}), duration + 1e-6) << e.text;
                    }
            }
            else
            {
                // A cut compressed file may also be refused as a whole.
                EXPECT_TRUE (row.measuredByEar) << answer->text;
                EXPECT_EQ (answer->value.getProperty ("message", {}).toString(), decodeError) << answer->text;
            }

            // Still usable: a good file loads and plays.
            const auto goodAnswer = rig.load ("good-" + std::to_string (index), rig.http.url ("/good/track.wav"));
            ASSERT_TRUE (goodAnswer.has_value() && goodAnswer->is ("loaded")) << (goodAnswer ? goodAnswer->text : "no answer");
            const auto recorded = rig.playAndRecord (0.5, Rig::From::playAnswer);
            ASSERT_EQ (recorded.size(), 2u) << rig.failure;
            EXPECT_GT (audibleSeconds (recorded[0]), 0.2) << "the good file does not play";
            EXPECT_EQ (faultySamples (recorded), 0u);
        }
    rig.host.finish (eventTimeout);
}

} // namespace
} // namespace larkpin::test
