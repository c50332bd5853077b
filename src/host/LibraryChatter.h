#pragma once

namespace larkpin
{

// Routes the diagnostics that audio libraries print on their own (libjack's connection
// attempts when no server runs) into nothing, so standard error carries only the engine's
// own lines. Call once before the device manager scans for devices.
void silenceAudioLibraryChatter();

} // namespace larkpin
