/*
 * Wraps one JACK client whose registered audio ports can play prepared buffers, record input ports
 * into preallocated buffers, and loop one input to one output through a delay ring. Control
 * threads and the process callback share an atomic bit set. Control code fills the buffers while a
 * bit is clear and then sets it. The callback clears the playing or recording bit when that buffer
 * ends, and halt clears bits and waits two cycles. Each cycle also counts itself, counts missed
 * and late cycles, and notes record positions disturbed by xruns or skipped frames, which
 * disturbedMask widens into samples to ignore.
 */
#include "support/JackTestClient.h"

#include "support/JackServer.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace larkpin::test
{
namespace
{
// Copies the null-terminated port list from libjack into strings and frees it with jack_free; a
// null list gives an empty vector.
std::vector<std::string> takePortList (const char** ports)
{
    std::vector<std::string> names;
    if (ports != nullptr)
    {
        for (auto** p = ports; *p != nullptr; ++p)
            names.emplace_back (*p);
        jack_free (ports);
    }
    return names;
}

template <typename Condition>
bool pollUntil (Condition condition, std::chrono::milliseconds timeout)
{
    // The condition is checked before the deadline, so a condition that already holds returns true
    // even with a zero timeout; otherwise it is polled every 2 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}
} // namespace

JackTestClient::JackTestClient (const std::string& serverName, int numOutputs, int numInputs,
                                const std::string& clientName)
{
    silenceJackLibrary();

    jack_status_t status {};
    const auto options = static_cast<jack_options_t> (JackNoStartServer | JackServerName);
    // JackServerName makes libjack read the extra serverName argument. On failure client stays
    // null, and every other method then returns empty, zero or false.
    client = jack_client_open (clientName.c_str(), options, &status, serverName.c_str());
    if (client == nullptr)
        return;

    for (int i = 0; i < numOutputs; ++i)
        outputPorts.push_back (jack_port_register (client, ("out_" + std::to_string (i + 1)).c_str(),
                                                   JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    for (int i = 0; i < numInputs; ++i)
        inputPorts.push_back (jack_port_register (client, ("in_" + std::to_string (i + 1)).c_str(),
                                                  JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));

    // jack_port_register gives null for a port it could not register; any null fails the whole
    // client.
    const bool registered = std::none_of (outputPorts.begin(), outputPorts.end(), [] (auto* p) { return p == nullptr; })
                         && std::none_of (inputPorts.begin(), inputPorts.end(), [] (auto* p) { return p == nullptr; });

    // Callbacks must be set before activation; any failure closes the client, so a half-set-up
    // client is never left active.
    if (! registered || jack_set_process_callback (client, processCallback, this) != 0
        || jack_set_xrun_callback (client, xrunCallback, this) != 0 || jack_activate (client) != 0)
    {
        jack_client_close (client);
        client = nullptr;
    }
}

int JackTestClient::xrunCallback (void* arg)
{
    // Runs on a JACK thread; the process callback compares this count with xrunsSeen to notice a
    // new xrun.
    static_cast<JackTestClient*> (arg)->xrunCount.fetch_add (1, std::memory_order_release);
    return 0;
}

JackTestClient::~JackTestClient()
{
    if (client != nullptr)
    {
        jack_deactivate (client);
        jack_client_close (client);
    }
}

std::string JackTestClient::name() const
{
    return client != nullptr ? jack_get_client_name (client) : std::string();
}

double JackTestClient::sampleRate() const
{
    return client != nullptr ? static_cast<double> (jack_get_sample_rate (client)) : 0.0;
}

int JackTestClient::bufferSize() const
{
    return client != nullptr ? static_cast<int> (jack_get_buffer_size (client)) : 0;
}

std::string JackTestClient::outputPortName (int index) const
{
    // Matches the registration names: index 0 gives "<client>:out_1".
    return name() + ":out_" + std::to_string (index + 1);
}

std::string JackTestClient::inputPortName (int index) const
{
    return name() + ":in_" + std::to_string (index + 1);
}

std::vector<std::string> JackTestClient::portsOf (const std::string& clientName, PortDirection direction) const
{
    if (client == nullptr)
        return {};
    // The flags select ports of that direction from all clients, and the prefix keeps only the
    // named client's; for example, output and "system" keep system:capture_N.
    const unsigned long flags = direction == PortDirection::output ? JackPortIsOutput : JackPortIsInput;
    auto all = takePortList (jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags));
    std::vector<std::string> ours;
    const auto prefix = clientName + ":";
    for (auto& port : all)
        if (port.compare (0, prefix.size(), prefix) == 0)
            ours.push_back (port);
    return ours;
}

std::vector<std::string> JackTestClient::connectionsOf (const std::string& portName) const
{
    if (client == nullptr)
        return {};
    auto* port = jack_port_by_name (client, portName.c_str());
    if (port == nullptr)
        return {};
    return takePortList (jack_port_get_all_connections (client, port));
}

bool JackTestClient::waitForPorts (const std::string& clientName, PortDirection direction, size_t count,
                                   std::chrono::milliseconds timeout) const
{
    return pollUntil ([&] { return portsOf (clientName, direction).size() >= count; }, timeout);
}

bool JackTestClient::connect (const std::string& sourcePort, const std::string& destinationPort)
{
    if (client == nullptr)
        return false;
    const int result = jack_connect (client, sourcePort.c_str(), destinationPort.c_str());
    // EEXIST means the ports are already connected, which counts as success, so repeating a
    // connect is harmless.
    return result == 0 || result == EEXIST;
}

bool JackTestClient::disconnect (const std::string& sourcePort, const std::string& destinationPort)
{
    return client != nullptr && jack_disconnect (client, sourcePort.c_str(), destinationPort.c_str()) == 0;
}

bool JackTestClient::setServerBufferSize (int frames)
{
    return client != nullptr && frames > 0 && jack_set_buffer_size (client, static_cast<jack_nframes_t> (frames)) == 0;
}

bool JackTestClient::preparePlayback (std::vector<std::vector<float>> channels, bool loop)
{
    // More channels than output ports are refused, since the callback plays channel i on port i.
    if (client == nullptr || channels.size() > outputPorts.size())
        return false;
    // Halting playback first means the callback is not reading playBuffers while they are
    // replaced.
    halt (playingBit);
    playBuffers = std::move (channels);
    playPosition = 0;
    playLoops = loop;
    return true;
}

bool JackTestClient::prepareRecording (size_t numSamples)
{
    if (client == nullptr)
        return false;
    halt (recordingBit);
    // Every input port gets a zero-filled buffer of numSamples, so the callback never allocates;
    // numSamples 0 ends the recording on its first cycle.
    recordBuffers.assign (inputPorts.size(), std::vector<float> (numSamples, 0.0f));
    recordPosition.store (0, std::memory_order_release);
    disturbedPositionCount.store (0, std::memory_order_release);
    return true;
}

void JackTestClient::start()
{
    stop();
    // The store below sets exactly the play and record bits for the buffers that are prepared,
    // published with release after the positions are reset.
    int bits = 0;
    if (! playBuffers.empty())
        bits |= playingBit;
    if (! recordBuffers.empty())
        bits |= recordingBit;
    playPosition = 0;
    recordPosition.store (0, std::memory_order_relaxed);
    disturbedPositionCount.store (0, std::memory_order_relaxed);
    active.store (bits, std::memory_order_release);
}

bool JackTestClient::waitForPlayback (std::chrono::milliseconds timeout) const
{
    // The callback clears this bit when a non-looping playback passes its longest channel; a
    // looping playback never clears it, so this wait then times out.
    return pollUntil ([this] { return (active.load (std::memory_order_acquire) & playingBit) == 0; }, timeout);
}

bool JackTestClient::waitForRecording (std::chrono::milliseconds timeout) const
{
    return pollUntil ([this] { return (active.load (std::memory_order_acquire) & recordingBit) == 0; }, timeout);
}

bool JackTestClient::waitForCycles (std::uint64_t count, std::chrono::milliseconds timeout) const
{
    // The target is relative to the cycle count read at the call, so the wait covers count cycles
    // after it.
    const auto target = cycles() + count;
    return pollUntil ([&] { return cycles() >= target; }, timeout);
}

void JackTestClient::halt (int bits)
{
    // fetch_and returns the old bits; when none of the requested bits were set, including when the
    // callback already cleared them itself, there is nothing to wait for.
    if ((active.fetch_and (~bits, std::memory_order_acq_rel) & bits) == 0)
        return;
    // A cycle that began before the bits cleared may still touch the buffers: wait it out.
    waitForCycles (2, std::chrono::seconds (2));
}

void JackTestClient::stop()
{
    halt (playingBit | recordingBit);
}

bool JackTestClient::startLoopback (int inputIndex, int outputIndex, size_t delaySamples)
{
    if (client == nullptr || inputIndex < 0 || (size_t) inputIndex >= inputPorts.size()
        || outputIndex < 0 || (size_t) outputIndex >= outputPorts.size())
        return false;
    halt (loopingBit);
    // A ring of delaySamples + 1 slots delays by exactly delaySamples. Each step reads the slot
    // written size - 1 steps earlier, so a delay of 0 passes the input straight through.
    loopRing.assign (delaySamples + 1, 0.0f);
    loopWrite = 0;
    loopInput = inputIndex;
    loopOutput = outputIndex;
    active.fetch_or (loopingBit, std::memory_order_release);
    return true;
}

void JackTestClient::stopLoopback()
{
    halt (loopingBit);
}

bool JackTestClient::play (const std::vector<std::string>& destinations, std::vector<std::vector<float>> channels,
                           bool loop)
{
    // There may be fewer destinations than channels; channels without a destination still play on
    // their own ports.
    if (destinations.size() > channels.size() || ! preparePlayback (std::move (channels), loop))
        return false;
    for (size_t i = 0; i < destinations.size(); ++i)
        if (! connect (outputPortName (static_cast<int> (i)), destinations[i]))
            return false;
    // Playback alone: keep any recording that is running.
    playPosition = 0;
    // fetch_or adds playback and leaves the recording and loop bits as they are.
    active.fetch_or (playingBit, std::memory_order_release);
    return true;
}

std::vector<std::vector<float>> JackTestClient::record (const std::vector<std::string>& sources, size_t numSamples,
                                                        std::chrono::milliseconds timeout)
{
    if (client == nullptr || sources.size() > inputPorts.size())
        return {};
    // Source i is connected to input port i.
    for (size_t i = 0; i < sources.size(); ++i)
        if (! connect (sources[i], inputPortName (static_cast<int> (i))))
            return {};
    // Connections take effect at the next graph change; let one cycle pass.
    waitForCycles (2, timeout);

    // The recording is prepared only after the connections have settled, so its first samples
    // already come from the sources.
    prepareRecording (numSamples);
    active.fetch_or (recordingBit, std::memory_order_release);
    const bool complete = waitForRecording (timeout);
    // On a timeout the partial recording is dropped, and the halt wait makes sure the callback no
    // longer writes the buffers.
    if (! complete)
        halt (recordingBit);

    for (size_t i = 0; i < sources.size(); ++i)
        disconnect (sources[i], inputPortName (static_cast<int> (i)));

    if (! complete)
        return {};
    // Only the buffers of the connected ports are returned, in source order.
    std::vector<std::vector<float>> result (recordBuffers.begin(), recordBuffers.begin() + static_cast<long> (sources.size()));
    return result;
}

std::vector<std::vector<float>> JackTestClient::recordSeconds (const std::vector<std::string>& sources, double seconds,
                                                               std::chrono::milliseconds timeout)
{
    // Rounded to the nearest sample, so 0.5 s at 48000 Hz gives 24000 samples.
    return record (sources, static_cast<size_t> (seconds * sampleRate() + 0.5), timeout);
}

std::vector<size_t> JackTestClient::disturbedRecordPositions() const
{
    // The callback stops counting at maxDisturbedPositions; the min keeps the read inside the
    // array.
    std::vector<size_t> positions (std::min (disturbedPositionCount.load (std::memory_order_acquire), maxDisturbedPositions));
    for (size_t i = 0; i < positions.size(); ++i)
        positions[i] = disturbedPositions[i].load (std::memory_order_relaxed);
    return positions;
}

std::vector<bool> JackTestClient::disturbedMask (size_t length) const
{
    std::vector<bool> mask (length, false);
    // Each disturbance marks from 16 blocks before its record position to 2 blocks after it,
    // clamped to [0, length). For example, block 256 and position 10000 mark samples 5904 to
    // 10511.
    const auto block = (size_t) std::max (1, bufferSize());
    for (const auto p : disturbedRecordPositions())
        for (size_t i = p > 16 * block ? p - 16 * block : 0; i < std::min (length, p + 2 * block); ++i)
            mask[i] = true;
    return mask;
}

int JackTestClient::processCallback (std::uint32_t numFrames, void* arg)
{
    return static_cast<JackTestClient*> (arg)->process (numFrames);
}

int JackTestClient::process (std::uint32_t numFrames)
{
    // The bits are read once per cycle, so play, loop and record all act on one set of bits in
    // this cycle.
    const int bits = active.load (std::memory_order_acquire);
    const size_t frames = numFrames;

    const auto cycleStart = jack_last_frame_time (client);
    const auto now = (std::uint64_t) jack_get_time();
    // JACK frame times advance by numFrames each cycle, so any other step means cycles were
    // skipped; the first cycle has nothing to compare with.
    const bool missed = ranBefore && cycleStart != lastCycleStart + numFrames;
    if (missed)
        missedCycleCount.fetch_add (1, std::memory_order_release);
    const auto xrunsNow = xrunCount.load (std::memory_order_acquire);
    // The disturbance is noted at the current record position, before this cycle's samples are
    // appended.
    if ((missed || xrunsNow != xrunsSeen) && (bits & recordingBit) != 0)
    {
        const auto count = disturbedPositionCount.load (std::memory_order_relaxed);
        if (count < maxDisturbedPositions)
        {
            disturbedPositions[count].store (recordPosition.load (std::memory_order_relaxed), std::memory_order_relaxed);
            disturbedPositionCount.store (count + 1, std::memory_order_release);
        }
    }
    xrunsSeen = xrunsNow;
    const double periodMicroseconds = 1.0e6 * numFrames / (double) jack_get_sample_rate (client);
    // A cycle that starts more than three periods after the previous one counts as late. At 48000
    // Hz and 256 frames a period is about 5333 µs, so the limit is a 16000 µs gap.
    if (ranBefore && (double) (now - lastCycleMicroseconds) > 3.0 * periodMicroseconds)
        lateCycleCount.fetch_add (1, std::memory_order_release);
    lastCycleStart = cycleStart;
    lastCycleMicroseconds = now;
    ranBefore = true;

    // Output ports: the playback buffers, or silence.
    bool playbackEnded = false;
    for (size_t port = 0; port < outputPorts.size(); ++port)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (outputPorts[port], numFrames));
        // Every port is cleared first, so ports without a channel, or past the end of a
        // non-looping channel, give silence.
        std::fill (out, out + frames, 0.0f);
        if ((bits & playingBit) == 0 || port >= playBuffers.size())
            continue;

        const auto& source = playBuffers[port];
        if (source.empty())
            continue;
        // Every port starts from the shared playPosition, so the channels stay aligned; a shorter
        // non-looping channel goes silent at its own end.
        size_t position = playPosition;
        for (size_t i = 0; i < frames; ++i)
        {
            if (position >= source.size())
            {
                if (! playLoops)
                    break;
                position = 0;
            }
            out[i] = source[position++];
        }
    }
    if ((bits & playingBit) != 0)
    {
        size_t longest = 0;
        for (const auto& source : playBuffers)
            longest = std::max (longest, source.size());
        playPosition += frames;
        // When looping, the shared position wraps at the longest channel; with no channels,
        // longest is 0 and a non-looping playback ends on its first cycle.
        if (playLoops && longest > 0)
            playPosition %= longest;
        else if (playPosition >= longest)
            playbackEnded = true;
    }

    // The loop replaces what its output port was given above.
    if ((bits & loopingBit) != 0)
    {
        // startLoopback range-checked loopInput and loopOutput before it set the bit.
        const auto* in = static_cast<const float*> (jack_port_get_buffer (inputPorts[(size_t) loopInput], numFrames));
        auto* out = static_cast<float*> (jack_port_get_buffer (outputPorts[(size_t) loopOutput], numFrames));
        const size_t size = loopRing.size();
        for (size_t i = 0; i < frames; ++i)
        {
            loopRing[loopWrite] = in[i];
            out[i] = loopRing[(loopWrite + 1) % size];
            loopWrite = (loopWrite + 1) % size;
        }
    }

    // Input ports: append to the recording until it is full.
    bool recordingEnded = false;
    if ((bits & recordingBit) != 0)
    {
        const size_t position = recordPosition.load (std::memory_order_relaxed);
        const size_t capacity = recordBuffers.empty() ? 0 : recordBuffers.front().size();
        // count is what still fits: capacity 1000, position 900 and block 256 copy 100 frames, and
        // a full buffer copies none.
        const size_t count = std::min (frames, capacity - std::min (capacity, position));
        for (size_t port = 0; port < inputPorts.size(); ++port)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (inputPorts[port], numFrames));
            std::copy (in, in + count, recordBuffers[port].begin() + static_cast<long> (position));
        }
        recordPosition.store (position + count, std::memory_order_release);
        recordingEnded = position + count >= capacity;
    }

    // Bits are cleared only after this cycle's buffer accesses; fetch_and keeps any bits that
    // control threads set in the meantime.
    if (playbackEnded)
        active.fetch_and (~playingBit, std::memory_order_acq_rel);
    if (recordingEnded)
        active.fetch_and (~recordingBit, std::memory_order_acq_rel);
    // Counted last with release, so a waiter that sees the count rise knows this cycle's buffer
    // accesses are done.
    cycleCount.fetch_add (1, std::memory_order_release);
    return 0;
}

} // namespace larkpin::test
