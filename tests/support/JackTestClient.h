#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace larkpin::test
{

enum class PortDirection
{
    output, // ports that produce audio (a client's out_N, system:capture_N)
    input   // ports that take audio (a client's in_N, system:playback_N)
};

// A JACK client for tests: plays buffers into other clients' input ports and records other
// clients' output ports. Its process callback only copies between preallocated buffers and
// talks to the test thread through atomics; it never allocates, locks or waits.
//
// The engine's JACK client is "LarkpinAudioHost"; it names its ports in_1, in_2, ... and
// out_1, out_2, ..., one per port of the device it opened ("LarkpinAudioHost:out_1").
class JackTestClient
{
public:
    // Connects to the named server (never starts one), registers `numOutputs` output ports
    // (out_1 ...) and `numInputs` input ports (in_1 ...) and activates. Check isOpen().
    JackTestClient (const std::string& serverName, int numOutputs, int numInputs,
                    const std::string& clientName = "larkpin-test-client");
    ~JackTestClient();

    JackTestClient (const JackTestClient&) = delete;
    JackTestClient& operator= (const JackTestClient&) = delete;

    bool isOpen() const { return client != nullptr; }
    std::string name() const;           // the name JACK gave the client
    double sampleRate() const;
    int bufferSize() const;
    std::string outputPortName (int index) const;    // "name:out_<index + 1>"
    std::string inputPortName (int index) const;     // "name:in_<index + 1>"

    // The graph, as JACK reports it.
    std::vector<std::string> portsOf (const std::string& clientName, PortDirection direction) const;
    std::vector<std::string> connectionsOf (const std::string& portName) const;
    // Waits until `clientName` has at least `count` ports of the direction.
    bool waitForPorts (const std::string& clientName, PortDirection direction, size_t count,
                       std::chrono::milliseconds timeout) const;
    bool connect (const std::string& sourcePort, const std::string& destinationPort);
    bool disconnect (const std::string& sourcePort, const std::string& destinationPort);
    // Asks the server for another period size (every client is told; bufferSize() follows).
    bool setServerBufferSize (int frames);

    // Sets what out_1, out_2, ... play (one buffer each, at most numOutputs) once started.
    // Looping playback repeats until stop(). Stops any running playback first.
    bool preparePlayback (std::vector<std::vector<float>> channels, bool loop = false);
    // Sizes the recording of in_1, in_2, ... to `numSamples` each. Stops a running recording.
    bool prepareRecording (size_t numSamples);
    // Starts the prepared playback and recording in the same process cycle.
    void start();
    // Wait until the playback ran to its end / the recording is full. False on timeout.
    bool waitForPlayback (std::chrono::milliseconds timeout) const;
    bool waitForRecording (std::chrono::milliseconds timeout) const;
    // Stops playback and recording and waits until the process callback let go of the buffers.
    void stop();
    // Loops in_<inputIndex + 1> back out of out_<outputIndex + 1>, delaySamples later than it
    // arrived (on top of whatever JACK adds), in place of any playback on that port. Stops a
    // running loop first.
    bool startLoopback (int inputIndex, int outputIndex, size_t delaySamples);
    void stopLoopback();

    // The recorded samples of each input port (valid after waitForRecording or stop).
    const std::vector<std::vector<float>>& recording() const { return recordBuffers; }
    // Samples recorded so far.
    size_t recordedSamples() const { return recordPosition.load (std::memory_order_acquire); }

    // Conveniences. play: connects out_i to destinations[i] and starts playback.
    bool play (const std::vector<std::string>& destinations, std::vector<std::vector<float>> channels,
               bool loop = false);
    // record: connects sources[i] to in_i, records numSamples, disconnects; empty on failure.
    std::vector<std::vector<float>> record (const std::vector<std::string>& sources, size_t numSamples,
                                            std::chrono::milliseconds timeout);
    std::vector<std::vector<float>> recordSeconds (const std::vector<std::string>& sources, double seconds,
                                                   std::chrono::milliseconds timeout);

    // Process cycles run since activation.
    std::uint64_t cycles() const { return cycleCount.load (std::memory_order_acquire); }
    // Cycles the server reported as overrun (some client missed its deadline) since activation:
    // a recording taken across one may hold a gap that no engine behaviour put there.
    std::uint64_t xruns() const { return xrunCount.load (std::memory_order_acquire); }
    // Cycles this client did not run although the server's clock moved on (a late or dropped
    // block on a busy machine): what it played or recorded around them is not contiguous.
    std::uint64_t missedCycles() const { return missedCycleCount.load (std::memory_order_acquire); }
    // Both together: anything that makes a recording through this client say nothing about the engine.
    std::uint64_t disturbances() const { return xruns() + missedCycles(); }
    // Cycles that began more than three periods after the one before (a server running behind the
    // clock on a busy machine, catching up in a burst): the audio stays contiguous, but anything
    // timed against the clock (event pacing) is not the engine's own.
    std::uint64_t lateCycles() const { return lateCycleCount.load (std::memory_order_acquire); }
    // Where in the current recording (sample positions) a cycle ran after a missed cycle or after an
    // overrun was reported; the report can come a few cycles after the overrun itself. At most
    // maxDisturbedPositions are kept.
    std::vector<size_t> disturbedRecordPositions() const;
    // For each sample of a recording of `length` samples: whether it lies within the few cycles
    // around one marked disturbed (16 cycles before the mark, for an overrun reported late, and 2
    // after). What was recorded there is the server's doing, not the engine's.
    std::vector<bool> disturbedMask (size_t length) const;
    static constexpr size_t maxDisturbedPositions = 64;

private:
    static int processCallback (std::uint32_t numFrames, void* arg);
    static int xrunCallback (void* arg);
    int process (std::uint32_t numFrames);
    bool waitForCycles (std::uint64_t count, std::chrono::milliseconds timeout) const;
    void halt (int bits);

    enum : int { playingBit = 1, recordingBit = 2, loopingBit = 4 };

    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> outputPorts, inputPorts;

    // Owned by the test thread while the matching bit of `active` is clear, by the process
    // callback while it is set.
    std::vector<std::vector<float>> playBuffers;
    size_t playPosition = 0;
    bool playLoops = false;
    std::vector<std::vector<float>> recordBuffers;
    // The loop's delay line: the newest sample at loopWrite, the one delaySamples older played.
    std::vector<float> loopRing;
    size_t loopWrite = 0;
    int loopInput = 0, loopOutput = 0;

    std::atomic<int> active { 0 };
    std::atomic<size_t> recordPosition { 0 };
    std::atomic<std::uint64_t> cycleCount { 0 };
    std::atomic<std::uint64_t> xrunCount { 0 };
    std::atomic<std::uint64_t> missedCycleCount { 0 };
    std::atomic<std::uint64_t> lateCycleCount { 0 };
    std::array<std::atomic<size_t>, maxDisturbedPositions> disturbedPositions {};
    std::atomic<size_t> disturbedPositionCount { 0 };
    std::uint64_t xrunsSeen = 0;   // overruns already marked in the recording (callback only)
    std::uint32_t lastCycleStart = 0;   // the server's frame time of the previous cycle (callback only)
    std::uint64_t lastCycleMicroseconds = 0;   // when the previous callback ran (callback only)
    bool ranBefore = false;
};

} // namespace larkpin::test
