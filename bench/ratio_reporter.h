// A console reporter that keeps the best (least disturbed) time per benchmark, for the ratios a benchmark prints.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double t = r.GetAdjustedRealTime();
      auto it = best.find(r.run_name.function_name);
      if (it == best.end() || t < it->second) best[r.run_name.function_name] = t;
    }
  }
  std::map<std::string, double> best;
};
