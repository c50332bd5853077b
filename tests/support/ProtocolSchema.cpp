/*
 * Checks protocol lines against the JSON schema through one long-lived Python child process, which
 * every caller shares through a function-local static. Each request goes down one pipe as an
 * "event …" or "command …" line and gets one answer line back: "ok" or "invalid <reason>". A
 * single "ready" line comes before the first answer. A failure to start, write or read is stored,
 * and every later check returns that same reason.
 */
#include "support/ProtocolSchema.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace larkpin::test
{
namespace
{
// The validator child: requests on its standard input, one answer line each.
class SchemaValidator
{
public:
    SchemaValidator()
    {
        // A validator that died must give a failure, not end the test program.
        std::signal (SIGPIPE, SIG_IGN);
        // The child gets in[0] as its input, out[1] as its output and /dev/null for errors;
        // O_CLOEXEC keeps these ends out of any other child started later.
        int in[2], out[2];
        if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
        {
            failure = "no pipes for the schema validator";
            return;
        }
        const int devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = spawnChild ({ "/usr/bin/python3", LARKPIN_SOURCE_DIR "/tests/support/validate_protocol.py",
                            LARKPIN_SOURCE_DIR "/docs/protocol.schema.json" },
                          {}, in[0], out[1], devNull, failure);
        ::close (in[0]);
        ::close (out[1]);
        ::close (devNull);
        requests = in[1];
        answers = ::fdopen (out[0], "r");
        // A pid of zero or less means the spawn failed; the reason spawnChild gave is appended to
        // the install hint.
        if (pid <= 0)
            failure = notStarted + failure;
    }

    ~SchemaValidator()
    {
        if (requests >= 0)
            ::close (requests);
        if (answers != nullptr)
            std::fclose (answers);
        if (pid > 0)
            stopChild (pid, std::chrono::seconds (2));
    }

    // The mutex keeps one request and its answer in flight at a time. The result is empty on a
    // match, the text after "invalid " on a mismatch, or the stored failure.
    std::string check (const std::string& line, ProtocolPart part)
    {
        std::lock_guard<std::mutex> lock (mutex);
        // The validator loads while the test runs; its first line says it is ready.
        if (! ready && failure.empty())
        {
            // The ready line is awaited only on the first check, so loading overlaps the test; end
            // of file gives an empty answer and marks the validator as not started.
            ready = readAnswer() == "ready";
            if (! ready)
                failure = notStarted;
        }
        if (! failure.empty())
            return failure;
        // A line feed inside would split the request; the engine never writes one raw.
        if (line.find ('\n') != std::string::npos)
            return "the line contains a line feed";

        const auto request = std::string (part == ProtocolPart::event ? "event " : "command ") + line + "\n";
        if (! writeAll (request))
        {
            failure = "the schema validator stopped";
            return failure;
        }
        const auto answer = readAnswer();
        if (answer == "ok")
            return {};
        // rfind at position 0 tests for the prefix; substr (8) drops the eight characters of
        // "invalid ".
        if (answer.rfind ("invalid ", 0) == 0)
            return answer.substr (8);
        // Any other answer, including the empty one at end of file, means the child is gone, and
        // the failure then holds for every later check.
        failure = "the schema validator stopped";
        return failure;
    }

private:
    // Loops over partial writes and retries on EINTR; a zero write or any other error reports the
    // validator as gone. With SIGPIPE ignored, a dead reader shows up here as an error instead of
    // a signal.
    bool writeAll (const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();)
        {
            const ssize_t n = ::write (requests, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }

    // Reads up to the next line feed and drops it; at end of file it returns what was read so far,
    // which is empty when the stream is missing or already ended.
    std::string readAnswer()
    {
        std::string text;
        if (answers == nullptr)
            return text;
        for (int c; (c = std::fgetc (answers)) != EOF && c != '\n';)
            text += (char) c;
        return text;
    }

    static constexpr const char* notStarted =
        "the schema validator did not start (/usr/bin/python3 with python3-jsonschema, see scripts/install-deps.sh) ";

    std::mutex mutex;
    bool ready = false;
    pid_t pid = -1;
    int requests = -1;
    std::FILE* answers = nullptr;
    std::string failure;
};

SchemaValidator& validator()
{
    // Constructed on the first call, so the child starts once per test program and is stopped by
    // the static's destructor at exit.
    static SchemaValidator shared;
    return shared;
}
} // namespace

void startSchemaValidator()
{
    // Only forces construction of the shared validator.
    validator();
}

std::string schemaViolation (const std::string& line, ProtocolPart part)
{
    return validator().check (line, part);
}

void expectEventsMatchSchema (const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
    {
        const auto violation = schemaViolation (line, ProtocolPart::event);
        if (! violation.empty())
            ADD_FAILURE() << "event does not match docs/protocol.schema.json (" << violation << "): " << line;
    }
}

} // namespace larkpin::test
