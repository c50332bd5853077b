#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace larkpin::test
{
// Redirects the engine's event stream into a temporary file for the life of the object.
class CapturedEvents
{
public:
    CapturedEvents();
    ~CapturedEvents();
    CapturedEvents (const CapturedEvents&) = delete;
    CapturedEvents& operator= (const CapturedEvents&) = delete;

    // Everything written so far.
    std::string text() const;

    // The lines written so far; a last line without its line feed is marked "<no line feed>".
    std::vector<std::string> lines() const;

private:
    std::FILE* file;
};
} // namespace larkpin::test
