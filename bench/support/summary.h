// The console reporter every benchmark's closing summary reads from: it prints as usual and keeps,
// per run ("BM_Name" or "BM_Name/arg"), the real and CPU time per iteration and the rate counters, so the
// summary can set our figures beside their anchor.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ql::bench {

// The "min" statistic of a benchmark's repetitions: ComputeStatistics("min", Fastest).
inline double Fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the median stands for the benchmark; other aggregates are kept as
      // "name:aggregate" (e.g. "BM_Decode/8:min").
      std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") name += ":" + r.aggregate_name;
      Figures& f = figures_[name];
      f.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      f.cpuSeconds = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [key, counter] : r.counters) f.counters[key] = counter.value;
    }
  }

  // Real seconds per iteration.
  std::optional<double> Seconds(const std::string& run) const {
    auto it = figures_.find(run);
    if (it == figures_.end()) return std::nullopt;
    return it->second.seconds;
  }
  // CPU seconds per iteration: steadier than real time on a loaded machine.
  std::optional<double> CpuSeconds(const std::string& run) const {
    auto it = figures_.find(run);
    if (it == figures_.end()) return std::nullopt;
    return it->second.cpuSeconds;
  }
  // With repetitions (and Fastest as their "min" statistic): the fastest repetition of a run set
  // beside the fastest of its anchor, as " (fastest repetitions: N%)"; empty without them.
  std::string FastestRatio(const std::string& ours, const std::string& anchor) const {
    auto o = Seconds(ours + ":min");
    auto a = Seconds(anchor + ":min");
    if (!o || !a || *o <= 0) return "";
    return fmt::format(" (fastest repetitions: {:.1f}%)", 100.0 * *a / *o);
  }
  // A counter such as "items_per_second" or "bytes_per_second".
  std::optional<double> Counter(const std::string& run, const std::string& counter) const {
    auto it = figures_.find(run);
    if (it == figures_.end()) return std::nullopt;
    auto c = it->second.counters.find(counter);
    if (c == it->second.counters.end()) return std::nullopt;
    return c->second;
  }

 private:
  struct Figures {
    double seconds = 0;
    double cpuSeconds = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figures> figures_;
};

}  // namespace ql::bench
