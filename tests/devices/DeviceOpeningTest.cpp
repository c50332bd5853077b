// "output-device", opening and widening the input, closing it, and the restores after failures,
// on made-for-test drivers.

#include "DeviceTestRig.h"

namespace larkpin::test
{
namespace
{

// Fixture for the output-device and input-opening tests, built on DeviceTestRig. The outputChannel
// field is the shared channel value that handleOutputDevice reads and writes, so each test can
// preset it and then check whether a request changed it.
class OpeningTest : public DeviceTestRig
{
protected:
    // Parses the JSON text and hands it to handleOutputDevice with the request id "out". This is
    // why every event checked below carries requestId "out". captureActive defaults to false,
    // meaning no capture is running.
    void outputDevice (const char* options, bool captureActive = false)
    {
        handleOutputDevice (manager, outputChannel, captureActive, "out", parseJson (options));
    }

    // Adds a device to the shared driver as the next scan would find it.
    void plugIntoInterface (const juce::String& name, int channels, std::map<int, int> inputRefusals = {})
    {
        // The device gets `channels` input names built from `name` and the same number of output
        // names built from `name + " Out"`.
        FakeDeviceSpec spec { channelNames (name, channels), channelNames (name + " Out", channels) };
        // Each key is an input channel count the fake device refuses to open with. Each value is
        // how many times it refuses: `always` refuses every time, and 1 refuses only once (see
        // "Refuses 8 once" below).
        spec.inputCountRefusals = std::move (inputRefusals);
        iface->addDevice (name, spec);
        // Rescan so the new device shows up in the driver's device lists before openInputDevice or
        // handleOutputDevice looks it up by name.
        iface->scanForDevices();
    }

    // Written by handleOutputDevice only when a request succeeds and actually carries an
    // outputChannel option. Tests preset odd values such as 7, 2 or 1 so that an untouched value
    // can be told apart from a clamped one.
    std::atomic<int> outputChannel { 0 };
};

// Checks that an error event has exactly the members requestId, type and message, in that order,
// and the given message. `context` is appended to every failure so a table-driven test shows which
// case broke.
void expectRequestError (const juce::var& event, const juce::String& message, const char* context)
{
    EXPECT_EQ (memberNames (event), (juce::StringArray { "requestId", "type", "message" })) << context;
    EXPECT_EQ (event["requestId"].toString(), juce::String ("out")) << context;
    EXPECT_EQ (event["type"].toString(), juce::String ("request-error")) << context;
    EXPECT_EQ (event["message"].toString(), message) << context;
}

// "null" options pick the current driver's default output. Device ids take the form "Type::Name".
// The DeviceState fields, in order, are the type name, input name, output name, input mask, output
// mask and open flag. A mask like "11" has one character per channel, two here.
TEST_F (OpeningTest, OutputDeviceWithoutOptionsSelectsTheDriversDefaultOutput)
{
    start();
    openPair ("", "Headphones", 0, 2);
    outputDevice ("null");

    const auto event = events.takeOne();
    EXPECT_EQ (memberNames (event), (juce::StringArray { "requestId", "type", "deviceId", "deviceName", "outputChannels" }));
    EXPECT_EQ (event["requestId"].toString(), juce::String ("out"));
    EXPECT_EQ (event["type"].toString(), juce::String ("output-device-selected"));
    EXPECT_EQ (event["deviceId"].toString(), juce::String ("Mixer::Speakers"));
    EXPECT_EQ (event["deviceName"].toString(), juce::String ("Speakers"));
    EXPECT_EQ (stringsOf (event["outputChannels"]), channelNames ("Speaker", 2));
    EXPECT_EQ (DeviceState::of (manager), (DeviceState { "Mixer", "", "Speakers", "0", "11", true }));
}

// On the Interface driver, empty options keep whatever device is already open. devicesCreated
// staying 0 shows that no new device was made for the request.
TEST_F (OpeningTest, OutputDeviceWithoutOptionsOnASharedDriverKeepsTheOpenDevice)
{
    start();
    manager.setCurrentAudioDeviceType ("Interface", true);

    openPair ("", "Duo", 0, 2);   // no input open: the current output device
    clearRecords();
    outputDevice ("{}");
    EXPECT_EQ (events.takeOne()["deviceId"].toString(), juce::String ("Interface::Duo"));
    EXPECT_EQ (iface->devicesCreated, 0);

    // With an input open, an empty deviceId resolves to the input device itself. Rack::2 therefore
    // reports its four "Rack Out" channels, and the input mask is "1111".
    openPair ("Rack::2", "Rack::2", 4, 2);   // an input open: the current input device
    outputDevice (R"({"deviceId": ""})");
    const auto event = events.takeOne();
    EXPECT_EQ (event["deviceId"].toString(), juce::String ("Interface::Rack::2"));
    EXPECT_EQ (stringsOf (event["outputChannels"]), channelNames ("Rack Out", 4));
    EXPECT_EQ (DeviceState::of (manager), (DeviceState { "Interface", "Rack::2", "Rack::2", "1111", "11", true }));
}

// Each row pairs a raw outputChannel JSON value with the stored result. Numbers are clamped to
// 0..255 and fractions are cut toward zero (2.9 becomes 2). Numeric text is read up to its first
// non-digit, so " 12xyz" becomes 12. Non-numeric text gives 0, and null leaves the preset 7 alone.
TEST_F (OpeningTest, OutputChannelIsClampedOrLeftAlone)
{
    start();

    const struct { const char* value; int expected; } cases[] = {
        { "300", 255 }, { "-5", 0 }, { R"("3")", 3 }, { "null", 7 }, { "2.9", 2 }, { "1e10", 255 },
        { "-1e10", 0 }, { R"("abc")", 0 }, { R"(" 12xyz")", 12 }, { R"("-4")", 0 }, { R"("99999999999999")", 255 },
        { "255", 255 }, { "0", 0 },
    };

    for (const auto& c : cases)
    {
        // Reset before every case, because the null row expects the value to stay at 7.
        outputChannel = 7;
        // The same open output, Monitor Out, is selected every time, so only the channel handling
        // differs between rows.
        const auto options = juce::String (R"({"deviceId": "Mixer::Monitor Out", "outputChannel": )") + c.value + "}";
        outputDevice (options.toRawUTF8());
        EXPECT_EQ (events.takeOne()["type"].toString(), juce::String ("output-device-selected")) << c.value;
        EXPECT_EQ (outputChannel.load(), c.expected) << c.value;
    }

    // Options without any outputChannel key must also leave the stored channel as it was.
    outputChannel = 7;
    outputDevice (R"({"deviceId": "Mixer::Speakers"})");
    events.takeOne();
    EXPECT_EQ (outputChannel.load(), 7);
}

// Records the state before two failing switches: one within the Mixer driver and one to the Legacy
// driver. Each must leave the setup and the output channel exactly as recorded.
TEST_F (OpeningTest, AFailedSwitchRestoresSetupAndOutputChannel)
{
    start();
    openPair ("Line In", "Speakers", 2, 2);
    const auto before = DeviceState::of (manager);
    outputChannel = 2;

    // Broken Out fails to open. The requested channel 5 must not be stored when the switch fails.
    outputDevice (R"({"deviceId": "Mixer::Broken Out", "outputChannel": 5})");
    expectRequestError (events.takeOne(), "Fake device Broken Out cannot be opened", "same driver");
    EXPECT_EQ (outputChannel.load(), 2);
    EXPECT_EQ (DeviceState::of (manager), before);

    // The same across a driver change: back on the old driver with its old setup.
    outputDevice (R"({"inputDeviceId": "Legacy::Microphone", "deviceId": "Legacy::Legacy Broken", "outputChannel": 9})");
    // Here the failure happens after moving to Legacy, yet DeviceState must be back on Mixer with
    // the Line In / Speakers setup.
    expectRequestError (events.takeOne(), "Fake device Legacy Broken cannot be opened", "driver change");
    EXPECT_EQ (outputChannel.load(), 2);
    EXPECT_EQ (DeviceState::of (manager), before);
}

// Reselecting the already open output must not reopen it: the opens list stays empty and two
// outputs stay active. A bare name with channel 2 then reopens the same device, since
// devicesCreated stays 0, with all four outputs.
TEST_F (OpeningTest, TheOpenOutputIsNotReopenedButWidenedForAChannelAboveZero)
{
    start();
    openPair ("", "Monitor Out", 0, 2);
    clearRecords();

    outputDevice (R"({"deviceId": "Mixer::Monitor Out"})");
    EXPECT_EQ (events.takeOne()["deviceName"].toString(), juce::String ("Monitor Out"));
    // `opens` records every open call the fake driver sees since clearRecords. An empty list
    // proves that no open call happened.
    EXPECT_TRUE (mixer->opens.empty());
    EXPECT_EQ (activeOutputs(), 2);

    outputDevice (R"({"deviceId": "Monitor Out", "outputChannel": 2})");
    EXPECT_EQ (stringsOf (events.takeOne()["outputChannels"]), channelNames ("Monitor", 4));
    EXPECT_EQ (mixer->devicesCreated, 0);
    ASSERT_EQ (mixer->opens.size(), 1u);
    EXPECT_EQ (mixer->opens[0].outputCount, 4);
    EXPECT_EQ (activeOutputs(), 4);
    EXPECT_EQ (outputChannel.load(), 2);
}

// With channel 0, a freshly opened output keeps the two channels the manager chose. After
// outputChannel is set to 1, selecting Monitor Out again opens all four of its outputs.
TEST_F (OpeningTest, ANewOutputWithAChannelAboveZeroOpensAllItsOutputs)
{
    start();
    outputDevice (R"({"deviceId": "Mixer::Monitor Out"})");
    events.takeOne();
    EXPECT_EQ (activeOutputs(), 2);   // channel 0: the channels the manager opened with

    outputDevice (R"({"deviceId": "Mixer::Headphones"})");
    events.takeOne();
    outputChannel = 1;
    outputDevice (R"({"deviceId": "Mixer::Monitor Out"})");
    events.takeOne();
    EXPECT_EQ (activeOutputs(), 4);
}

// Each row is a request that must fail before anything is touched: an unknown device, an
// input-only device used as an output, and outputs that do not match the input's driver. For every
// row the stored channel stays 1, DeviceState stays unchanged, and no driver sees an open call.
TEST_F (OpeningTest, RequestErrorsLeaveEverythingAsItWas)
{
    start();
    openPair ("Line In", "Speakers", 2, 2);

    const struct { const char* options; bool captureActive; const char* message; } cases[] = {
        { R"({"deviceId": "Mixer::Nothing", "outputChannel": 9})", false, "The selected audio output is unavailable." },
        { R"({"deviceId": "Mixer::Line In", "outputChannel": 9})", false, "The selected audio output is unavailable." },
        { R"({"deviceId": "Legacy::Legacy Speakers", "outputChannel": 9})", false, "Choose an output from the same audio driver as the input." },
        { R"({"inputDeviceId": "Interface::Duo", "deviceId": "Interface::Studio 8"})", false, "Choose an output from the same audio driver as the input." },
        { R"({"inputDeviceId": "Interface::Duo", "deviceId": "Mixer::Speakers"})", false, "Choose an output from the same audio driver as the input." },
        // while capturing, the other driver's input is ignored, so its output is another driver's
        { R"({"inputDeviceId": "Legacy::Microphone", "deviceId": "Legacy::Legacy Speakers"})", true, "Choose an output from the same audio driver as the input." },
    };

    // The state is recorded once, because every row must return to this same setup.
    const auto before = DeviceState::of (manager);
    clearRecords();

    for (const auto& c : cases)
    {
        outputChannel = 1;
        outputDevice (c.options, c.captureActive);
        expectRequestError (events.takeOne(), c.message, c.options);
        EXPECT_EQ (outputChannel.load(), 1) << c.options;
        EXPECT_EQ (DeviceState::of (manager), before) << c.options;
    }

    // None of the three fake drivers may have seen an open call during any of the rows.
    for (auto* type : { mixer, legacy, iface })
        EXPECT_TRUE (type->opens.empty());
}

// A bare TestDeviceManager without the rig has no driver types. The request must fail with the "no
// device type" message and leave the channel at 4.
TEST (OutputDeviceWithoutTypesTest, NoDriverTypeIsReported)
{
    ensureJuceInitialised();
    TestDeviceManager manager;
    EventCapture events;
    std::atomic<int> outputChannel { 4 };
    handleOutputDevice (manager, outputChannel, false, "x", parseJson (R"({"outputChannel": 1})"));

    const auto event = events.takeOne();
    EXPECT_EQ (event["type"].toString(), juce::String ("request-error"));
    EXPECT_EQ (event["message"].toString(), juce::String ("Desktop audio could not find an audio device type."));
    EXPECT_EQ (outputChannel.load(), 4);
}

// While capturing, the Legacy input id is ignored. The bare "Headphones" name is resolved on the
// input's own driver (Mixer), and Line In stays open beside it.
TEST_F (OpeningTest, WhileCapturingTheOutputChangesWithinTheInputsDriverAndKeepsTheInput)
{
    start();
    openPair ("Line In", "Speakers", 2, 2);
    outputDevice (R"({"inputDeviceId": "Legacy::Microphone", "deviceId": "Headphones"})", true);

    EXPECT_EQ (events.takeOne()["deviceId"].toString(), juce::String ("Mixer::Headphones"));
    EXPECT_EQ (DeviceState::of (manager), (DeviceState { "Mixer", "Line In", "Headphones", "11", "11", true }));
}

// "Legacy Speakers" is not a device on the current Mixer driver, so the request falls back to
// Mixer's default output, Speakers, rather than switching drivers.
TEST_F (OpeningTest, ABareNameOfAnotherDriverBecomesTheDefaultOutput)
{
    start();
    openPair ("", "Headphones", 0, 2);
    outputDevice (R"({"deviceId": "Legacy Speakers"})");

    const auto event = events.takeOne();
    EXPECT_EQ (event["deviceId"].toString(), juce::String ("Mixer::Speakers"));
    EXPECT_EQ (DeviceState::of (manager).outputName, juce::String ("Speakers"));
}

// An input id alone, from another driver, moves the output to that driver's default output (Legacy
// Speakers). The input itself is left unopened, so inputName is empty.
TEST_F (OpeningTest, AnInputOfAnotherDriverMovesTheOutputThereWithoutTheInput)
{
    start();
    openPair ("Line In", "Speakers", 2, 2);
    outputDevice (R"({"inputDeviceId": "Legacy::Guitar Port"})");

    const auto event = events.takeOne();
    EXPECT_EQ (event["deviceId"].toString(), juce::String ("Legacy::Legacy Speakers"));
    EXPECT_EQ (stringsOf (event["outputChannels"]), channelNames ("Legacy Out", 2));
    const auto state = DeviceState::of (manager);
    EXPECT_EQ (state.typeName, juce::String ("Legacy"));
    EXPECT_EQ (state.inputName, juce::String());
    EXPECT_EQ (state.outputName, juce::String ("Legacy Speakers"));
    EXPECT_TRUE (state.open);
}

// Describes one row: the device's channel count, its refusals, whether the first device creation
// fails, the input counts expected to be tried in order, and the number of inputs that end up
// active.
struct InputCountCase
{
    int channels;
    std::map<int, int> refusals;
    bool probeFails;
    std::vector<int> expectedAttempts;
    int expectedInputs;
};

// Trace of row two: an 8-channel device refuses 8, so 2 is tried and succeeds, and 2 inputs become
// active. When the first creation fails, the device's own count is unknown, so the attempts start
// at 2.
TEST_F (OpeningTest, InputChannelCountsAreTriedDeviceCountThenTwoThenOne)
{
    start();
    manager.setCurrentAudioDeviceType ("Interface", true);

    const InputCountCase cases[] = {
        { 8, {}, false, { 8 }, 8 },
        { 8, { { 8, always } }, false, { 8, 2 }, 2 },
        { 8, { { 8, always }, { 2, always } }, false, { 8, 2, 1 }, 1 },
        { 2, { { 2, always } }, false, { 2, 1 }, 1 },
        { 1, { { 1, always } }, false, { 1, 2 }, 1 },   // 2 asked of a mono device opens its one channel
        { 8, {}, true, { 2 }, 2 },                       // no probe: 2, then 1
        { 8, { { 2, always } }, true, { 2, 1 }, 1 },
    };

    int row = 0;

    for (const auto& c : cases)
    {
        // Each row gets a distinct device name so the attempt log for one row does not mix with
        // the logs of earlier rows.
        const auto name = "Row " + juce::String (++row);
        plugIntoInterface (name, c.channels, c.refusals);
        // When probeFails is set, exactly one device creation fails before the open attempts
        // begin.
        iface->createFailuresLeft = c.probeFails ? 1 : 0;

        const auto result = openInputDevice (manager, { iface, name }, "", 0);
        EXPECT_EQ (result.error, juce::String()) << name;
        EXPECT_EQ (iface->attemptedInputCounts (name), c.expectedAttempts) << name;
        EXPECT_EQ (activeInputs(), c.expectedInputs) << name;
        // The setup's input mask has as many bits as the last count tried. In the mono row that is
        // 2, even though only 1 input is active.
        EXPECT_EQ (result.setup.inputChannels.countNumberOfSetBits(), c.expectedAttempts.back()) << name;
        EXPECT_FALSE (result.setup.useDefaultInputChannels);
        EXPECT_EQ (result.output.type, iface);
        EXPECT_EQ (result.output.name, name) << name;
        EXPECT_EQ (DeviceState::of (manager).inputName, name);
    }
}

// openAllDeviceChannels retries the full count after a narrow open. If 8 is refused again, the
// 2-channel setup is reopened, giving attempts 8, 2, 8, 2. If 8 was refused only once, the retry
// sticks at 8.
TEST_F (OpeningTest, WideningAfterANarrowOpenKeepsWhatWorks)
{
    start();
    manager.setCurrentAudioDeviceType ("Interface", true);

    const struct { const char* name; int refusalsOfEight; std::vector<int> attempts; int finalInputs; } cases[] = {
        { "Refuses 8 always", always, { 8, 2, 8, 2 }, 2 },   // widening fails: the 2-channel setup again
        { "Refuses 8 once", 1, { 8, 2, 8 }, 8 },             // widening succeeds
    };

    for (const auto& c : cases)
    {
        plugIntoInterface (c.name, 8, { { 8, c.refusalsOfEight } });
        const auto result = openInputDevice (manager, { iface, c.name }, "", 0);
        ASSERT_EQ (result.error, juce::String()) << c.name;

        openAllDeviceChannels (manager, result.setup, false);
        EXPECT_EQ (iface->attemptedInputCounts (c.name), c.attempts) << c.name;
        EXPECT_EQ (activeInputs(), c.finalInputs) << c.name;
        // Whichever way the widening goes, the manager must still hold a device afterwards.
        EXPECT_NE (manager.getCurrentAudioDevice(), nullptr) << c.name;
    }
}

// A requested output channel of 0 or below keeps the two outputs already open. Channel 3 opens all
// eight of Studio 8's outputs. In every row all eight inputs are active.
TEST_F (OpeningTest, ARequestedOutputChannelAboveZeroOpensAllOutputs)
{
    start();
    manager.setCurrentAudioDeviceType ("Interface", true);
    openPair ("", "Studio 8", 0, 2);

    const struct { int requested; int expectedOutputs; } cases[] = { { 0, 2 }, { -3, 2 }, { 3, 8 } };

    for (const auto& c : cases)
    {
        const auto result = openInputDevice (manager, { iface, "Studio 8" }, "", c.requested);
        ASSERT_EQ (result.error, juce::String());
        EXPECT_EQ (activeOutputs(), c.expectedOutputs) << c.requested;
        EXPECT_EQ (activeInputs(), 8) << c.requested;
        // Puts back the two-output pair so the next row starts from the same setup.
        openPair ("", "Studio 8", 0, 2);
    }
}

// Opening Mixer's Microphone with a given output id. Another driver's output falls back to the
// default Speakers. An unknown output reports an empty name and leaves the open output in place,
// here the Monitor Out from the previous row.
TEST_F (OpeningTest, AnInputOfASeparateDriverTakesAnOutputOfThatDriver)
{
    start();
    openPair ("", "Headphones", 0, 2);

    const struct { const char* outputId; const char* expectedOutput; const char* openOutput; } cases[] = {
        { "Legacy::Legacy Speakers", "Speakers", "Speakers" },   // another driver's output: the default
        { "Mixer::Monitor Out", "Monitor Out", "Monitor Out" },
        { "Mixer::Nothing", "", "Monitor Out" },                 // none found: the open output stays
    };

    for (const auto& c : cases)
    {
        const auto result = openInputDevice (manager, { mixer, "Microphone" }, c.outputId, 0);
        ASSERT_EQ (result.error, juce::String()) << c.outputId;
        EXPECT_EQ (result.output.name, juce::String (c.expectedOutput)) << c.outputId;
        const auto state = DeviceState::of (manager);
        EXPECT_EQ (state.inputName, juce::String ("Microphone"));
        EXPECT_EQ (state.inputMask, juce::String ("11"));
        EXPECT_EQ (state.outputName, juce::String (c.openOutput)) << c.outputId;
    }
}

// All three counts are refused on the Interface driver. The error comes from the last attempt, the
// result still names the intended output Picky, and the old Mixer setup is fully restored.
TEST_F (OpeningTest, WhenEveryCountFailsOnANewDriverTheOldDriverAndSetupComeBack)
{
    start();
    openPair ("Line In", "Speakers", 2, 2);
    const auto before = DeviceState::of (manager);
    iface->addDevice ("Picky", { channelNames ("Picky", 4), channelNames ("Picky Out", 4) });
    // The refusals are set on the added spec before the rescan, so the scanned device already
    // refuses 4, 2 and 1.
    iface->spec ("Picky").inputCountRefusals = { { 4, always }, { 2, always }, { 1, always } };
    iface->scanForDevices();

    const auto result = openInputDevice (manager, { iface, "Picky" }, "", 0);
    EXPECT_EQ (result.error, juce::String ("Fake device refused 1 input channels"));   // the last attempt's
    EXPECT_EQ (iface->attemptedInputCounts ("Picky"), (std::vector<int> { 4, 2, 1 }));
    EXPECT_EQ (result.output.name, juce::String ("Picky"));
    EXPECT_EQ (DeviceState::of (manager), before);
}

// On the same driver, the requested output Headphones is still reported in the result even though
// the open failed. The Line In / Monitor Out setup comes back unchanged.
TEST_F (OpeningTest, WhenEveryCountFailsOnTheSameDriverTheSetupComesBack)
{
    start();
    openPair ("Line In", "Monitor Out", 2, 4);
    const auto before = DeviceState::of (manager);
    mixer->spec ("Microphone").inputCountRefusals = { { 2, always }, { 1, always } };

    const auto result = openInputDevice (manager, { mixer, "Microphone" }, "Headphones", 1);
    EXPECT_EQ (result.error, juce::String ("Fake device refused 1 input channels"));
    EXPECT_EQ (result.output.name, juce::String ("Headphones"));
    EXPECT_EQ (DeviceState::of (manager), before);
}

// Closing the input clears its name and channel mask and turns off default input channels. The
// output keeps all four channels and stays open at 44100 Hz.
TEST_F (OpeningTest, ClosingTheInputKeepsTheOutputAndItsChannels)
{
    start();
    openPair ("Line In", "Monitor Out", 2, 4);

    EXPECT_EQ (closeInputDevice (manager), juce::String());
    const auto setup = manager.getAudioDeviceSetup();
    EXPECT_EQ (setup.inputDeviceName, juce::String());
    EXPECT_TRUE (setup.inputChannels.isZero());
    EXPECT_FALSE (setup.useDefaultInputChannels);
    EXPECT_EQ (setup.outputDeviceName, juce::String ("Monitor Out"));
    EXPECT_EQ (setup.outputChannels.countNumberOfSetBits(), 4);
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (manager.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 4);
    EXPECT_EQ (manager.getCurrentAudioDevice()->getCurrentSampleRate(), 44100.0);
}

// Closing the input reopens the output on its own. When that reopen fails, closeInputDevice
// returns the driver's message.
TEST_F (OpeningTest, AFailedCloseReturnsTheDriversError)
{
    start();
    openPair ("Line In", "Monitor Out", 2, 4);
    mixer->spec ("Monitor Out").failsToOpen = true;   // re-opening the output alone fails

    EXPECT_EQ (closeInputDevice (manager), juce::String ("Fake device Monitor Out cannot be opened"));
}

// loseDevices followed by unplugging every Mixer device leaves the manager holding a device that
// exists but is closed.
TEST_F (OpeningTest, ADeviceWhoseDriverWentAwayIsReopenedOnceItIsBack)
{
    start();
    openPair ("Line In", "Speakers", 2, 2);

    // The driver goes away with its devices: the manager still holds the dead device.
    mixer->loseDevices();

    for (auto* name : { "Microphone", "Line In", "Speakers", "Headphones", "Monitor Out", "Broken Out" })
        mixer->unplug (name);

    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    ASSERT_FALSE (manager.getCurrentAudioDevice()->isOpen());

    // While the devices are gone, output selection fails, but the input device list still answers.
    outputDevice ("{}");
    expectRequestError (events.takeOne(), "The selected audio output is unavailable.", "while gone");
    handleInputDevices (manager, "out");
    EXPECT_EQ (events.takeOne()["type"].toString(), juce::String ("input-devices"));

    // Back again: the same output is opened on a fresh device, not reported from the dead one.
    mixer->addOutput ("Speakers", { {}, channelNames ("Speaker", 2) });
    mixer->addInput ("Line In", { channelNames ("Line", 2), {} });
    clearRecords();
    outputDevice ("{}");

    const auto event = events.takeOne();
    EXPECT_EQ (event["type"].toString(), juce::String ("output-device-selected"));
    EXPECT_EQ (stringsOf (event["outputChannels"]), channelNames ("Speaker", 2));
    EXPECT_GE (mixer->devicesCreated, 1);
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isOpen());
    EXPECT_EQ (DeviceState::of (manager), (DeviceState { "Mixer", "Line In", "Speakers", "11", "11", true }));
}

// After the devices are lost, the routing report still lists Line In's two channels.
// openInputDevice then reopens the same input with both channels active.
TEST_F (OpeningTest, TheSameInputIsReopenedAfterItsDriverWentAwayAndCameBack)
{
    start();
    openPair ("Line In", "Speakers", 2, 2);
    mixer->loseDevices();

    // The routing report does not read channels from the dead device.
    handleInputRouting (manager, "out", parseJson (R"({"deviceId": "Mixer::Line In", "outputDeviceId": "Mixer::Speakers"})"));
    EXPECT_EQ (stringsOf (events.takeOne()["inputChannels"]), channelNames ("Line", 2));

    const auto result = openInputDevice (manager, { mixer, "Line In" }, "Mixer::Speakers", 0);
    EXPECT_EQ (result.error, juce::String());
    ASSERT_NE (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE (manager.getCurrentAudioDevice()->isOpen());
    EXPECT_EQ (activeInputs(), 2);
}

// Calls clampOutputChannelOption directly. NaN and empty text give 0, "+9" gives 9, "4.8" gives 4,
// leading spaces before a minus give 0, and 2^40 clamps to 255.
TEST (ChannelOptionTest, ClampsNumbersAndNumericText)
{
    const struct { juce::var value; int expected; } cases[] = {
        { 3, 3 }, { -1, 0 }, { 256, 255 }, { 1.0e300, 255 }, { -1.0e300, 0 }, { juce::var (std::nan ("")), 0 },
        { "7", 7 }, { "  -7", 0 }, { "+9", 9 }, { "4.8", 4 }, { "", 0 }, { juce::var ((juce::int64) 1 << 40), 255 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (clampOutputChannelOption (c.value), c.expected) << c.value.toString();
}

} // namespace
} // namespace larkpin::test
