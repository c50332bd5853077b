// Plays an audio file into JACK ports once, then exits. Used by the demo to stand in for a
// player's instrument at the engine's input.
//   larkpin_jack_player FILE PORT [PORT...]

#include <juce_audio_formats/juce_audio_formats.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
// Shared by main and the JACK process callback. The callback writes position and main polls it,
// hence the atomic.
struct Player
{
    std::vector<float> samples;
    std::atomic<size_t> position { 0 };
    std::vector<jack_port_t*> ports;
};

int process (jack_nframes_t frames, void* arg)
{
    auto& player = *static_cast<Player*> (arg);
    // position is read once and stored once after all ports, so every port gets the same span.
    size_t pos = player.position.load();
    for (auto* port : player.ports)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (port, frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
            out[i] = pos + i < player.samples.size() ? player.samples[pos + i] : 0.0f;
    }
    // position keeps growing past the end, which is what ends main's wait loop.
    player.position.store (pos + frames);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s FILE PORT [PORT...]\n", argv[0]);
        return 2;
    }

    // JackNoStartServer makes the open fail instead of launching a server.
    jack_client_t* client = jack_client_open ("larkpin_demo_player", JackNoStartServer, nullptr);
    if (client == nullptr)
    {
        std::fprintf (stderr, "no JACK server\n");
        return 1;
    }
    const double jackRate = jack_get_sample_rate (client);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (juce::String (argv[1]))));
    if (reader == nullptr)
    {
        std::fprintf (stderr, "cannot decode %s\n", argv[1]);
        return 1;
    }

    // Only the first channel is read, because the player is mono.
    juce::AudioBuffer<float> file (1, (int) reader->lengthInSamples);
    reader->read (&file, 0, (int) reader->lengthInSamples, 0, true, false);

    Player player;
    // Resample linearly when the file's rate differs from the server's.
    const double step = reader->sampleRate / jackRate;
    const auto outLength = (size_t) (file.getNumSamples() / step);
    player.samples.resize (outLength);
    const float* in = file.getReadPointer (0);
    for (size_t i = 0; i < outLength; ++i)
    {
        const double t = (double) i * step;
        const auto k = (size_t) t;
        const double frac = t - (double) k;
        // Each output sample interpolates between input k and k+1. On the last input sample the
        // neighbour is taken as 0.
        const float a = in[k], b = k + 1 < (size_t) file.getNumSamples() ? in[k + 1] : 0.0f;
        player.samples[i] = (float) (a + (b - a) * frac);
    }

    // One output port is registered, and every PORT argument is connected to it.
    player.ports.push_back (jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    jack_set_process_callback (client, process, &player);
    jack_activate (client);
    for (int i = 2; i < argc; ++i)
        jack_connect (client, jack_port_name (player.ports[0]), argv[i]);

    // Polls every 20 ms until the callback has gone past the last sample, then closes the client.
    while (player.position.load() < player.samples.size())
        std::this_thread::sleep_for (std::chrono::milliseconds (20));

    jack_client_close (client);
    return 0;
}
