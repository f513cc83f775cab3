// What every benchmark program here shares: Google Benchmark's defaults for
// figures that are compared (repetitions, interleaved, aggregates), a console
// reporter that keeps each figure's median, and the table of ratios of each
// figure to its limit measured in the same run.
#ifndef QUV_BENCH_RATIO_TABLE_H
#define QUV_BENCH_RATIO_TABLE_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quv_bench {

/// Initialises Google Benchmark with repeated, interleaved runs
/// (--benchmark_repetitions=5, random interleaving, aggregates only), then the
/// program's own defaults, ahead of the command line's arguments, which win.
/// False (after printing why) when an argument is not understood.
bool initialize(int argc, char** argv, const std::vector<std::string>& programDefaults = {});

/// The same with another number of repetitions by default (figures that the
/// machine's other work moves more, such as whole processes, want more).
bool initialize(int argc, char** argv, int repetitions);

/// The console output as usual, and each benchmark's real time per iteration
/// in seconds: the median of its repetitions (Google Benchmark's median
/// aggregate, or else the median of the repetitions reported), or its one run
/// when it is not repeated; never the last repetition alone. Figures are named
/// "BM_Function" or "BM_Function/args"; a figure of several threads is also
/// named with its thread count, "BM_Function/threads:8" (a benchmark run at
/// several thread counts is looked up by those names only).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter();
    void ReportRuns(const std::vector<Run>& runs) override;

    /// Seconds per iteration of `name`, or 0 when it did not run.
    double seconds(const std::string& name) const;

    /// How many repetitions of `name` were reported (0: none).
    std::size_t repetitions(const std::string& name) const;

    /// Makes `name` a figure of `seconds` per iteration, derived from
    /// figures measured (e.g. a one-client limit divided among N clients),
    /// for a ratio table row to use like a measured one.
    void define(const std::string& name, double seconds) { median_[name] = seconds; }

private:
    std::map<std::string, double> median_;                    ///< the median aggregates
    std::map<std::string, std::vector<double>> repetitions_;  ///< each repetition's figure
};

/// What a row's goal bounds.
enum class Goal {
    kTimeAtMost,        ///< ours / limit (time per call) at most `goal`
    kThroughputAtLeast, ///< limit / ours (calls per second) at least `goal`
};

/// One row of a ratio table: a figure of ours beside its limit.
struct Ratio {
    std::string what;        ///< what the figure measures
    std::string figure;      ///< our benchmark's name
    std::string limit;       ///< the limit's benchmark name
    std::string limitWhat;   ///< what the limit is
    double goal = 0;         ///< the acceptable bound of the ratio; 0 for none
    Goal kind = Goal::kTimeAtMost;  ///< which ratio `goal` bounds
};

/// Prints "Ratios (...)" and one line per row whose two figures ran: both
/// times, the ratio (ours / limit), for a throughput row also the throughput
/// ratio (limit / ours), and, where a goal is set, whether it is met.
void printRatios(const RatioReporter& reporter, const std::string& title,
                 const std::vector<Ratio>& rows);

/// Prints a warning to standard error and standard output when the machine
/// has fewer cores than a benchmark runs threads (its figures then measure
/// sharing cores, not running side by side). True when there are enough.
bool enoughCores(unsigned threads, const char* benchmark);

}  // namespace quv_bench

#endif  // QUV_BENCH_RATIO_TABLE_H
