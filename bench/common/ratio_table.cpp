/*
 * Sets the flags Google Benchmark starts with, gathers each figure's time as runs are reported,
 * and prints figures as ratios to their limits. The order matters: initialize comes before the
 * runs, ReportRuns fills the reporter's two maps while they go on, and printRatios reads those
 * maps afterwards through seconds(). The figure's name is the only link between a run and a table
 * row, so a name that matches nothing yields 0 and its row is left out. enoughCores stands apart:
 * it only warns, and the caller decides whether to go on.
 */
#include "ratio_table.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace quv_bench {

namespace {

bool initializeWith(int argc, char** argv, int repetitions,
                    const std::vector<std::string>& programDefaults) {
    // The machine's noise hits both sides of a ratio alike when the runs are
    // repeated and interleaved; the ratios use the medians.
    std::vector<std::string> defaults = {"--benchmark_repetitions=" + std::to_string(repetitions),
                                         "--benchmark_enable_random_interleaving=true",
                                         "--benchmark_report_aggregates_only=true"};
    // The flags are parsed in order and a later value replaces an earlier one: a program default
    // of 30 repetitions beats the 5 set above, and the command line, added last, beats both.
    defaults.insert(defaults.end(), programDefaults.begin(), programDefaults.end());
    std::vector<char*> args = {argv[0]};
    // These pointers lead into the strings of `defaults`, so that vector must not change until
    // parsing is done.
    for (std::string& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    // Added after counting, so that the list ends in null as argv does without the null passing
    // for an argument.
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    // Initialize takes out the flags it knows and lowers `count`; what is left besides the
    // program's name was not understood.
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace

bool initialize(int argc, char** argv, const std::vector<std::string>& programDefaults) {
    return initializeWith(argc, argv, 5, programDefaults);
}

bool initialize(int argc, char** argv, int repetitions) {
    return initializeWith(argc, argv, repetitions, {});
}

// Colour codes go to a terminal only; a file or pipe gets the same columns plain.
RatioReporter::RatioReporter()
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        // The adjusted time is per iteration in the run's own unit; the division brings it to
        // seconds, e.g. 1500 us / 1e6 = 0.0015.
        const double perIteration =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        // A figure of several threads is also known by its thread count, so
        // that two thread counts of one benchmark never mix.
        std::vector<std::string> names = {name};
        if (!run.run_name.threads.empty()) {
            names.push_back(name + "/" + run.run_name.threads);
        }
        for (const std::string& n : names) {
            if (run.run_type == Run::RT_Aggregate) {
                // Other aggregates, such as the mean, are dropped.
                if (run.aggregate_name == "median") median_[n] = perIteration;
            } else {
                repetitions_[n].push_back(perIteration);
            }
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

double RatioReporter::seconds(const std::string& name) const {
    // Google Benchmark's median of the repetitions where it reported one;
    // otherwise the median of the repetitions seen (one run: that run).
    if (const auto it = median_.find(name); it != median_.end()) return it->second;
    const auto it = repetitions_.find(name);
    if (it == repetitions_.end() || it->second.empty()) return 0.0;
    // A copy, as the stored order must survive a const lookup.
    std::vector<double> sorted = it->second;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    // Sorted 1, 2, 4 gives 2; sorted 1, 2, 4, 8 has mid = 2 and gives (2 + 4) / 2 = 3.
    return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Counts single runs only; a median aggregate or a defined figure adds nothing here.
std::size_t RatioReporter::repetitions(const std::string& name) const {
    const auto it = repetitions_.find(name);
    return it == repetitions_.end() ? 0 : it->second.size();
}

namespace {

// A time in the unit that shows it best.
std::string shown(double seconds) {
    char text[32];
    if (seconds >= 1.0) {
        std::snprintf(text, sizeof text, "%9.3f s ", seconds);
    } else if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%9.3f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%9.1f us", seconds * 1e6);
    }
    return text;
}

}  // namespace

void printRatios(const RatioReporter& reporter, const std::string& title,
                 const std::vector<Ratio>& rows) {
    std::printf("\nRatios (%s; ours / limit, medians of real time per call):\n", title.c_str());
    for (const Ratio& row : rows) {
        const double ours = reporter.seconds(row.figure);
        const double limit = reporter.seconds(row.limit);
        // Zero means the figure did not run; this also keeps the divisions below from a zero
        // divisor.
        if (ours <= 0 || limit <= 0) continue;
        const double ratio = ours / limit;
        const bool throughput = row.kind == Goal::kThroughputAtLeast;
        std::string shownRatio;
        if (throughput) {
            char text[40];
            std::snprintf(text, sizeof text, " (throughput %.2f)", 1 / ratio);
            shownRatio = text;
        }
        std::string verdict;
        if (row.goal > 0) {
            // The unrounded value is judged: 1.153 against a goal of 1.15 prints as 1.15, yet is
            // NOT met.
            const bool met = throughput ? 1 / ratio >= row.goal : ratio <= row.goal;
            char text[64];
            std::snprintf(text, sizeof text, "  goal %s %.2f: %s",
                          throughput ? "throughput >=" : "<=", row.goal, met ? "met" : "NOT met");
            verdict = text;
        }
        std::printf("  %-40s %s  %-40s %s  ratio %6.2f%s%s\n", row.what.c_str(), shown(ours).c_str(),
                    row.limitWhat.c_str(), shown(limit).c_str(), ratio, shownRatio.c_str(),
                    verdict.c_str());
    }
    std::fflush(stdout);
}

bool enoughCores(unsigned threads, const char* benchmark) {
    // The cores this process may run on, which a container or taskset may
    // make fewer than the machine's.
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the call fails, the hardware count stands; that may be 0 when unknown, and then the
    // warning is printed.
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores >= threads) return true;
    for (std::FILE* out : {stderr, stdout}) {
        std::fprintf(out,
                     "WARNING: %s runs %u threads on %u cores: its figures measure threads "
                     "sharing cores, not running side by side\n",
                     benchmark, threads, cores);
        std::fflush(out);
    }
    return false;
}

}  // namespace quv_bench
