// A console reporter that keeps the best (least disturbed) time per benchmark, for the ratios a benchmark prints.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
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

  // One line "<what> <ours / theirs>  (target <= <target>)" from the best
  // times, `what` padded to `width`; nothing when either did not run.
  void printRatio(const char* ours, const char* theirs, const char* what, double target, int width) {
    if (!best.count(ours) || !best.count(theirs)) return;
    std::printf("%-*s %6.2f  (target <= %.1f)\n", width, what, best[ours] / best[theirs], target);
  }
};
