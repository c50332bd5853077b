/*
 * Downloads a URL into a private temporary file: local files are copied with a plain stream, while
 * http and https are fetched through a libcurl multi handle polled in short steps. TempFile owns
 * the descriptor and unlinks the file on destruction unless keep() ran, which downloadUrl calls
 * only on success. TransferWatch, reached by curl's write callback through HttpTransfer, counts
 * bytes, throttles progress reports and decides on cancellation and stalls. An abort it records
 * overrides curl's result code.
 */
#include "loading/UrlDownload.h"

#include "loading/DownloadAddress.h"
#include "loading/DownloadFolder.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace larkpin
{
namespace
{
using Clock = std::chrono::steady_clock;

// Serves both as the curl wait timeout and as the minimum gap between progress reports.
constexpr long pollIntervalMs = 50;
constexpr int localReadBytes = 65536;

// The download's file: created exclusively with owner-only access, removed unless kept.
class TempFile
{
public:
    // The descriptor is closed first; the path is then unlinked unless keep() ran, so a failed
    // download leaves no file.
    ~TempFile()
    {
        closeFile();
        if (! kept && ! path.empty())
            ::unlink (path.c_str());
    }

    bool create (const juce::String& suffix)
    {
        fd = createDownloadFile (suffix, path);
        return fd >= 0;
    }

    bool write (const char* data, size_t size)
    {
        while (size > 0)
        {
            const auto written = ::write (fd, data, size);
            // A write interrupted by a signal is retried, and a partial write advances and loops
            // until every byte is out; zero or an error fails.
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            size -= static_cast<size_t> (written);
        }
        return true;
    }

    bool closeFile()
    {
        if (fd < 0)
            return true;
        const bool closed = ::close (fd) == 0;
        // The descriptor is forgotten even when close fails, so the destructor never closes it a
        // second time.
        fd = -1;
        return closed;
    }

    juce::File keep()
    {
        // Marking it kept stops the destructor from unlinking; the caller then owns the file.
        kept = true;
        return juce::File (juce::String (path));
    }

private:
    int fd = -1;
    std::string path;
    bool kept = false;
};

// Counts what has arrived, reports it at most every poll interval, and tells when to give up.
class TransferWatch
{
public:
    TransferWatch (const DownloadOptions& o) : options (o) { samples.push_back ({ startedAt, 0 }); }

    bool cancelled() const { return options.cancel != nullptr && options.cancel->isCancelled(); }

    // Fewer bytes than the lowest average speed allows over the last window (the first
    // window counts from the start, connecting included).
    bool tooSlow()
    {
        const auto now = Clock::now();
        const auto window = std::chrono::milliseconds (options.lowSpeedWindowMs);
        if (now - startedAt < window)
            return false;
        // Samples are dropped while the second one is already a full window old, so the front is
        // the newest sample at least a window back.
        while (samples.size() > 1 && now - samples[1].first >= window)
            samples.pop_front();
        // Example with the defaults: 1024 bytes/s over 15000 ms needs 1024 * 15000 / 1000 = 15360
        // bytes since that sample.
        const auto needed = static_cast<std::int64_t> (options.lowSpeedBytesPerSecond) * options.lowSpeedWindowMs / 1000;
        return receivedBytes - samples.front().second < needed;
    }

    void received (size_t bytes)
    {
        receivedBytes += static_cast<std::int64_t> (bytes);
    }

    // Called every poll: remembers how much had arrived when.
    void tick()
    {
        samples.push_back ({ Clock::now(), receivedBytes });
    }

    void report (std::int64_t totalBytes, bool last)
    {
        const auto now = Clock::now();
        // Intermediate reports within 50 ms of the last are skipped, while the final one always
        // goes out. reportedAt starts at the clock's epoch, so the first report is never held
        // back.
        if (! options.onProgress || (! last && now - reportedAt < std::chrono::milliseconds (pollIntervalMs)))
            return;
        reportedAt = now;
        options.onProgress (receivedBytes, totalBytes);
    }

    // A reference to the caller's options, which must outlive the watch.
    const DownloadOptions& options;
    std::int64_t receivedBytes = 0;
    // Set by the write callback or the poll loop; when not none, it overrides curl's result code.
    DownloadFailure abortedFor = DownloadFailure::none;

private:
    const Clock::time_point startedAt = Clock::now();
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples;
    Clock::time_point reportedAt {};
};

struct HttpTransfer
{
    TempFile& file;
    TransferWatch& watch;
};

// Returning 0 instead of the byte count makes curl abort the transfer, and abortedFor records why.
// The limit is checked before writing, so the file never exceeds maxBytes.
size_t writeBody (char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<HttpTransfer*> (user);
    const size_t bytes = size * count;
    if (transfer.watch.receivedBytes + static_cast<std::int64_t> (bytes) > transfer.watch.options.maxBytes)
    {
        transfer.watch.abortedFor = DownloadFailure::tooLarge;
        return 0;
    }
    if (! transfer.file.write (data, bytes))
    {
        transfer.watch.abortedFor = DownloadFailure::fileError;
        return 0;
    }
    transfer.watch.received (bytes);
    return bytes;
}

// Codes with no specific meaning here are all reported as network failures.
DownloadFailure failureOf (CURLcode code)
{
    switch (code)
    {
        case CURLE_OK:                   return DownloadFailure::none;
        case CURLE_HTTP_RETURNED_ERROR:  return DownloadFailure::httpStatus;
        case CURLE_OPERATION_TIMEDOUT:   return DownloadFailure::timeout;
        case CURLE_PARTIAL_FILE:         return DownloadFailure::truncated;
        case CURLE_FILESIZE_EXCEEDED:    return DownloadFailure::tooLarge;
        default:                         return DownloadFailure::network;
    }
}

struct CurlEasyDeleter { void operator() (CURL* c) const { curl_easy_cleanup (c); } };
struct CurlMultiDeleter { void operator() (CURLM* m) const { curl_multi_cleanup (m); } };

// Runs the transfer in small steps so that the cancel flag and a stall are seen within a poll
// interval, whatever the server does.
void fetchHttp (const juce::URL& url, const DownloadOptions& options, TempFile& file, DownloadResult& result)
{
    std::unique_ptr<CURL, CurlEasyDeleter> easy (curl_easy_init());
    std::unique_ptr<CURLM, CurlMultiDeleter> multi (curl_multi_init());
    if (easy == nullptr || multi == nullptr)
    {
        result.failure = DownloadFailure::network;
        return;
    }

    TransferWatch watch (options);
    HttpTransfer transfer { file, watch };
    const auto address = requestAddressOf (url);
    auto* e = easy.get();
    curl_easy_setopt (e, CURLOPT_URL, address.c_str());
    // Keeps curl from using signals for timeouts, as a multi-threaded program needs.
    curl_easy_setopt (e, CURLOPT_NOSIGNAL, 1L);
    // The path goes out as sent: no removal of "." and ".." segments.
    curl_easy_setopt (e, CURLOPT_PATH_AS_IS, 1L);
    // Local files are read without curl; a redirect must not reach them (or any other scheme).
    curl_easy_setopt (e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A maxRedirects of 0 turns following off.
    curl_easy_setopt (e, CURLOPT_FOLLOWLOCATION, options.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt (e, CURLOPT_MAXREDIRS, static_cast<long> (options.maxRedirects));
    curl_easy_setopt (e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long> (options.connectTimeoutMs));
    // Statuses of 400 and up end the transfer with CURLE_HTTP_RETURNED_ERROR, which is mapped to
    // httpStatus.
    curl_easy_setopt (e, CURLOPT_FAILONERROR, 1L);
    // An announced length above the limit fails with CURLE_FILESIZE_EXCEEDED; writeBody still
    // enforces the limit when no length is announced.
    curl_easy_setopt (e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t> (options.maxBytes));
    curl_easy_setopt (e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt (e, CURLOPT_WRITEDATA, &transfer);
    curl_multi_add_handle (multi.get(), e);

    CURLcode outcome = CURLE_OK;
    for (bool done = false; ! done;)
    {
        int running = 0;
        curl_multi_perform (multi.get(), &running);
        int queued = 0;
        // The completion message for this handle carries the transfer's final code.
        while (auto* message = curl_multi_info_read (multi.get(), &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == e)
            {
                outcome = message->data.result;
                done = true;
            }
        if (done)
            break;

        if (watch.cancelled())
            watch.abortedFor = DownloadFailure::cancelled;
        else if (watch.tooSlow())
            watch.abortedFor = DownloadFailure::timeout;
        if (watch.abortedFor != DownloadFailure::none)
            break;

        curl_off_t announced = -1;
        curl_easy_getinfo (e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        watch.report (announced, false);
        // Waits at most one poll interval, less when the socket is active, so cancellation and
        // stalls are seen within about 50 ms.
        curl_multi_wait (multi.get(), nullptr, 0, pollIntervalMs, nullptr);
        // Sampled after each wait, so tooSlow has a byte count about every poll interval.
        watch.tick();
    }

    long status = 0;
    curl_easy_getinfo (e, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo (e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // The easy handle is detached before the deleters clean up both handles.
    curl_multi_remove_handle (multi.get(), e);

    result.httpStatus = static_cast<int> (status);
    result.receivedBytes = watch.receivedBytes;
    result.totalBytes = announced;
    // A callback or loop abort takes precedence; otherwise curl's code decides, and two further
    // checks may still turn success into failure.
    result.failure = watch.abortedFor != DownloadFailure::none ? watch.abortedFor : failureOf (outcome);
    if (result.failure == DownloadFailure::none && status >= 400)
        result.failure = DownloadFailure::httpStatus;
    // An announced length of -1 skips this check. Example: announced 5000 and received 4096 gives
    // truncated.
    if (result.failure == DownloadFailure::none && announced >= 0 && watch.receivedBytes < announced)
        result.failure = DownloadFailure::truncated;
    // Only a successful transfer gets the final, unthrottled report.
    if (result.failure == DownloadFailure::none)
        watch.report (announced, true);
}

void copyLocalFile (const juce::URL& url, const DownloadOptions& options, TempFile& file, DownloadResult& result)
{
    // A file that will not open is reported as network.
    juce::FileInputStream in (localFileOf (url));
    if (! in.openedOk())
    {
        result.failure = DownloadFailure::network;
        return;
    }

    TransferWatch watch (options);
    result.totalBytes = in.getTotalLength();
    std::vector<char> buffer (localReadBytes);
    for (;;)
    {
        // Checked before each 64 KiB read; local copies have no stall check.
        if (watch.cancelled())
        {
            result.failure = DownloadFailure::cancelled;
            break;
        }
        const int read = in.read (buffer.data(), localReadBytes);
        if (read <= 0)
            break;
        if (watch.receivedBytes + read > options.maxBytes)
        {
            result.failure = DownloadFailure::tooLarge;
            break;
        }
        if (! file.write (buffer.data(), static_cast<size_t> (read)))
        {
            result.failure = DownloadFailure::fileError;
            break;
        }
        watch.received (static_cast<size_t> (read));
        watch.report (result.totalBytes, false);
    }
    result.receivedBytes = watch.receivedBytes;
    if (result.failure == DownloadFailure::none)
        watch.report (result.totalBytes, true);
}
} // namespace

const char* downloadFailureCode (DownloadFailure failure) noexcept
{
    switch (failure)
    {
        // Returns an empty string for none, and also for any value outside the enumeration after
        // the switch.
        case DownloadFailure::none:        return "";
        case DownloadFailure::httpStatus:  return "http-status";
        case DownloadFailure::network:     return "network";
        case DownloadFailure::timeout:     return "timeout";
        case DownloadFailure::truncated:   return "truncated";
        case DownloadFailure::tooLarge:    return "too-large";
        case DownloadFailure::cancelled:   return "cancelled";
        case DownloadFailure::fileError:   return "file";
    }
    return "";
}

DownloadResult downloadUrl (const juce::URL& url, const DownloadOptions& options)
{
    DownloadResult result;
    TempFile file;
    // The file is created before any network or local access, so a file-system failure is reported
    // without any request being made.
    if (! file.create (options.fileSuffix))
    {
        result.failure = DownloadFailure::fileError;
        return result;
    }

    if (url.isLocalFile())
        copyLocalFile (url, options, file, result);
    else
        fetchHttp (url, options, file, result);

    // A failed close becomes the failure only when nothing failed earlier, which keeps the first
    // reason.
    if (! file.closeFile() && result.succeeded())
        result.failure = DownloadFailure::fileError;
    // keep() stops the TempFile destructor from deleting the file; on every other path the file is
    // removed when it goes out of scope.
    if (result.succeeded())
        result.file = file.keep();
    return result;
}

} // namespace larkpin
