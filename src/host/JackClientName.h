#pragma once

#include <juce_core/juce_core.h>

namespace larkpin
{

// The name the JACK server gave this process's client ("LarkpinAudioHost", or with a suffix
// such as "-01" when another engine already had it); empty when no JACK client of this
// process is connected. JACK offers no call for another client's owner, so it is read from
// the notification socket that the JACK library binds for each client it opens in this
// process, named after the client.
juce::String findOwnJackClientName();

} // namespace larkpin
