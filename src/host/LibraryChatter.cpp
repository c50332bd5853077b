#include "host/LibraryChatter.h"

#include <dlfcn.h>

#include <initializer_list>

namespace larkpin
{
namespace
{
void ignoreMessage (const char*) {}
using MessageFunctionSetter = void (*) (void (*) (const char*));
} // namespace

void silenceAudioLibraryChatter()
{
    // The device layer loads libjack at run time; load the same library first so that its
    // message hooks are set before any connection attempt. It stays loaded for the process.
    void* jack = dlopen ("libjack.so.0", RTLD_LAZY | RTLD_GLOBAL);
    if (jack == nullptr)
        jack = dlopen ("libjack.so", RTLD_LAZY | RTLD_GLOBAL);
    if (jack == nullptr)
        return;

    for (const char* name : { "jack_set_error_function", "jack_set_info_function" })
        if (auto setter = reinterpret_cast<MessageFunctionSetter> (dlsym (jack, name)))
            setter (ignoreMessage);
}

} // namespace larkpin
