// Device ids, their resolution, "input-devices" and "input-routing" on made-for-test drivers.

#include "DeviceTestRig.h"

namespace larkpin::test
{
namespace
{

using RoutingTest = DeviceTestRig;

// Expects an id to be the type name, "::" and the device name joined as they are, with nothing
// escaped. A name that holds "::", or an empty name, still gives a plain join. Channel names go
// into a JSON array in the order given.
TEST (DeviceIdTest, JoinsTypeAndNameAndKeepsChannelOrder)
{
    EXPECT_EQ (makeDeviceId ("Mixer", "Line In (USB)"), juce::String ("Mixer::Line In (USB)"));
    // "Interface" and "Rack::2" give "Interface::Rack::2". Reading such an id back must split at
    // the first "::" only, as the resolution table below expects.
    EXPECT_EQ (makeDeviceId ("Interface", "Rack::2"), juce::String ("Interface::Rack::2"));
    EXPECT_EQ (makeDeviceId ("Interface", ""), juce::String ("Interface::"));

    // "b" before "a" shows the order is kept and not sorted. The non-ASCII name shows the text
    // comes back unchanged.
    const auto json = channelNamesToJson (juce::StringArray { "b", "a", "Ünï 1" });
    ASSERT_TRUE (json.isArray());
    EXPECT_EQ (stringsOf (json), (juce::StringArray { "b", "a", "Ünï 1" }));
    // An empty list gives no entries.
    EXPECT_EQ (channelNamesToJson ({}).size(), 0);
}

// readIdOption reads the named member of an object and returns it as text, so the number 12
// becomes "12". A null member, a missing member, an array, or options that are a bare string all
// give the empty string.
TEST (DeviceIdTest, ReadsIdMembersAsText)
{
    // Each row pairs the options as JSON text with the expected string. The options text is
    // streamed into the failure message so a failing row can be found.
    const struct { const char* options; const char* expected; } cases[] = {
        { R"({"deviceId": "Mixer::Speakers"})", "Mixer::Speakers" },
        { R"({"deviceId": 12})", "12" },
        { R"({"deviceId": null})", "" },
        { R"({"other": "x"})", "" },
        { R"(["deviceId"])", "" },
        { R"("deviceId")", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (readIdOption (parseJson (c.options), "deviceId"), juce::String (c.expected)) << c.options;
}

// One row of the resolution table. Each row gives an id, whether an input or an output is wanted,
// an optional preferred type looked up through typeNamed, and the expected type and device name.
struct ResolveCase
{
    const char* id;
    // True searches the input lists and false the output lists, so "Speakers" asked for as an
    // input is not found.
    bool wantInput;
    const char* preferred;   // type name, or nullptr for none
    const char* expectedType;
    // Empty when nothing matched. Even then a type is still expected: the preferred or current
    // one.
    const char* expectedName;
};

// A full id is matched exactly: case-sensitive, untrimmed, and only in the named type. A bare name
// is searched in the preferred or current type first, then in the other types in list order.
// "Microphone" with no preference lands in Mixer, the current type. With "Legacy" preferred it
// lands in Legacy. "Guitar Port" exists only in Legacy, so the search passes Mixer and finds it
// there.
TEST_F (RoutingTest, ResolvesIdsBareNamesAndDefaults)
{
    start();   // "Mixer" is current: the first type with devices

    const ResolveCase cases[] = {
        // full ids
        { "Legacy::Microphone", true, nullptr, "Legacy", "Microphone" },
        { "Mixer::Headphones", false, nullptr, "Mixer", "Headphones" },
        { "Interface::Rack::2", true, nullptr, "Interface", "Rack::2" },    // "::" inside a name stays whole
        // bare names: the current (or preferred) type first, then the others in list order
        { "Microphone", true, nullptr, "Mixer", "Microphone" },
        { "Microphone", true, "Legacy", "Legacy", "Microphone" },
        { "Guitar Port", true, nullptr, "Legacy", "Guitar Port" },
        { "Duo", false, nullptr, "Interface", "Duo" },
        // an empty name part asks for the default of the preferred type; the type part is ignored
        { "", true, nullptr, "Mixer", "Line In" },
        { "", false, nullptr, "Mixer", "Speakers" },
        { "Interface::", true, nullptr, "Mixer", "Line In" },
        { "Mixer::", true, "Legacy", "Legacy", "Microphone" },
        // not found: the preferred type with an empty name
        { "NoSuchDriver::Mic", true, nullptr, "Mixer", "" },
        { "NoSuchDriver::Microphone", true, "Legacy", "Legacy", "" },
        { "microphone", true, nullptr, "Mixer", "" },
        { "Mixer::line in", true, nullptr, "Mixer", "" },
        { "Speakers", true, nullptr, "Mixer", "" },                      // an output is no input
        { "Legacy::Speakers", false, nullptr, "Mixer", "" },
        { " Microphone", true, nullptr, "Mixer", "" },
        { "mixer::Microphone", true, nullptr, "Mixer", "" },              // type names are case-sensitive
    };

    for (const auto& c : cases)
    {
        const auto result = resolveDevice (manager, c.id, c.wantInput, typeNamed (c.preferred));
        // ASSERT stops the row before the next line reads through a null type. With drivers
        // present, every row expects some type back.
        ASSERT_NE (result.type, nullptr) << c.id;
        EXPECT_EQ (result.type->getTypeName(), juce::String (c.expectedType)) << c.id;
        EXPECT_EQ (result.name, juce::String (c.expectedName)) << c.id;
    }
}

// Making Legacy current moves both kinds of lookup there. Bare "Microphone" now finds Legacy's
// device before Mixer's. An empty id now gives Legacy's default input, which the table above shows
// is "Microphone".
TEST_F (RoutingTest, CurrentTypeDecidesWhereBareNamesAndEmptyIdsLand)
{
    start();
    manager.setCurrentAudioDeviceType ("Legacy", true);

    EXPECT_EQ (resolveDevice (manager, "Microphone", true, nullptr).type, legacy);
    EXPECT_EQ (resolveDevice (manager, "", true, nullptr).name, juce::String ("Microphone"));
    EXPECT_EQ (resolveDevice (manager, "", true, nullptr).type, legacy);
}

// Resolution must not rely on a cached list. Each call sees devices added or removed since the
// previous call, and sees the default index as it is now.
TEST_F (RoutingTest, EveryResolutionSeesDevicesPluggedOrUnpluggedSinceTheLastScan)
{
    start();
    // The pair holds the input channel names and an empty output list, so the device is an input
    // only.
    legacy->addInput ("USB Pedal", { channelNames ("Pedal", 1), {} });

    auto found = resolveDevice (manager, "USB Pedal", true, nullptr);
    EXPECT_EQ (found.type, legacy);
    EXPECT_EQ (found.name, juce::String ("USB Pedal"));

    legacy->unplug ("USB Pedal");
    // Once unplugged, even the full id finds nothing and the name comes back empty.
    EXPECT_EQ (resolveDevice (manager, "Legacy::USB Pedal", true, nullptr).name, juce::String());

    // A default that changes between commands is seen too.
    mixer->defaultInputIndex = 0;
    // At start-up the empty id gave "Line In". Index 0 of Mixer's inputs is "Microphone", so the
    // new index must be read on this call.
    EXPECT_EQ (resolveDevice (manager, "", true, nullptr).name, juce::String ("Microphone"));
}

// Mixer has two inputs, so -1, 2 (one past the end) and 99 all fall outside. The type stays Mixer
// but the name is empty.
TEST_F (RoutingTest, DefaultIndexOutOfRangeGivesNoDevice)
{
    start();

    for (int index : { -1, 2, 99 })
    {
        mixer->defaultInputIndex = index;
        const auto result = resolveDevice (manager, "", true, nullptr);
        EXPECT_EQ (result.type, mixer);
        EXPECT_EQ (result.name, juce::String()) << index;
    }
}

// Without the rig's start() the manager has no driver types. Every id, whether empty, type-only,
// bare or full, gives a null type and an empty name.
TEST (ResolveWithoutTypesTest, NoDriverTypeGivesNothing)
{
    ensureJuceInitialised();
    TestDeviceManager manager;

    for (const char* id : { "", "Mixer::", "Microphone", "Mixer::Microphone" })
    {
        const auto result = resolveDevice (manager, id, true, nullptr);
        EXPECT_EQ (result.type, nullptr) << id;
        EXPECT_EQ (result.name, juce::String()) << id;
    }

    // With an empty input, output resolution has no driver to search either.
    EXPECT_EQ (resolveOutputDevice (manager, "Speakers", {}).type, nullptr);
}

// An output is only ever looked for in the input's driver. An id naming another known driver, or a
// bare name found only in another driver, falls back to the input driver's default output. A name
// found nowhere, or an unknown driver, gives an empty name. A shared driver such as Interface
// answers with the input device itself.
TEST_F (RoutingTest, OutputsComeOnlyFromTheInputsDriver)
{
    start();

    const struct
    {
        // Together with inputName, stands for an input that is already resolved, passed as a pair.
        FakeDeviceType* inputType;
        const char* inputName;
        const char* outputId;
        FakeDeviceType* expectedType;
        const char* expectedName;
    } cases[] = {
        { mixer, "Line In", "", mixer, "Speakers" },
        { mixer, "Line In", "Mixer::Headphones", mixer, "Headphones" },
        { mixer, "Line In", "Monitor Out", mixer, "Monitor Out" },
        { mixer, "Line In", "Legacy::Legacy Speakers", mixer, "Speakers" },   // another driver's output: the default
        { mixer, "Line In", "Legacy Speakers", mixer, "Speakers" },
        { mixer, "Line In", "Mixer::Nothing", mixer, "" },                      // not found in the same driver
        { mixer, "Line In", "NoSuchDriver::Speakers", mixer, "" },
        { legacy, "Microphone", "Speakers", legacy, "Legacy Speakers" },        // bare name found only in Mixer
        { legacy, "Microphone", "", legacy, "Legacy Speakers" },
        { iface, "Duo", "Mixer::Speakers", iface, "Duo" },                      // shared: the input itself
        { iface, "Duo", "Interface::Studio 8", iface, "Duo" },
        { iface, "", "Interface::Studio 8", iface, "" },
    };

    for (const auto& c : cases)
    {
        const auto result = resolveOutputDevice (manager, c.outputId, { c.inputType, c.inputName });
        EXPECT_EQ (result.type, c.expectedType) << c.inputName << " / " << c.outputId;
        EXPECT_EQ (result.name, juce::String (c.expectedName)) << c.inputName << " / " << c.outputId;
    }
}

// One "input-devices" event is expected. It lists every type's inputs, in type order and then in
// each driver's own order. deviceType names the current type, and only that type's default index
// marks an entry.
TEST_F (RoutingTest, InputDevicesListsEveryInputAndMarksOnlyTheCurrentTypesDefault)
{
    start();
    handleInputDevices (manager, "req-1");

    const auto event = events.takeOne();
    // memberNames keeps member order, so reordering or adding members in the event fails here.
    EXPECT_EQ (memberNames (event), (juce::StringArray { "requestId", "type", "deviceType", "devices" }));
    EXPECT_EQ (event["requestId"].toString(), juce::String ("req-1"));
    EXPECT_EQ (event["type"].toString(), juce::String ("input-devices"));
    EXPECT_EQ (event["deviceType"].toString(), juce::String ("Mixer"));

    const struct { const char* id; const char* name; const char* type; bool isDefault; } expected[] = {
        { "Mixer::Microphone", "Microphone", "Mixer", false },
        { "Mixer::Line In", "Line In", "Mixer", true },
        { "Legacy::Microphone", "Microphone", "Legacy", false },   // Legacy's default, but Legacy is not current
        { "Legacy::Guitar Port", "Guitar Port", "Legacy", false },
        { "Interface::Studio 8", "Studio 8", "Interface", false },
        { "Interface::Duo", "Duo", "Interface", false },
        { "Interface::Rack::2", "Rack::2", "Interface", false },
    };

    const auto* devices = event["devices"].getArray();
    ASSERT_NE (devices, nullptr);
    // ASSERT first, so the loop below cannot index past the end of expected.
    ASSERT_EQ (devices->size(), (int) std::size (expected));

    for (int i = 0; i < devices->size(); ++i)
    {
        const auto& entry = devices->getReference (i);
        EXPECT_EQ (memberNames (entry), (juce::StringArray { "id", "name", "deviceType", "isDefault" }));
        EXPECT_EQ (entry["id"].toString(), juce::String (expected[i].id));
        EXPECT_EQ (entry["name"].toString(), juce::String (expected[i].name));
        EXPECT_EQ (entry["deviceType"].toString(), juce::String (expected[i].type));
        // Checked as a JSON boolean, not a number or text standing for one.
        ASSERT_TRUE (entry["isDefault"].isBool());
        EXPECT_EQ ((bool) entry["isDefault"], expected[i].isDefault) << expected[i].id;
    }
}

// A manager built by hand shows that default marking is per type. First is current, so its index 1
// marks "B", the second entry. Second's index 0 would mark "C", but Second is not current.
TEST (InputDevicesTest, TwoDriversThreeInputsOnlyTheSecondEntryDefault)
{
    ensureJuceInitialised();
    TestDeviceManager manager;
    auto& first = manager.addType ("First", true);
    first.addInput ("A", {});
    first.addInput ("B", {});
    first.addOutput ("Out", { {}, channelNames ("Out", 2) });
    first.defaultInputIndex = 1;
    auto& second = manager.addType ("Second", true);
    second.addInput ("C", {});
    second.defaultInputIndex = 0;
    // initialise returns an empty string when it succeeds. Here it opens no inputs and two
    // outputs.
    ASSERT_EQ (manager.initialise (0, 2, nullptr, true, {}, nullptr), juce::String());

    EventCapture events;
    // An empty request id is echoed back as an empty string.
    handleInputDevices (manager, "");
    const auto event = events.takeOne();
    EXPECT_EQ (event["requestId"].toString(), juce::String());

    juce::Array<bool> defaults;

    for (const auto& entry : *event["devices"].getArray())
        defaults.add ((bool) entry["isDefault"]);

    EXPECT_EQ (defaults, (juce::Array<bool> { false, true, false }));
}

// With no driver types, "deviceType" is left out of the event altogether. "devices" is still sent
// as an array, with no entries.
TEST (InputDevicesTest, NoDriverTypeGivesAnEmptyListWithoutDeviceType)
{
    ensureJuceInitialised();
    TestDeviceManager manager;
    EventCapture events;
    handleInputDevices (manager, "r");

    const auto event = events.takeOne();
    EXPECT_EQ (memberNames (event), (juce::StringArray { "requestId", "type", "devices" }));
    EXPECT_EQ (event["devices"].size(), 0);
    EXPECT_TRUE (event["devices"].isArray());
}

// Each request rescans every type. One device is added to Interface and one is removed from Mixer,
// so the count stays at 7 but the ids change.
TEST_F (RoutingTest, InputDevicesRescansEveryType)
{
    start();
    iface->addDevice ("Hot Plugged", { channelNames ("Hot", 2), channelNames ("Hot", 2) });
    mixer->unplug ("Microphone");
    handleInputDevices (manager, "r");

    const auto event = events.takeOne();
    juce::StringArray ids;

    for (const auto& entry : *event["devices"].getArray())
    {
        ids.add (entry["id"].toString());
        EXPECT_FALSE ((bool) entry["isDefault"]) << entry["id"].toString();
    }

    EXPECT_TRUE (ids.contains ("Interface::Hot Plugged"));
    EXPECT_FALSE (ids.contains ("Mixer::Microphone"));
    // The default index of Mixer is still 1, which now names no device: nothing is marked there.
    EXPECT_EQ (ids.size(), 7);
}

TEST_F (RoutingTest, RoutingReportForASeparateDriverFromABareName)
{
    start();
    // Clears the device records so that devicesCreated below counts only what this request makes.
    clearRecords();
    // Both ids are bare names. "Microphone" resolves in Mixer, the current type, and "Monitor Out"
    // resolves among Mixer's outputs.
    handleInputRouting (manager, "route-1", parseJson (R"({"deviceId": "Microphone", "outputDeviceId": "Monitor Out"})"));

    const auto event = events.takeOne();
    EXPECT_EQ (memberNames (event), (juce::StringArray { "requestId", "type", "deviceId", "deviceType", "sharedInputsAndOutputs",
                                                         "outputDeviceId", "outputDeviceName", "outputDevices",
                                                         "inputChannels", "outputChannels" }));
    EXPECT_EQ (event["requestId"].toString(), juce::String ("route-1"));
    EXPECT_EQ (event["type"].toString(), juce::String ("input-routing"));
    EXPECT_EQ (event["deviceId"].toString(), juce::String ("Mixer::Microphone"));
    EXPECT_EQ (event["deviceType"].toString(), juce::String ("Mixer"));
    EXPECT_TRUE (event["sharedInputsAndOutputs"].isBool());
    EXPECT_FALSE ((bool) event["sharedInputsAndOutputs"]);
    EXPECT_EQ (event["outputDeviceId"].toString(), juce::String ("Mixer::Monitor Out"));
    EXPECT_EQ (event["outputDeviceName"].toString(), juce::String ("Monitor Out"));
    EXPECT_EQ (stringsOf (event["inputChannels"]), channelNames ("Mic", 2));
    EXPECT_EQ (stringsOf (event["outputChannels"]), channelNames ("Monitor", 4));

    const char* outputs[] = { "Speakers", "Headphones", "Monitor Out", "Broken Out" };
    const auto* list = event["outputDevices"].getArray();
    ASSERT_NE (list, nullptr);
    // outputDevices holds all four of the input driver's outputs. Only the first, "Speakers", is
    // Mixer's default.
    ASSERT_EQ (list->size(), 4);

    for (int i = 0; i < 4; ++i)
    {
        const auto& entry = list->getReference (i);
        EXPECT_EQ (memberNames (entry), (juce::StringArray { "id", "name", "isDefault" }));
        EXPECT_EQ (entry["id"].toString(), "Mixer::" + juce::String (outputs[i]));
        EXPECT_EQ (entry["name"].toString(), juce::String (outputs[i]));
        EXPECT_EQ ((bool) entry["isDefault"], i == 0);
    }

    // The channel names came from a probe that was deleted at once and never opened.
    EXPECT_EQ (mixer->devicesCreated, 1);
    EXPECT_EQ (mixer->devicesAlive, 1);   // only the device the manager opened at start-up
    EXPECT_TRUE (mixer->opens.empty());
    // The running device's output is still the start-up "Speakers", so building the report
    // switched nothing.
    EXPECT_EQ (DeviceState::of (manager).outputName, juce::String ("Speakers"));
}

// A shared driver reports the input as its own output and lists no output devices. Null options
// and a type-only "Interface::" both fall to the current driver's default input "Line In" and
// default output "Speakers". The member 7 reads as the text "7", which names no output anywhere,
// so the output fields and channels are empty while Legacy still lists its two outputs.
TEST_F (RoutingTest, RoutingReportsCases)
{
    start();

    const struct
    {
        const char* options;
        const char* deviceId;
        bool shared;
        const char* outputDeviceId;
        const char* outputDeviceName;
        int numOutputDevices;
        juce::StringArray inputChannels, outputChannels;
    } cases[] = {
        // a shared driver ignores "outputDeviceId": the output is the input device
        { R"({"deviceId": "Interface::Duo", "outputDeviceId": "Mixer::Speakers"})", "Interface::Duo", true,
          "Interface::Duo", "Duo", 0, channelNames ("Duo In", 2), channelNames ("Duo Out", 2) },
        { R"({"deviceId": "Interface::Rack::2"})", "Interface::Rack::2", true,
          "Interface::Rack::2", "Rack::2", 0, channelNames ("Rack In", 4), channelNames ("Rack Out", 4) },
        // another driver's output is replaced by the input driver's default output
        { R"({"deviceId": "Mixer::Line In", "outputDeviceId": "Legacy::Legacy Speakers"})", "Mixer::Line In", false,
          "Mixer::Speakers", "Speakers", 4, channelNames ("Line", 2), channelNames ("Speaker", 2) },
        // an output not found in the input's driver is no error: no output, no output channels
        { R"({"deviceId": "Mixer::Line In", "outputDeviceId": "Mixer::speakers"})", "Mixer::Line In", false,
          "", "", 4, channelNames ("Line", 2), {} },
        // no options at all: the current driver's default input and output
        { R"(null)", "Mixer::Line In", false, "Mixer::Speakers", "Speakers", 4, channelNames ("Line", 2), channelNames ("Speaker", 2) },
        { R"({"deviceId": "Interface::"})", "Mixer::Line In", false, "Mixer::Speakers", "Speakers", 4, channelNames ("Line", 2), channelNames ("Speaker", 2) },
        // a type that is not current still marks its own default output
        { R"({"deviceId": "Guitar Port", "outputDeviceId": 7})", "Legacy::Guitar Port", false,
          "", "", 2, channelNames ("Guitar", 1), {} },
    };

    for (const auto& c : cases)
    {
        handleInputRouting (manager, "r", parseJson (c.options));
        const auto event = events.takeOne();
        EXPECT_EQ (event["type"].toString(), juce::String ("input-routing")) << c.options;
        EXPECT_EQ (event["deviceId"].toString(), juce::String (c.deviceId)) << c.options;
        EXPECT_EQ ((bool) event["sharedInputsAndOutputs"], c.shared) << c.options;
        EXPECT_EQ (event["outputDeviceId"].toString(), juce::String (c.outputDeviceId)) << c.options;
        EXPECT_EQ (event["outputDeviceName"].toString(), juce::String (c.outputDeviceName)) << c.options;
        EXPECT_TRUE (event["outputDevices"].isArray()) << c.options;
        EXPECT_EQ (event["outputDevices"].size(), c.numOutputDevices) << c.options;
        EXPECT_EQ (stringsOf (event["inputChannels"]), c.inputChannels) << c.options;
        EXPECT_EQ (stringsOf (event["outputChannels"]), c.outputChannels) << c.options;
    }

    // Unlike "input-devices", the output list marks its own driver's default even though Legacy is
    // not current.
    handleInputRouting (manager, "r", parseJson (R"({"deviceId": "Legacy::Microphone"})"));
    const auto legacyOutputs = events.takeOne()["outputDevices"];
    EXPECT_TRUE ((bool) legacyOutputs[0]["isDefault"]);
    EXPECT_FALSE ((bool) legacyOutputs[1]["isDefault"]);
}

// Each of these ids resolves to no input. The answer is a "request-error" event carrying only
// requestId, type and message. "Mixer::Guitar Port" fails because a full id is searched only in
// its named type.
TEST_F (RoutingTest, UnavailableInputsAnswerWithARequestError)
{
    start();

    for (const char* options : { R"({"deviceId": "NoSuchDriver::Mic"})", R"({"deviceId": "microphone"})",
                                 R"({"deviceId": "Mixer::Guitar Port"})", R"({"deviceId": "Speakers"})",
                                 R"({"deviceId": "Rack::2"})" })   // read as type "Rack", device "2"
    {
        handleInputRouting (manager, "bad", parseJson (options));
        const auto event = events.takeOne();
        EXPECT_EQ (memberNames (event), (juce::StringArray { "requestId", "type", "message" })) << options;
        EXPECT_EQ (event["requestId"].toString(), juce::String ("bad"));
        EXPECT_EQ (event["type"].toString(), juce::String ("request-error"));
        EXPECT_EQ (event["message"].toString(), juce::String ("The selected audio input is unavailable.")) << options;
    }

    // An empty id with the current driver's default index out of range.
    mixer->defaultInputIndex = 5;
    handleInputRouting (manager, "bad", parseJson (R"({"deviceId": ""})"));
    EXPECT_EQ (events.takeOne()["message"].toString(), juce::String ("The selected audio input is unavailable."));
}

TEST (RoutingWithoutTypesTest, NoDriverTypeIsAnUnavailableInput)
{
    ensureJuceInitialised();
    TestDeviceManager manager;
    EventCapture events;
    // Empty options with no driver types: there is no default to fall back on.
    handleInputRouting (manager, "x", {});
    EXPECT_EQ (events.takeOne()["message"].toString(), juce::String ("The selected audio input is unavailable."));
}

// When the requested pair matches the open device's input and output, channel names are read from
// the open device. No probe is created. Matching the input alone is not enough.
TEST_F (RoutingTest, TheOpenPairIsReportedFromTheOpenDeviceWithoutAProbe)
{
    start();
    openPair ("Line In", "Monitor Out", 2, 4);
    // Clears the records after openPair, so devicesCreated counts only devices made by the reports
    // below.
    clearRecords();

    handleInputRouting (manager, "r", parseJson (R"({"deviceId": "Mixer::Line In", "outputDeviceId": "Mixer::Monitor Out"})"));
    auto event = events.takeOne();
    EXPECT_EQ (stringsOf (event["inputChannels"]), channelNames ("Line", 2));
    EXPECT_EQ (stringsOf (event["outputChannels"]), channelNames ("Monitor", 4));
    EXPECT_EQ (mixer->devicesCreated, 0);

    // Another output with the same input is not the open pair: a probe is made and deleted.
    handleInputRouting (manager, "r", parseJson (R"({"deviceId": "Mixer::Line In", "outputDeviceId": "Mixer::Headphones"})"));
    event = events.takeOne();
    EXPECT_EQ (stringsOf (event["outputChannels"]), channelNames ("Phones", 2));
    EXPECT_EQ (mixer->devicesCreated, 1);
    EXPECT_EQ (mixer->devicesAlive, 1);
    EXPECT_TRUE (mixer->opens.empty());

    // Neither report touched the running device.
    EXPECT_EQ (DeviceState::of (manager), (DeviceState { "Mixer", "Line In", "Monitor Out", "11", "1111", true }));
}

// With one device creation set to fail, the report is still an "input-routing" event and not an
// error. The output name is still resolved, and both channel lists come back as empty arrays.
TEST_F (RoutingTest, AProbeThatCannotBeCreatedGivesEmptyChannelLists)
{
    start();
    legacy->createFailuresLeft = 1;
    handleInputRouting (manager, "r", parseJson (R"({"deviceId": "Legacy::Microphone"})"));

    const auto event = events.takeOne();
    EXPECT_EQ (event["type"].toString(), juce::String ("input-routing"));
    EXPECT_EQ (event["outputDeviceName"].toString(), juce::String ("Legacy Speakers"));
    EXPECT_TRUE (event["inputChannels"].isArray());
    EXPECT_EQ (event["inputChannels"].size(), 0);
    EXPECT_EQ (event["outputChannels"].size(), 0);
}

} // namespace
} // namespace larkpin::test
