#pragma once

// A console reporter that also keeps each benchmark's CPU seconds per iteration, by name
// without its "/min_time" suffix, for the summary tables printed after the run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace larkpin::bench
{
class CpuTimeReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (! run.error_occurred && run.iterations > 0)
            {
                auto name = run.benchmark_name();
                name = name.substr (0, name.find ("/min_time"));
                cpuSecondsPerIteration[name] = run.cpu_accumulated_time / static_cast<double> (run.iterations);
            }
        ConsoleReporter::ReportRuns (runs);
    }

    // CPU seconds per iteration of the named benchmark; `missing` when it did not run.
    double cpuSeconds (const std::string& name, double missing = 0.0) const
    {
        const auto found = cpuSecondsPerIteration.find (name);
        return found == cpuSecondsPerIteration.end() ? missing : found->second;
    }

private:
    std::map<std::string, double> cpuSecondsPerIteration;
};
} // namespace larkpin::bench
