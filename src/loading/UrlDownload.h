#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace larkpin
{

// Why a download ended without a complete file.
enum class DownloadFailure
{
    none,
    httpStatus,   // the server answered with a status of 400 or more
    network,      // no connection, a broken transfer, or no such local file
    timeout,      // no connection, or no byte, within the timeout
    truncated,    // the transfer ended before the length the server announced
    tooLarge,     // more bytes than the limit
    cancelled,    // the cancel flag was raised
    fileError     // the temporary file could not be created or written
};

// "http-status", "network", "timeout", "truncated", "too-large", "cancelled"; "file" for a
// local file-system failure.
const char* downloadFailureCode (DownloadFailure failure) noexcept;

struct DownloadOptions
{
    static constexpr std::int64_t trackLimitBytes = std::int64_t { 2 } << 30;

    std::int64_t maxBytes = trackLimitBytes;
    // Both the connection timeout and the longest silence of a transfer under way.
    int timeoutMs = 30000;
    int maxRedirects = 5;
    // Ending of the temporary file's name, e.g. ".wav" (decoders pick by extension).
    juce::String fileSuffix;
    // Called on the downloading thread about every 50 ms and after the last byte: bytes
    // received, and the length the server announced (-1 when unknown).
    std::function<void (std::int64_t receivedBytes, std::int64_t totalBytes)> onProgress;
    // Raised by another thread to give up; seen within about 50 ms.
    const std::atomic<bool>* cancel = nullptr;
};

struct DownloadResult
{
    DownloadFailure failure = DownloadFailure::none;
    int httpStatus = 0;                 // the final response's status, 0 when there was none
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = -1;       // announced length, -1 when unknown
    juce::File file;                    // the complete download; empty unless it succeeded

    bool succeeded() const noexcept { return failure == DownloadFailure::none; }
};

// Downloads an http, https or file URL into a new file in the system's temporary folder,
// created exclusively and readable by its owner only. The caller owns a successful file and
// deletes it; on any failure nothing is left on disk.
DownloadResult downloadUrl (const juce::URL& url, const DownloadOptions& options);

} // namespace larkpin
