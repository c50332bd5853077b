#pragma once

// A console reporter that also keeps each benchmark's CPU seconds per iteration, by name
// without its "/min_time" suffix, for the summary tables printed after the run.

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace larkpin::bench
{
class CpuTimeReporter : public benchmark::ConsoleReporter
{
public:
    // With repetitions, the median of them stands for the benchmark: a burst of load on a
    // shared machine then moves one repetition, not the figure. The other aggregates (mean,
    // spread) are not times of a run.
    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            if (run.error_occurred || run.iterations <= 0)
                continue;
            const bool isAggregate = run.run_type == Run::RT_Aggregate;
            if (isAggregate && run.aggregate_name != "median")
                continue;
            auto name = run.run_name.str();
            name = name.substr (0, name.find ("/min_time"));
            if (! isAggregate && medians.count (name) > 0)
                continue;
            if (isAggregate)
                medians.insert (name);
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
    std::set<std::string> medians;
};
} // namespace larkpin::bench
