// Seeded random box histories delivered to a client out of order, with faults that heal, restarts and kills, checked against the box they mean and the box an in-order pull reaches; a failure is shrunk to a few steps and replayed from its seed.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidcheck/detail/TestListenerAdapter.h>

#include "core/appstate.h"
#include "core/log.h"
#include "core/queue.h"
#include "crypto/kelvox.h"
#include "store/dbtestutil.h"
#include "sync/pull/dlrequests.h"
#include "sync/pullorder/judge.h"
#include "sync/pullorder/knowncases.h"
#include "sync/pullorder/picks.h"

// The text RC_PARAMS="reproduce=..." takes: the library has it, its headers do not declare it.
namespace rc::detail {
std::string reproduceMapToString(const std::unordered_map<std::string, Reproduce>& reproduceMap);
}  // namespace rc::detail

namespace order {
// How RapidCheck shows a scenario: as the code a table of cases spells it in.
inline void showValue(const Scenario& s, std::ostream& os) { os << scenarioCode(s); }
}  // namespace order

namespace {

using namespace order;

// ------------------------------------------------------------------ generators
std::string envText(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

rc::Gen<Pick> pickOf(Kind k, rc::Gen<int> a, rc::Gen<int> b, rc::Gen<int> c) {
  return rc::gen::map(rc::gen::tuple(a, b, c, rc::gen::inRange(0, 3)), [k](const std::tuple<int, int, int, int>& t) {
    return Pick{k, std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
  });
}

// One step as drawn; its subjects mostly what was touched last, so that changes meet.
rc::Gen<Pick> pickGen(bool hostile) {
  using rc::gen::inRange;
  using rc::gen::just;
  const auto recent = inRange(0, 4);
  const auto delivery = rc::gen::weightedOneOf<int>({{1, just(0)}, {4, inRange(1, 1000)}});
  std::vector<std::pair<std::size_t, rc::Gen<Pick>>> choices = {
      {8, pickOf(Kind::NewFolder, recent, inRange(0, 5), just(0))},
      {8, pickOf(Kind::NewFile, recent, inRange(0, 5), just(0))},
      {6, pickOf(Kind::NewVersion, recent, just(0), just(0))},
      {8, pickOf(Kind::Rename, recent, inRange(0, 5), just(0))},  // a new name
      {8, pickOf(Kind::Rename, recent, recent, just(1))},          // into another folder
      {5, pickOf(Kind::Delete, recent, just(0), just(0))},
      {3, pickOf(Kind::Restore, recent, just(0), just(0))},
      {2, pickOf(Kind::ReplaceByFolder, recent, just(0), just(0))},
      {2, pickOf(Kind::RemakeFolder, recent, just(0), just(0))},
      {2, pickOf(Kind::Role, inRange(0, 3), inRange(0, 4), just(0))},
      {2, pickOf(Kind::Invite, inRange(0, 3), just(0), just(0))},
      {20, pickOf(Kind::Pass, inRange(0, 6), delivery, inRange(0, 3))},
      {3, pickOf(Kind::Lag, inRange(0, 4), inRange(0, 3), inRange(0, 4))},
      {4, pickOf(Kind::Unwritable, recent, inRange(0, 5), just(0))},
      {2, pickOf(Kind::HoldName, inRange(0, 30), inRange(0, 5), just(0))},
      {2, pickOf(Kind::Restart, just(0), just(0), just(0))},
      {3, pickOf(Kind::Kill, inRange(0, 7), inRange(0, 5), just(0))},
      {2, pickOf(Kind::Resend, just(0), just(0), just(0))},
  };
  if (hostile) {
    choices.push_back({2, pickOf(Kind::RenameIntoFile, recent, recent, just(0))});
    choices.push_back({1, pickOf(Kind::OrphanVersion, inRange(0, 4), just(0), just(0))});
    choices.push_back({2, pickOf(Kind::Stranger, recent, inRange(0, 2), just(0))});
    // Minutes a case in the sanitizer build: only in runs that ask for slow cases.
    if (envNumber("VANTORO_ORDER_SLOW", 0) != 0) choices.push_back({1, pickOf(Kind::Flood, just(0), just(0), just(0))});
  }
  // VANTORO_ORDER_LEAVE_OUT="resend,kill" draws no steps of those kinds (to
  // look past a fault found already); the names are those the table spells.
  const std::string leaveOut = "," + envText("VANTORO_ORDER_LEAVE_OUT", "") + ",";
  size_t total = 0;
  for (auto& c : choices) {
    Step named;
    named.kind = c.second(rc::Random(), 0).value().kind;
    const std::string code = stepCode(named);
    if (leaveOut.find("," + code.substr(0, code.find('(')) + ",") != std::string::npos) c.first = 0;
    total += c.first;
  }
  return rc::gen::mapcat(rc::gen::inRange<size_t>(0, total), [choices](size_t w) {
    for (const auto& c : choices) {
      if (w < c.first) return c.second;
      w -= c.first;
    }
    return choices.back().second;
  });
}

// Longest timeline a case draws (those whose subject is not there are left out).
constexpr int kMostSteps = 70;

// A smaller case: fewer steps, a pass whole and in order, a kill or lag at
// its first passage; two nodes rather than three. Steps go in chunks, halves
// first, then quarters, down to single steps: about twice as many tries as
// steps a round (every chunk a case could lose would be hundreds, and a try
// costs a whole run).
rc::Seq<Scenario> shrinkScenario(const Scenario& s) {
  std::vector<Scenario> out;
  const size_t n = s.steps.size();
  for (size_t chunk = n / 2; chunk >= 1; chunk /= 2) {
    for (size_t at = 0; at < n; at += chunk) {
      Scenario fewer{s.nodes, {}};
      for (size_t i = 0; i < n; ++i)
        if (i < at || i >= at + chunk) fewer.steps.push_back(s.steps[i]);
      out.push_back(std::move(fewer));
    }
    if (chunk == 1) break;
  }
  if (n == 1) out.push_back(Scenario{s.nodes, {}});
  for (size_t i = 0; i < n; ++i) {
    const Step& st = s.steps[i];
    std::vector<Step> simpler;
    if (st.kind == Kind::Pass && st.m != 0) simpler.push_back(with(st, st.n, 0, st.k));
    if (st.kind == Kind::Pass && st.k != 0) simpler.push_back(with(st, st.n, st.m, 0));
    if ((st.kind == Kind::Kill || st.kind == Kind::Lag || st.kind == Kind::HoldName) && st.n > 1) simpler.push_back(with(st, 1));
    for (const Step& t : simpler) {
      Scenario c = s;
      c.steps[i] = t;
      out.push_back(std::move(c));
    }
  }
  if (s.nodes > 2) out.push_back(Scenario{s.nodes - 1, s.steps});
  return rc::seq::fromContainer(std::move(out));
}

// A case: steps drawn as picks, given their paths by the history they make,
// and shrunk as that list of steps (a step keeps its subject when others go).
rc::Gen<Scenario> scenarioGen(bool hostile) {
  // Sizes fixed here: a case's size would narrow every range (RapidCheck
  // grows ranges with it), and a case is one seed, whatever its size.
  const auto picks = rc::gen::resize(kMostSteps, rc::gen::container<std::vector<Pick>>(
                                                     rc::gen::resize(rc::kNominalSize, pickGen(hostile))));
  const auto nodes = rc::gen::resize(rc::kNominalSize, rc::gen::inRange(2, 4));
  return rc::Gen<Scenario>([picks, nodes](const rc::Random& random, int size) {
    rc::Random r = random;
    const int n = nodes(r.split(), size).value();
    const Scenario s = PickResolver(n, kBoxKey).resolve(picks(r.split(), size).value());
    return rc::shrinkable::shrinkRecur(s, &shrinkScenario);
  });
}

// What a failure broke, path by path left out: "with faults: disk and rows
// part: the row of folder * has no folder on disk".
std::set<std::string> faultKinds(const std::vector<std::string>& failures) {
  std::set<std::string> out;
  for (const std::string& f : failures) {
    std::string shape, word;
    auto flush = [&] {
      const bool named = word.find('/') != std::string::npos || word.find('.') != std::string::npos ||
                         word.find('"') != std::string::npos || (word.size() <= 2 && std::isupper(static_cast<unsigned char>(word[0]))) ||
                         std::isdigit(static_cast<unsigned char>(word[0]));
      if (!word.empty()) shape += (named ? std::string("*") : word) + " ";
      word.clear();
    };
    for (char c : f) {
      if (c == ' ') flush();
      else word += c;
    }
    flush();
    out.insert(shape);
  }
  return out;
}
bool sameFault(const std::set<std::string>& kinds, const std::vector<std::string>& failures) {
  for (const std::string& k : faultKinds(failures))
    if (kinds.count(k)) return true;
  return false;
}

// ------------------------------------------------------------------ the fixture
class PullOrder : public vt::DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    oldQueue_ = std::move(appState.downloadQueue);
    appState.downloadQueue = queueNew(0, dlFreeQueued);
    appState.quitFlag = false;
    oldUmask_ = ::umask(022);
    // Every line costs a write: the lives log what matters (VANTORO_ORDER_LOG=5 for all).
    (void)setLogLevel(envNumber("VANTORO_ORDER_LOG", LL_WARN));
    // VANTORO_ORDER_LOG_FILE=path keeps the lives' log lines there, beyond the run.
    if (const std::string file = envText("VANTORO_ORDER_LOG_FILE", ""); !file.empty()) (void)setLogPath(file);
  }
  void TearDown() override {
    (void)queueFree(std::move(appState.downloadQueue));
    appState.downloadQueue = std::move(oldQueue_);
    ::umask(oldUmask_);
    DbHome::TearDown();
  }

  std::string caseDir() { return homePath("case-" + std::to_string(++cases_)); }

  // Runs the property once per seed: each seed is one case, replayed by that
  // seed alone. A failing case is shrunk (steps dropped, picks moved toward
  // what was touched last) for at most VANTORO_ORDER_SHRINK_S seconds, then
  // reported with its seed, its shortest timeline as a table's code, and the
  // RC_PARAMS that replay the shrunk case.
  void runSeeds(const std::string& name, bool hostile, const std::vector<uint64_t>& seeds) {
    const auto started = std::chrono::steady_clock::now();
    // Shrinking takes a whole run per try: all failures of one test share
    // this many seconds of it (the first failures get the most).
    const auto shrinkBudget = std::chrono::seconds(envNumber("VANTORO_ORDER_SHRINK_S", 60));
    std::chrono::steady_clock::duration shrinkSpent{};
    // VANTORO_ORDER_SHOW=1 prints every case's timeline and what its runs met.
    const bool show = envNumber("VANTORO_ORDER_SHOW", 0) != 0;
    Coverage coverage;
    std::vector<uint64_t> failedSeeds;
    auto lastLine = started;
    for (size_t n = 0; n < seeds.size(); ++n) {
      const uint64_t seed = seeds[n];
      bool failedOnce = false;
      std::chrono::steady_clock::time_point failedAt;
      int shrinkTries = 0;
      std::string shortest;  // the report of the shortest failing case so far
      std::set<std::string> kinds;  // what the first failure broke
      std::map<std::string, Verdict> seen;  // the outcome of each case run, by its code
      const auto property = [&] {
        const Scenario s = *scenarioGen(hostile);
        // Past the shrink budget every further try passes: the shortest failure so far stands.
        if (failedOnce && shrinkSpent + (std::chrono::steady_clock::now() - failedAt) > shrinkBudget) return;
        if (failedOnce) ++shrinkTries;
        clearLog();
        // RapidCheck asks for a case's outcome more than once; a run is
        // costly and its outcome the same each time.
        const std::string code = scenarioCode(s);
        if (!seen.count(code)) {
          Verdict& v = seen[code];
          try {
            v = checkScenario(s, caseDir(), failedOnce ? nullptr : &coverage, show);
          } catch (const std::exception& e) {
            v.failures.push_back(std::string("the tester itself failed: ") + e.what());
            v.report = "scenario " + code + "\n  the tester itself failed: " + e.what() + "\n";
          }
          if (show && !failedOnce) std::cout << v.report << std::endl;
        }
        const Verdict& v = seen[code];
        if (v.failures.empty()) return;
        // Shrinking keeps to the fault it began with: a smaller case that
        // fails only some other way counts as passing.
        if (failedOnce && !sameFault(kinds, v.failures)) return;
        if (!failedOnce) {
          failedOnce = true;
          failedAt = std::chrono::steady_clock::now();
          kinds = faultKinds(v.failures);
        }
        shortest = v.report;
        RC_FAIL(v.report);
      };
      rc::detail::TestMetadata meta;
      meta.id = "PullOrder/" + name;
      meta.description = name;
      rc::detail::TestParams params;
      params.seed = seed;
      params.maxSuccess = 1;
      params.maxSize = kMostSteps;
      rc::detail::TestListenerAdapter listener;
      const rc::detail::TestResult result = rc::detail::checkProperty(
          rc::detail::toProperty(property), meta, params, listener, rc::detail::configuration().reproduce);
      if (failedOnce) shrinkSpent += std::chrono::steady_clock::now() - failedAt;
      if (result.template is<rc::detail::FailureResult>()) {
        const auto* failure = &result.template get<rc::detail::FailureResult>();
        failedSeeds.push_back(seed);
        std::unordered_map<std::string, rc::detail::Reproduce> replay{{meta.id, failure->reproduce}};
        ADD_FAILURE() << name << " seed " << seed << " fails (" << shrinkTries << " shrinks tried); again with "
                      << "VANTORO_ORDER_SEED=" << seed << " VANTORO_ORDER_CASES=1, the shrunk case alone with "
                      << "RC_PARAMS=\"reproduce=" << rc::detail::reproduceMapToString(replay) << "\"\n"
                      << shortest;
      } else if (!result.template is<rc::detail::SuccessResult>()) {
        ADD_FAILURE() << name << " seed " << seed << ": the property did not run";
      }
      const auto now = std::chrono::steady_clock::now();
      if ((n + 1) % 100 == 0 || now - lastLine > std::chrono::seconds(60) || n + 1 == seeds.size()) {
        lastLine = now;
        std::cout << "[pull order] " << name << " " << n + 1 << "/" << seeds.size() << " cases, "
                  << std::chrono::duration_cast<std::chrono::seconds>(now - started).count() << " s, "
                  << failedSeeds.size() << " failed" << std::endl;
      }
    }
    std::cout << "[pull order] " << name << ": " << coverage.text() << std::endl;
    if (!failedSeeds.empty()) {
      std::cout << "[pull order] " << name << " failed seeds:";
      for (uint64_t s : failedSeeds) std::cout << " " << s;
      std::cout << std::endl;
    }
  }

  // The seeds of a test: its own fixed ones, or VANTORO_ORDER_CASES from
  // VANTORO_ORDER_SEED on, or the one seed RC_PARAMS names.
  static std::vector<uint64_t> seeds(uint64_t first, int64_t count) {
    const std::string params = envText("RC_PARAMS", "");
    if (params.find("seed=") != std::string::npos) return {rc::detail::configuration().testParams.seed};
    first = static_cast<uint64_t>(envNumber("VANTORO_ORDER_SEED", static_cast<int64_t>(first)));
    count = envNumber("VANTORO_ORDER_CASES", count);
    std::vector<uint64_t> out;
    for (int64_t i = 0; i < count; ++i) out.push_back(first + static_cast<uint64_t>(i));
    return out;
  }

  int cases_ = 0;

 private:
  std::unique_ptr<WorkQueue> oldQueue_;
  mode_t oldUmask_ = 022;
};

}  // namespace

namespace {

// Seeds CI runs on every build: as many as fit in about a minute of processor time in the sanitizer build.
constexpr int64_t kHonestCases = 12;
constexpr int64_t kHostileCases = 5;

TEST_F(PullOrder, HonestHistoriesEndWithTheBoxTheyMean) { runSeeds("honest", false, seeds(1, kHonestCases)); }

TEST_F(PullOrder, HostileRecordsLeaveTheRestOfTheBoxSyncing) {
  runSeeds("hostile", true, seeds(100001, kHostileCases));
}

TEST_F(PullOrder, KnownScenarios) {
  const int64_t only = envNumber("VANTORO_ORDER_KNOWN", -1);
  for (size_t i = 0; i < knownScenarios().size(); ++i) {
    if (only >= 0 && static_cast<size_t>(only) != i) continue;
    const Known& k = knownScenarios()[i];
    if (k.slow && envNumber("VANTORO_ORDER_SLOW", 0) == 0) {
      std::cout << "[pull order] " << k.name << ": left out (VANTORO_ORDER_SLOW=1 runs it)" << std::endl;
      continue;
    }
    SCOPED_TRACE(k.name);
    clearLog();
    const auto started = std::chrono::steady_clock::now();
    const bool show = envNumber("VANTORO_ORDER_SHOW", 0) != 0;
    const Verdict v = checkScenario(k.scenario, caseDir(), nullptr, show);
    if (show) std::cout << v.report << std::endl;
    std::cout << "[pull order] " << k.name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms" << std::endl;
    EXPECT_TRUE(v.failures.empty()) << v.report;
  }
}

}  // namespace
