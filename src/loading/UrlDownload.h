#pragma once

#include "loading/RunningCommands.h"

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
    timeout,      // no connection in time, or too slow a transfer
    truncated,    // the transfer ended before the length the server announced
    tooLarge,     // more bytes than the limit
    cancelled,    // the cancel token was raised
    fileError     // the temporary file could not be created or written
};

// "http-status", "network", "timeout", "truncated", "too-large", "cancelled"; "file" for a
// local file-system failure.
const char* downloadFailureCode (DownloadFailure failure) noexcept;

struct DownloadOptions
{
    static constexpr std::int64_t trackLimitBytes = std::int64_t { 2 } << 30;

    std::int64_t maxBytes = trackLimitBytes;
    // The connection must open within this time.
    int connectTimeoutMs = 10000;
    // A transfer gives up when it receives fewer than lowSpeedBytesPerSecond on average over any
    // window of lowSpeedWindowMs (a server that sends no headers, trickles or stalls).
    int lowSpeedBytesPerSecond = 1024;
    int lowSpeedWindowMs = 15000;
    int maxRedirects = 5;
    // Ending of the temporary file's name, e.g. ".wav" (decoders pick by extension).
    juce::String fileSuffix;
    // Called on the downloading thread about every 50 ms and after the last byte: bytes
    // received, and the length the server announced (-1 when unknown).
    std::function<void (std::int64_t receivedBytes, std::int64_t totalBytes)> onProgress;
    // Cancelled by another thread to give up; seen within about 50 ms.
    const CancelToken* cancel = nullptr;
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

// Downloads an http, https or file URL into a new file in the system's temporary folder
// (see DownloadFolder), created exclusively and readable by its owner only. An http URL is
// requested as its text reads (see DownloadAddress). The caller owns a successful file and
// deletes it; on any failure nothing is left on disk.
DownloadResult downloadUrl (const juce::URL& url, const DownloadOptions& options);

} // namespace larkpin
