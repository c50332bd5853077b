#pragma once

#include <string>
#include <vector>

namespace larkpin::test
{

enum class ProtocolPart
{
    event,     // a line the engine writes
    command    // a line the application writes
};

// Starts the shared validator early, so that it has loaded by the first check.
void startSchemaValidator();

// Why the line does not match docs/protocol.schema.json; empty when it does. The check runs in
// one validator process (Debian's python3-jsonschema) shared by the whole test program; when
// that cannot start, every line is reported with the reason.
std::string schemaViolation (const std::string& line, ProtocolPart part);

// Adds a test failure for every line that is not a valid event.
void expectEventsMatchSchema (const std::vector<std::string>& lines);

} // namespace larkpin::test
