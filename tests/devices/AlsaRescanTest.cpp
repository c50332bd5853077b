// ALSA device lists follow the system at every command that enumerates or resolves devices.
// The devices here are made for the test: null PCMs with descriptions in an ALSA configuration
// file that the library reads through ALSA_CONFIG_PATH, rewritten between commands as when an
// interface is plugged in or out after start.

#include "FakeAudioDevices.h"

#include "devices/DeviceRouting.h"
#include "devices/RescanningDeviceType.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace larkpin
{
namespace
{
using test::EventCapture;

// Only the engine's ALSA type, so that no other driver is scanned.
class AlsaOnlyDeviceManager final : public juce::AudioDeviceManager
{
protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override
    {
        if (auto alsa = makeRescanningAlsaType())
            types.add (alsa.release());
    }
};

class AlsaRescan : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::ensureJuceInitialised();
        if (const char* previous = std::getenv ("ALSA_CONFIG_PATH"))
            previousConfigPath = previous;
        directory = juce::File::createTempFile ("");
        directory.createDirectory();
        config = directory.getChildFile ("asound.conf");
        plug ({ "Larkpin Interface A" });
        setenv ("ALSA_CONFIG_PATH", config.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        if (previousConfigPath.isNotEmpty())
            setenv ("ALSA_CONFIG_PATH", previousConfigPath.toRawUTF8(), 1);
        else
            unsetenv ("ALSA_CONFIG_PATH");
        directory.deleteRecursively();
    }

    // The configuration now lists exactly these devices; written as a new file so the library
    // sees the change however quickly it follows the last one.
    void plug (const juce::StringArray& descriptions)
    {
        juce::String text;
        for (int i = 0; i < descriptions.size(); ++i)
            text << "pcm.larkpin_test_" << i << " {\n    type null\n    hint { show on description \"" << descriptions[i] << "\" }\n}\n";
        const auto next = directory.getChildFile ("next.conf");
        ASSERT_TRUE (next.replaceWithText (text));
        ASSERT_TRUE (next.moveFileTo (config));
    }

    juce::StringArray listedInputs (AlsaOnlyDeviceManager& manager)
    {
        handleInputDevices (manager, "list");
        const auto event = events.takeOne();
        juce::StringArray ids;
        if (auto* devices = event.getProperty ("devices", {}).getArray())
            for (const auto& device : *devices)
                ids.add (device.getProperty ("id", {}).toString());
        return ids;
    }

    EventCapture events;
    juce::File directory, config;
    juce::String previousConfigPath;
};

TEST_F (AlsaRescan, DevicesPluggedInOrOutAfterStartAreSeenByTheNextCommand)
{
    AlsaOnlyDeviceManager manager;
    ASSERT_EQ (manager.getAvailableDeviceTypes().size(), 1);
    ASSERT_EQ (manager.getAvailableDeviceTypes()[0]->getTypeName(), "ALSA");

    EXPECT_EQ (listedInputs (manager), juce::StringArray ({ "ALSA::Larkpin Interface A" }));

    plug ({ "Larkpin Interface A", "Larkpin Interface B" });
    EXPECT_EQ (listedInputs (manager), juce::StringArray ({ "ALSA::Larkpin Interface A", "ALSA::Larkpin Interface B" }));

    // Resolving an id is a fresh scan too.
    plug ({ "Larkpin Interface A", "Larkpin Interface B", "Larkpin Interface C" });
    const auto resolved = resolveDevice (manager, "ALSA::Larkpin Interface C", true, nullptr);
    ASSERT_NE (resolved.type, nullptr);
    EXPECT_EQ (resolved.name, "Larkpin Interface C");

    handleInputRouting (manager, "route", juce::JSON::parse (R"({"deviceId": "ALSA::Larkpin Interface C"})"));
    const auto routing = events.takeOne();
    EXPECT_EQ (routing.getProperty ("type", {}).toString(), "input-routing") << juce::JSON::toString (routing, true);
    EXPECT_EQ (routing.getProperty ("deviceId", {}).toString(), "ALSA::Larkpin Interface C");

    plug ({ "Larkpin Interface C" });
    EXPECT_EQ (listedInputs (manager), juce::StringArray ({ "ALSA::Larkpin Interface C" })) << "unplugged devices must go";
    handleInputRouting (manager, "gone", juce::JSON::parse (R"({"deviceId": "ALSA::Larkpin Interface A"})"));
    const auto gone = events.takeOne();
    EXPECT_EQ (gone.getProperty ("type", {}).toString(), "request-error");
    EXPECT_EQ (gone.getProperty ("message", {}).toString(), "The selected audio input is unavailable.");
}

// What the engine's type is for: the framework's own ALSA type keeps its first list, so this
// configuration would not show a device plugged in after the first scan without it.
TEST_F (AlsaRescan, TheFrameworksOwnTypeKeepsItsFirstList)
{
    std::unique_ptr<juce::AudioIODeviceType> plain (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
    ASSERT_NE (plain, nullptr);
    plain->scanForDevices();
    ASSERT_EQ (plain->getDeviceNames (true), juce::StringArray ({ "Larkpin Interface A" }));
    plug ({ "Larkpin Interface A", "Larkpin Interface B" });
    plain->scanForDevices();
    EXPECT_EQ (plain->getDeviceNames (true), juce::StringArray ({ "Larkpin Interface A" }));
}

TEST (EngineDeviceManager, ItsAlsaTypeRescans)
{
    test::ensureJuceInitialised();
    EngineDeviceManager manager;
    juce::OwnedArray<juce::AudioIODeviceType> types;
    manager.createAudioDeviceTypes (types);
    int alsaTypes = 0;
    for (auto* type : types)
    {
        if (type->getTypeName() == "ALSA")
        {
            ++alsaTypes;
            EXPECT_NE (dynamic_cast<RescanningDeviceType*> (type), nullptr);
        }
    }
    EXPECT_EQ (alsaTypes, 1);
}

} // namespace
} // namespace larkpin
