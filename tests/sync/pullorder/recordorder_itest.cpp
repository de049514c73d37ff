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

}  // namespace

namespace {

// Cases spelt out: what the pull gets right, and what the random runs found,
// kept as they were printed when shrunk.
struct Known {
  const char* name;
  Scenario scenario;
  bool slow = false;  // minutes in the sanitizer build: run with VANTORO_ORDER_SLOW=1
};

const std::vector<Known>& knownScenarios() {
  static const std::vector<Known> known = {
      // What the pull gets right, kept as cases a change must not break.
      {"a rename and a version",
       {2, {newFolder("P"), newFile("P/x.txt"), pass(2), renameTo("P/x.txt", "P/y.txt"), newVersion("P/y.txt"), pass(2)}}},
      {"two renames held behind a read-only folder, in order once it heals",
       {2,
        {newFolder("P"), newFile("P/x.txt"), pass(2), unwritable("P", 3), renameTo("P/x.txt", "P/y.txt"), pass(3),
         renameTo("P/y.txt", "P/a.txt"), pass(3)}}},
      {"a member invited and given another role",
       {2, {invite("ann@vantoro.test"), role("ann@vantoro.test", 2), pass(2)}}},
      {"a deletion and a restore",
       {2, {newFile("x.txt"), pass(2), del("x.txt"), pass(2), restore("x.txt"), pass(2)}}},
      {"killed after a pulled folder is made",
       {2, {newFolder("P"), newFile("P/x.txt"), kill("pull.folderMade", 1), pass(2)}}},
      {"killed after a pulled deletion removed the file",
       {2, {newFile("x.txt"), pass(2), del("x.txt"), kill("event.removed", 1), pass(2)}}},
      {"killed after a pulled rename moved the file",
       {2, {newFile("x.txt"), pass(2), renameTo("x.txt", "y.txt"), kill("event.moved", 1), pass(2)}}},
      {"killed after a waiting rename was replayed",
       {2,
        {newFile("a.txt"), pass(2), newFolder("F"), renameTo("a.txt", "F/a.txt"), lag("files", 2, 1), pass(2),
         kill("rename.replayed", 1), pass(2)}}},
      {"killed between two replies",
       {3, {newFolder("P"), newFile("P/x.txt"), newVersion("P/x.txt"), kill("records", 2), pass(2)}}},
      // Faults found, as they were shrunk.
      {"a child's change applied ahead of its held folder change",
       {2,
        {newFolder("P"), newFolder("P/D"), newFile("P/D/x.txt"), pass(2), unwritable("P", 4), renameTo("P/D", "P/E"),
         pass(3), renameTo("P/E/x.txt", "P/E/y.txt"), pass(3)}}},
      {"a rename into a regular file",
       {2, {newFile("x.txt"), newFile("y.txt"), pass(2), renameIntoFile("y.txt", "x.txt/y.txt"), pass(2)}}},
      {"a held record pushed out by another member's flood",
       {2,
        {newFolder("P"), newFile("P/x.txt"), pass(2), unwritable("P", 4), renameTo("P/x.txt", "P/y.txt"), pass(3), flood(),
         pass(0, 0, 1)}},
       true},
      {"a reply sent twice", {2, {newFile("x.txt"), pass(2), resend(), pass(2)}}},
      {"a folder deleted and made again, the new one first", {2, {newFolder("P"), remakeFolder("P"), pass(0, 1)}}},
      {"a file replaced by a folder of its name, in order, its deletion held by a read-only folder",
       {2,
        {newFolder("P"), newFile("P/doc.txt"), pass(1, 0, 2), unwritable("P", 4), replaceByFolder("P/doc.txt"),
         pass(5)}}},
      {"a file replaced by a folder of its name, the folder first",
       {2, {newFile("a.txt"), replaceByFolder("a.txt"), newFile("a.txt/doc.txt"), pass(3, 565)}}},
      {"a folder made in a folder renamed after it, the rename first",
       {2, {newFolder("E"), newFolder("E/D"), renameTo("E", "G"), lag("files", 1, 2), pass(2)}}},
      {"a rename waiting for its folder, then the file deleted",
       {2,
        {newFile("a.txt"), pass(2), newFolder("F"), renameTo("a.txt", "F/a.txt"), del("F/a.txt"), lag("files", 2, 2),
         pass(2)}}},
      {"two renames of one folder, the later first", {2, {newFolder("F"), renameTo("F", "P"), renameTo("P", "E"), pass(3, 53)}}},
      {"a file moved there and back, the way back first",
       {2,
        {newFile("x.txt"), newFolder("D"), pass(4), renameTo("x.txt", "D/x.txt"), renameTo("D/x.txt", "x.txt"),
         pass(3, 849)}}},
      {"a rename onto a name whose holder is renamed away after it, the later first",
       {2,
        {newFile("a.txt"), pass(2), newFolder("F"), newFile("F/a.txt"), renameTo("F/a.txt", "F/doc.txt"),
         renameTo("a.txt", "F/a.txt"), pass(2, 238)}}},
      {"a rename into a folder renamed after it, the folder's rename first",
       {2,
        {lag("users", 1, 3), newFolder("E"), pass(0), newFolder("D"), renameTo("D", "E/D"), invite("bob@vantoro.test"),
         renameTo("E", "G", "bob@vantoro.test"), pass(1, 281)}}},
      {"a folder made under a folder's new name before the rename",
       {2, {newFolder("F"), renameTo("F", "E"), newFolder("E/F"), pass(1, 36)}}},
      {"a folder renamed and a new one made under its old name, the new one first",
       {2, {newFolder("D"), renameTo("D", "E"), newFolder("D"), pass(0, 601)}}},
      {"a folder renamed into another that is deleted, the deletion first",
       {2,
        {newFolder("D"), newFolder("E"), pass(1), invite("bob@vantoro.test"), renameTo("D", "E/D", "bob@vantoro.test"),
         del("E"), pass(1, 539)}}},
      {"chained renames waiting for their folders",
       {2,
        {newFile("a.txt"), pass(2), newFolder("F"), renameTo("a.txt", "F/a.txt"), newFolder("G"),
         renameTo("F/a.txt", "G/a.txt"), lag("files", 2, 2), pass(2)}}},
      {"a file replaced by a folder, renamed out with its folder made again, then deleted",
       {2, {newFolder("G"), kill("pull.folderMade", 2), pass(1, 331, 2), newFile("G/y.txt"), newFolder("G/E/D"), newVersion("G/y.txt"), replaceByFolder("G/y.txt"), holdName("F/E/D", 1), unwritable("G/E", 3), newVersion("G/x.txt"), unwritable("G/E/D", 0), renameTo("G", "F"), remakeFolder("F/y.txt"), pass(1, 341, 0), renameTo("F/y.txt", "y.txt"), del("y.txt")}}},
      {"a folder deleted and made again, the old one's record last",
       {3, {newFolder("D"), lag("files", 1, 1), remakeFolder("D"), pass(4, 0, 0)}}},
      {"a rename below a regular file, then a folder made in the renamed folder",
       {2, {invite("bob@vantoro.test"), newFile("a.txt"), newFolder("E"), renameIntoFile("E", "a.txt/E"), newFolder("E/E", "bob@vantoro.test")}}},
      {"a folder made in a folder read-only past the hold bound", {2, {newFolder("D"), pass(4, 0, 2), newFolder("D/F"), unwritable("D", 0), pass(2, 386, 1)}}},
      {"a folder renamed out of itself read-only past the hold bound", {3, {newFolder("P"), newFolder("D"), renameTo("P", "G"), newFolder("G/P"), renameTo("D/y.txt", "D/G"), pass(3, 660, 0), invite("bob@vantoro.test"), unwritable("G/P", 0), renameTo("G/P", "D/P"), pass(1, 723, 0)}}},
      {"a folder renamed and deleted, the deletion first", {2, {newFolder("D"), pass(4, 0, 0), renameTo("D", "E"), del("E"), pass(2, 341, 0)}}},
      {"a file renamed and deleted, the rename late", {3, {lag("events", 3, 1), newFile("doc.txt"), renameTo("doc.txt", "b.txt"), del("b.txt"), pass(1, 242, 2)}}},
      {"a folder made in a folder whose held rename was superseded, the folder first read-only", {2, {newFolder("F"), pass(4, 0, 0), unwritable("F", 1), newFolder("F/D"), renameTo("F/D", "D"), newFolder("D/P"), renameTo("D", "F/D"), pass(1, 0, 0)}}},
      {"a file moved into its folder between two renames of the folder, deleted and restored there", {3, {newFile("a.txt"), newFolder("D"), pass(1, 347, 2), pass(4, 126, 1), renameTo("D", "E"), renameTo("a.txt", "E/a.txt"), renameTo("E", "G"), pass(2, 0, 2), del("G/a.txt"), pass(1, 0, 1), restore("G/a.txt"), newFolder("G/P")}}},
      {"a folder deleted while a file of the user's holds it, the file then taken away", {2, {newFolder("D"), renameTo("D", "E"), pass(0, 0, 0), holdName("E/y.txt", 1), del("E"), pass(3, 0, 0)}}},
      {"a file made in a renamed folder's new folder, read-only past the hold bound",
       {2, {invite("ann@vantoro.test"), newFolder("F", "ann@vantoro.test"), renameTo("F", "G"), pass(4, 0, 0), newFolder("G/P", "ann@vantoro.test"), unwritable("G", 0), newFile("G/P/b.txt"), pass(3, 0, 0)}}},
      {"a file made in a folder made in a folder read-only past the hold bound",
       {2, {newFolder("G"), pass(4, 0, 0), newFolder("G/P"), unwritable("G", 0), newFile("G/P/b.txt"), pass(3, 0, 0)}}},
      {"a folder renamed twice and deleted, its first rename coming after the deletion", {2, {newFolder("P"), newFolder("P/G"), newFile("P/x.txt"), renameTo("P/G", "P/P"), renameTo("P/P", "P/E"), lag("users", 1, 1), del("P"), newFile("y.txt"), pass(1, 144, 0)}}},
      {"a file moved into a folder read-only past the hold bound",
       {2, {newFile("y.txt"), newFolder("E"), pass(3, 0, 0), unwritable("E", 0), renameTo("y.txt", "E/y.txt"), pass(1, 0, 0)}}},
      {"a pass killed while it places the first of two files, the second in a folder renamed before", {2, {newFolder("E"), renameTo("E", "P"), newFolder("P/F"), renameTo("P", "D"), newFile("D/b.txt"), newFile("D/F/doc.txt"), kill("placement.recorded", 1)}}},
      {"a folder made again in place of one read-only past the hold bound, then renamed below a folder that replaced a file",
       {2, {newFolder("E"), newFile("a.txt"), replaceByFolder("a.txt"), newFolder("E/F"), pass(3, 0, 0), unwritable("E", 0), remakeFolder("E"), renameTo("E", "a.txt/E"), pass(1, 0, 0)}}},
      {"a file moved out of its folder and the folder deleted, the deletion first",
       {3, {newFile("y.txt"), newFolder("P"), renameTo("y.txt", "P/y.txt"), renameTo("P", "D"), pass(3, 0, 0), renameTo("D/y.txt", "y.txt"), remakeFolder("D"), pass(3, 269, 0)}}},
      {"a folder renamed away twice, its renames held, then a folder of its first new name made with a file in it", {2, {newFolder("P"), newFolder("P/G"), renameTo("P/G", "P/P"), renameTo("P/P", "P/E"), newFolder("P/P"), newFile("P/P/x.txt"), lag("users", 1, 1), del("P"), pass(1, 0, 0)}}},
      {"a folder renamed away late, a new folder of its old name made with a file in it and all deleted", {2, {newFolder("P"), newFolder("P/G"), renameTo("P/G", "P/P"), renameTo("P/P", "P/E"), lag("events", 1, 1), newFolder("P/P"), newFile("P/P/x.txt"), del("P"), pass(1, 144, 0)}}},
      {"a folder renamed away late after its deletion, a new folder of its old name made with a file in it and deleted", {2, {newFolder("P"), newFolder("P/G"), renameTo("P/G", "P/P"), renameTo("P/P", "P/E"), lag("events", 1, 1), del("P/E"), newFolder("P/P"), newFile("P/P/x.txt"), del("P"), pass(1, 0, 0)}}},
      {"a deleted folder below the path a folder is renamed back from, that folder's rename there put into the history only", {3, {newFolder("E"), invite("cid@vantoro.test"), newFile("a.txt"), renameTo("E", "D"), newFolder("E"), newFolder("E/E"), del("E", "cid@vantoro.test"), renameTo("a.txt", "D/a.txt", "cid@vantoro.test"), renameTo("D", "E"), renameTo("E", "D"), pass(3, 562, 0)}}},
      {"a file made in a folder whose rename there went into the history only, the file first, then the folder renamed on", {3, {newFolder("D"), renameTo("D", "G"), newFile("y.txt"), replaceByFolder("y.txt"), renameTo("y.txt", "G/y.txt"), newFile("G/y.txt/a.txt"), renameTo("G/y.txt", "G/D"), pass(1, 530, 0)}}},
      {"a file renamed away twice and a new file made under its old name, the new one first", {3, {newFolder("D"), renameTo("D", "G"), newFile("y.txt"), renameTo("y.txt", "G/y.txt"), renameTo("G/y.txt", "G/D"), renameTo("G/D", "D"), newFile("y.txt"), pass(1, 530, 0)}}},
      {"a folder made again while read-only past the hold bound, its file restored there and renamed, the old file kept", {2, {newFolder("F"), renameTo("F", "D"), newFile("D/y.txt"), renameTo("D/y.txt", "D/doc.txt"), pass(2, 0, 0), unwritable("D", 2), remakeFolder("D"), pass(3, 0, 1), unwritable("D", 0), restore("D/doc.txt"), renameTo("D/doc.txt", "D/y.txt")}}},
      {"a file replaced by a folder that is renamed and given a file and a folder, the folder record held behind the old name, its first rename superseded", {3, {newFolder("D"), renameTo("D", "G"), newFolder("G/G"), newFile("y.txt"), replaceByFolder("y.txt"), renameTo("y.txt", "G/y.txt"), newFolder("G/y.txt/F"), newFile("G/y.txt/a.txt"), renameTo("G/y.txt", "G/D"), renameTo("G/D", "D"), lag("users", 2, 1), pass(1, 530, 0)}}},
      {"a folder held for the rename of its folder, the pass after the time to tell killed and the next one making it", {3, {newFolder("F"), newFile("a.txt"), newFolder("F/F"), pass(1, 34, 2), invite("bob@vantoro.test"), newFile("F/F/doc.txt"), pass(1, 0, 1), renameTo("F/F/doc.txt", "F/F/b.txt", "bob@vantoro.test"), renameTo("F/F", "F/P", "bob@vantoro.test"), kill("event.removed", 4), kill("records", 5), restart(), newVersion("F/P/b.txt"), kill("placement.renamed", 2), renameTo("F/P", "F/E"), newFolder("F/E/E"), pass(1, 616, 0), kill("event.moved", 1)}}},
      {"a file made in a folder given up below a folder read-only past the hold bound", {2, {newFolder("D"), pass(4, 0, 0), unwritable("D", 0), newFolder("D/E"), newFile("D/E/x.txt"), pass(4, 0, 0)}}},
      {"a restored file renamed into folders given up below a folder made again and read-only past the hold bound", {3, {newFolder("F"), renameTo("F", "D"), newFile("D/y.txt"), renameTo("D/y.txt", "D/doc.txt"), remakeFolder("D"), pass(3, 0, 0), unwritable("D", 0), restore("D/doc.txt"), renameTo("D/doc.txt", "D/y.txt"), newFolder("D/E"), pass(4, 0, 0), newFolder("D/E/F"), pass(4, 0, 0), renameTo("D/y.txt", "D/E/F/y.txt"), pass(4, 0, 2)}}},
      {"a folder read-only for passes so far apart that they span the hold bound, a folder made in it given up", {2, {newFolder("G"), newFolder("E"), newFile("E/y.txt"), replaceByFolder("E/y.txt"), newFolder("F"), renameTo("F", "E/y.txt/F"), renameTo("E/y.txt", "E/E"), pass(5, 42, 1), newFile("E/x.txt"), pass(1, 321, 0), renameTo("E/x.txt", "G/x.txt"), renameTo("E", "G/E"), renameTo("G/E/E/F", "G/E/E/P"), holdName("G/E/E/G", 1), renameTo("G/a.txt", "G/E/E/P/P/a.txt"), renameTo("G/E/E/P", "G/E/E/G"), newFolder("G/E/E/G/E"), newFile("G/E/E/G/E/b.txt"), pass(1, 940, 2), restart(), newFolder("G/E/E/G/D"), unwritable("G/E/E/G", 4), lag("files", 1, 2), renameTo("G/E/E/G/E/b.txt", "G/E/E/G/E/y.txt"), pass(2, 667, 0), pass(5, 498, 2)}}},
      {"a restored file kept apart under its old name, renamed and deleted while the old one's deletion is given up", {3, {newFolder("F"), renameTo("F", "D"), newFile("D/y.txt"), renameTo("D/y.txt", "D/doc.txt"), pass(2, 531, 2), unwritable("D", 2), remakeFolder("D"), pass(3, 703, 1), unwritable("D", 0), restore("D/doc.txt"), del("b.txt"), renameTo("D/doc.txt", "D/y.txt"), newFolder("D/E"), pass(4, 179, 0), newFolder("D/E/F"), kill("pull.folderMade", 4), pass(4, 0, 2), renameTo("D/y.txt", "D/E/F/y.txt"), pass(4, 0, 2), remakeFolder("D/E")}}},
      {"a folder moved into another, that one moved and made again, the moves late", {3, {newFolder("F"), newFolder("E"), renameTo("F", "E/F"), newFolder("P"), newFolder("E/F/D"), renameTo("E", "P/E"), remakeFolder("P/E"), lag("events", 3, 1), pass(4, 0, 0)}}},
      {"a folder renamed and another member's folder made under its old name, that one first, a kill", {2, {pass(2, 0, 0), newFile("y.txt"), newFolder("G"), renameTo("G", "D"), invite("bob@vantoro.test"), newFile("D/y.txt"), newFolder("D/E"), newFolder("G", "bob@vantoro.test"), kill("records", 3), newVersion("y.txt"), pass(0, 624, 2)}}},
      {"a restored file renamed twice while its author comes late", {2, {newFile("a.txt"), del("a.txt"), restore("a.txt"), newFolder("E"), renameTo("a.txt", "b.txt"), renameTo("b.txt", "x.txt"), lag("users", 1, 1), pass(3, 0, 0)}}},
      {"a folder made again where a folder was deleted, moved out twice by another member before its folder is deleted, its files late", {3, {newFolder("F"), renameTo("F", "E"), newFolder("D"), invite("bob@vantoro.test"), renameTo("E", "D/E", "bob@vantoro.test"), newFile("y.txt"), remakeFolder("D/E"), newFile("x.txt", "bob@vantoro.test"), replaceByFolder("x.txt"), renameTo("D/E", "x.txt/E", "bob@vantoro.test"), renameTo("D", "P"), lag("files", 1, 1), del("P"), renameTo("x.txt/E", "E", "bob@vantoro.test"), pass(3, 0, 0), newFolder("E/G", "bob@vantoro.test")}}},
      {"a folder moved into another, that one made again, moved and made again where it went, its events late", {3, {newFolder("F"), newFolder("E"), renameTo("F", "E/F"), newFolder("P"), newFolder("E/F/D"), newFile("P/b.txt"), pass(4, 0, 0), remakeFolder("E/F"), renameTo("E", "P/E"), remakeFolder("P/E"), lag("events", 3, 1), newFile("a.txt"), pass(4, 195, 0)}}},
      {"a folder made in a folder that is renamed twice while a new folder takes its old name, its files late", {3, {invite("ann@vantoro.test"), newFolder("F"), newFile("F/y.txt"), restore("F/y.txt"), invite("cid@vantoro.test"), renameTo("F/b.txt", "F/doc.txt", "cid@vantoro.test"), del("F/y.txt", "cid@vantoro.test"), restore("F/y.txt", "ann@vantoro.test"), newFolder("G", "cid@vantoro.test"), holdName("F", 3), lag("files", 1, 4), replaceByFolder("F/y.txt"), newFile("G/y.txt"), renameTo("F", "E", "ann@vantoro.test"), renameTo("E", "G/E", "ann@vantoro.test"), newFolder("F", "cid@vantoro.test"), pass(2, 869, 2), unwritable("G", 2), renameTo("G/E", "G/P", "cid@vantoro.test"), remakeFolder("G/P/y.txt", "ann@vantoro.test")}}},
      {"a folder renamed out of a folder whose deletion came first, its rename late, while the folder is made again", {2, {newFolder("F"), unwritable("F", 0), newFile("a.txt"), pass(2, 80, 0), pass(2, 638, 1), newVersion("a.txt"), pass(5, 34, 2), pass(3, 235, 1), invite("ann@vantoro.test"), pass(1, 430, 1), unwritable("F/P", 4), del("F/P"), pass(1, 529, 2), resend(), renameTo("a.txt", "F/a.txt", "ann@vantoro.test"), renameTo("F/a.txt", "F/x.txt"), newFolder("F/E"), lag("versions", 1, 1), replaceByFolder("F/x.txt"), lag("files", 1, 1), renameTo("F/x.txt", "x.txt", "ann@vantoro.test"), restore("F/x.txt"), pass(3, 750, 0), remakeFolder("F"), newFolder("F/G", "ann@vantoro.test"), renameTo("F/G", "F/E"), pass(3, 53, 2), kill("placement.renamed", 3)}}},
      {"a file whose rename out and deletion were given up in a read-only folder, that folder then deleted by another member", {2, {invite("bob@vantoro.test"), kill("placement.recorded", 1), newFolder("F"), newVersion("y.txt"), pass(4, 809, 1), newFolder("E"), newFolder("P"), restore("doc.txt"), newFile("F/y.txt"), pass(4, 0, 1), renameTo("P", "E/P"), unwritable("F", 0), newVersion("E/P/doc.txt"), renameTo("F/y.txt", "E/P/y.txt"), del("E"), pass(3, 4, 2), del("F", "bob@vantoro.test")}}},
      {"a file moved into a folder whose move is given up here, then replaced by a folder that moves away, the file given back", {3, {newFolder("F"), newFile("doc.txt"), newFile("F/b.txt"), del("doc.txt"), newFolder("D"), pass(4, 776, 0), renameTo("F/b.txt", "D/b.txt"), pass(2, 0, 2), pass(2, 909, 2), unwritable("D", 0), renameTo("D", "F/D"), pass(1, 0, 0), replaceByFolder("F/D/b.txt"), restart(), renameTo("F/D/b.txt", "b.txt"), newFile("F/x.txt"), pass(1, 722, 1), restore("F/D/b.txt")}}},
      {"a member's taking the box in waits long for the member, who comes late", {3, {pass(3, 617, 1), newFile("b.txt"), lag("files", 1, 1), invite("bob@vantoro.test"), newFile("y.txt"), lag("users", 3, 4), renameTo("y.txt", "doc.txt"), newFile("y.txt", "bob@vantoro.test"), pass(5, 586, 2)}}},
      {"a file renamed that has the name of a deleted folder, a folder deleted in that one keeping its path in the trash", {2, {newFile("doc.txt"), newVersion("doc.txt"), lag("versions", 1, 1), pass(1, 745, 2), renameTo("doc.txt", "x.txt"), renameTo("D", "G"), pass(2, 132, 2), newFolder("P"), replaceByFolder("x.txt"), pass(1, 352, 1), renameTo("P", "x.txt/P"), newFolder("F"), del("x.txt"), newFile("x.txt"), pass(3, 90, 1), pass(3, 130, 1), pass(3, 698, 2), restart(), resend(), remakeFolder("P"), resend(), restart(), renameTo("P", "G"), newFolder("G/P"), renameTo("x.txt", "doc.txt")}}},
      {"two role changes of one member, the later one first", {2, {invite("bob@vantoro.test"), pass(5, 0, 0), role("bob@vantoro.test", 3), role("bob@vantoro.test", 2), pass(5, 578, 0)}}},
      {"a folder renamed twice, its first rename superseded before its record came, a new folder made under its old name", {2, {newFolder("G"), renameTo("G", "P"), newFile("P/x.txt"), newFile("y.txt"), newFolder("G"), renameTo("P", "G/P"), pass(5, 32, 0)}}},
      {"a folder moved into another that is renamed, then moved on and the other renamed back to its old name, the files late", {3, {newFolder("P"), newFolder("P/P"), pass(2, 420, 1), newFolder("G"), renameTo("P", "G/P"), renameTo("G", "F"), lag("files", 1, 3), renameTo("F/P", "F/D"), lag("files", 3, 2), renameTo("F", "P"), renameTo("P/D/G/y.txt", "P/D/G/b.txt"), pass(2, 183, 1)}}},
      {"a folder made again and renamed back, that rename superseded before the folder's record came, a file made in it", {3, {invite("bob@vantoro.test"), newFile("x.txt"), renameTo("x.txt", "y.txt", "bob@vantoro.test"), newFolder("D"), newFolder("D/G"), newFolder("D/F"), newFile("b.txt"), renameTo("D/F", "D/G/F"), pass(2, 0, 2), replaceByFolder("b.txt"), remakeFolder("D/G/F"), renameTo("D/G/F", "D/F"), newFile("D/F/doc.txt"), renameTo("D/F", "b.txt/F", "bob@vantoro.test"), renameTo("b.txt/F", "D/G/F"), pass(3, 115, 0)}}},
      {"a folder renamed back where a file is made in it, that rename coming after the folder's later renames were made", {3, {invite("bob@vantoro.test"), newFolder("D"), newFolder("D/G"), newFolder("D/F"), newFile("b.txt"), renameTo("D/F", "D/G/F"), pass(2, 850, 2), replaceByFolder("b.txt"), renameTo("D/G/F", "D/F"), newFile("D/F/doc.txt"), renameTo("D/F", "b.txt/F", "bob@vantoro.test"), renameTo("b.txt/F", "D/G/F"), pass(3, 115, 0)}}},
      {"a folder moved on from its first name before its first rename came, a folder made in it by that name coming late",
       {2, {invite("bob@vantoro.test"), newFile("doc.txt"), renameTo("doc.txt", "b.txt"), newFolder("F", "bob@vantoro.test"), replaceByFolder("b.txt"), newFile("x.txt"), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "F/x.txt"), newVersion("F/x.txt", "bob@vantoro.test"), replaceByFolder("F/x.txt", "bob@vantoro.test"), pass(5, 261, 2), role("bob@vantoro.test", 2), newFolder("b.txt/F", "bob@vantoro.test"), renameTo("b.txt", "F/b.txt", "bob@vantoro.test"), renameTo("F/b.txt", "F/x.txt/b.txt"), holdName("doc.txt", 3), pass(4, 896, 2)}}},
      {"a folder made again and renamed, made where its late rename takes it while the old one's deletion waits, a folder made in it by its old path",
       {2, {invite("cid@vantoro.test"), newFolder("D"), newFolder("D/E"), invite("bob@vantoro.test"), remakeFolder("D/E", "cid@vantoro.test"), newFolder("D/E/G"), newFolder("D/E/G/G"), renameTo("D/E", "E"), holdName("D/E", 4), newFile("E/G/G/a.txt"), lag("files", 2, 3), pass(2, 0, 2)}}},
      {"a folder made in a renamed folder read-only past the hold bound, its record and a file made in it late",
       {2, {newFolder("D"), newFolder("D/E"), pass(1, 0, 0), newFolder("D/E/G"), renameTo("D/E", "E"), newFile("E/G/a.txt"), lag("files", 1, 3), lag("files", 2, 3), pass(1, 0, 0), unwritable("E", 0), pass(5, 0, 2), pass(5, 0, 2)}}},
      {"a file moved into a folder that is renamed and made again, the deletion before the rename and the file's deletion last",
       {2, {newFolder("D"), newFile("y.txt"), renameTo("y.txt", "D/y.txt"), newVersion("D/y.txt"), renameTo("D", "E"), newFolder("P"), remakeFolder("E"), pass(4, 219, 0)}}},
      {"a folder made again, renamed and deleted while its rename waits, a folder renamed to its old name holding a file deleted before",
       {3, {newFile("y.txt"), invite("cid@vantoro.test"), replaceByFolder("y.txt"), newFolder("E"), renameTo("E", "P", "cid@vantoro.test"), del("y.txt"), remakeFolder("P"), renameTo("P", "D", "cid@vantoro.test"), newFolder("F", "cid@vantoro.test"), newFile("F/x.txt", "cid@vantoro.test"), replaceByFolder("F/x.txt"), renameTo("F", "P"), del("D"), lag("files", 2, 1), pass(3, 0, 0)}}},
      {"a folder made again while the old one's deletion lags past the hold bound", {2, {newFolder("E"), lag("events", 1, 4), remakeFolder("E"), pass(5, 0, 2), pass(5, 0, 0)}}},
      {"a folder made again and renamed while the old one's deletion lags past the hold bound, the rename with the deletion", {2, {newFolder("E"), lag("events", 1, 4), remakeFolder("E"), renameTo("E", "G"), pass(5, 0, 2), pass(5, 0, 0)}}},
      {"a folder made again while the old one's deletion lags past the hold bound, a restart before the deletion comes", {2, {newFolder("E"), lag("events", 1, 4), remakeFolder("E"), pass(5, 0, 2), restart(), pass(5, 0, 0)}}},
      {"a folder made again with a file in it while the old one's deletion lags past the hold bound", {2, {newFolder("E"), lag("events", 1, 4), remakeFolder("E"), newFile("E/x.txt"), pass(5, 0, 2), pass(5, 0, 0)}}},
      {"a folder made again with a folder and a file in it while the old one's deletion lags past the hold bound", {2, {newFolder("E"), lag("events", 1, 4), remakeFolder("E"), newFolder("E/F"), newFile("E/F/x.txt"), pass(5, 0, 2), pass(5, 0, 0)}}},
      {"a folder moved into a folder that replaced a file, the deletion of that folder coming here before the move", {3, {invite("ann@vantoro.test"), pass(5, 722, 2), newFolder("D"), remakeFolder("D", "ann@vantoro.test"), unwritable("D", 1), newFile("D/a.txt"), newVersion("D/a.txt", "ann@vantoro.test"), renameTo("F", "D/D/G/F", "ann@vantoro.test"), holdName("D/D/G/F", 4), replaceByFolder("D/a.txt"), unwritable("D/D", 0), newFolder("G"), pass(5, 914, 1), pass(2, 832, 1), kill("placement.recorded", 5), resend(), newFolder("P", "ann@vantoro.test"), renameTo("P", "D/a.txt/P"), del("D", "ann@vantoro.test"), pass(4, 551, 2)}}},
      {"folders whose deletions were given up in a read-only folder, the folders above them then deleted by the member", {2, {pass(5, 0, 2), newFolder("G"), kill("event.moved", 2), pass(1, 485, 0), newFolder("E"), newFile("E/y.txt"), replaceByFolder("E/y.txt"), newFolder("F"), unwritable("F", 0), holdName("G/E/E/G", 5), renameTo("F", "E/y.txt/F"), renameTo("E/y.txt", "E/E"), pass(5, 42, 1), newFile("E/x.txt"), pass(1, 321, 0), renameTo("E/x.txt", "G/x.txt"), renameTo("E", "G/E"), resend(), renameTo("G/x.txt", "G/a.txt"), newFolder("G/E/E/F/P"), pass(5, 810, 2), renameTo("G/E/E/F", "G/E/E/P"), holdName("G/E/E/G", 1), renameTo("G/a.txt", "G/E/E/P/P/a.txt"), renameTo("G/E/E/P", "G/E/E/G"), newFolder("G/E/E/G/E"), newFile("G/E/E/G/E/b.txt"), pass(1, 940, 2), restart(), newFolder("G/E/E/G/D"), unwritable("G/E/E/G", 4), lag("files", 1, 2), renameTo("G/E/E/G/E/b.txt", "G/E/E/G/E/y.txt"), invite("bob@vantoro.test"), renameTo("G/E/E/G/E", "G/E/E/G/D/E"), renameTo("G/E/E/G/D/E/y.txt", "G/E/E/G/D/y.txt", "bob@vantoro.test"), remakeFolder("G/E/E/G"), pass(2, 667, 0), pass(5, 498, 2), del("G/E")}}},
      {"a folder moved out of a folder deleted after it, the deletion first here, the pass killed as the folder is made again", {2, {newFolder("F"), newFolder("F/E"), pass(1, 0, 0), renameTo("F/E", "E"), del("F"), kill("event.remade", 1), pass(1, 148, 0)}}},
      {"a folder given up in a read-only folder, then moved out of it by another member, a file then put into it", {2, {invite("bob@vantoro.test"), newFolder("P"), pass(3, 0, 0), unwritable("P", 0), newFolder("P/E", "bob@vantoro.test"), renameTo("P/E", "E"), pass(1, 0, 0), newFile("E/x.txt")}}},
      {"a folder renamed out of a read-only folder, then deleted and made again by that name while both wait, a folder made in the new one",
       {2, {newFolder("G"), newFolder("G/F"), renameTo("G", "E"), invite("bob@vantoro.test"), renameTo("E/F", "E/G", "bob@vantoro.test"), pass(4, 0, 0), renameTo("E/G", "G", "bob@vantoro.test"), unwritable("E", 0), remakeFolder("G"), newFolder("G/F", "bob@vantoro.test")}}},
      {"a folder moved into another and renamed there, then deleted, its record and the first move late and the deletion ahead of the rename", {2, {lag("files", 1, 4), newFolder("D"), newFolder("P"), restart(), resend(), unwritable("G", 1), newVersion("y.txt"), renameTo("P", "D/P"), renameTo("D/P", "D/E"), del("D/E"), newVersion("G/y.txt"), pass(1, 53, 0), newFile("P/b.txt"), pass(4, 184, 0)}}},
      {"a stranger's rename of a folder made after the wait for its actor, the folder above then renamed by a member", {2, {restart(), lag("events", 1, 3), invite("cid@vantoro.test"), pass(4, 746, 0), holdName("E/stranger-D", 5), newFolder("E"), newFolder("E/D", "cid@vantoro.test"), pass(0, 91, 0), del("E/D/F"), stranger("E/D", 1), kill("rename.replayed", 4), pass(0, 154, 1), pass(0, 784, 0), pass(1, 223, 1), renameTo("E", "F", "cid@vantoro.test")}}},
      {"a file moved out of a renamed folder into a new folder of the old name, that folder renamed and the file deleted there, the old folder's record late", {2, {newFolder("P"), newFile("P/doc.txt"), renameTo("P", "D"), lag("files", 2, 1), renameTo("D/doc.txt", "doc.txt"), newFolder("P"), pass(2, 0, 0), renameTo("doc.txt", "P/doc.txt"), renameTo("P", "E"), replaceByFolder("E/doc.txt")}}},
      {"a file moved out of a folder and back into it, then deleted, the folder renamed after, its move back coming last", {2, {newFolder("P"), newFile("P/x.txt"), renameTo("P/x.txt", "x.txt"), pass(1, 0, 2), renameTo("x.txt", "P/x.txt"), del("P/x.txt"), newFile("P/doc.txt"), newFolder("P/E"), renameTo("P", "D"), pass(2, 865, 0)}}},
      {"a file's deletion given up at the hold bound while its file's record lags past it, the file then coming", {2, {newFile("a.txt"), invite("bob@vantoro.test"), del("a.txt", "bob@vantoro.test"), lag("files", 2, 4), pass(5, 0, 0), pass(5, 0, 2)}}},
      {"a file renamed into a read-only folder and renamed there again, a new file taking its old name in between", {3, {newFile("a.txt"), newFolder("G"), pass(4, 0, 0), renameTo("a.txt", "G/a.txt"), newFile("a.txt"), renameTo("G/a.txt", "G/x.txt"), unwritable("G", 3), pass(0, 288, 1)}}},
      {"a folder made by a member below the new name of a folder whose renames wait, the folder then deleted and made again in the rename's place",
       {2, {newFolder("F"), newFile("F/x.txt"), pass(4, 286, 2), newFolder("F/D"), unwritable("F", 4), renameTo("F", "P"), renameTo("P", "G"), pass(0, 772, 1), invite("cid@vantoro.test"), newFolder("G/D/E", "cid@vantoro.test"), remakeFolder("G")}}},
      {"a folder moved into a folder whose name a file of the user's holds, a folder made in it by its new path, then all deleted in the move's place",
       {2, {newFile("y.txt"), pass(2, 542, 1), newFolder("D"), renameTo("y.txt", "D/y.txt"), pass(4, 0, 1), newFolder("F"), pass(5, 288, 2), invite("cid@vantoro.test"), newFolder("F/E"), pass(3, 472, 1), renameTo("F/E", "E"), del("F"), newVersion("D/a.txt"), renameTo("D", "E/D"), newFolder("E/D/E"), holdName("E", 4), pass(1, 929, 1), resend(), resend(), renameTo("E/D/G", "E/E/G", "cid@vantoro.test"), del("E")}}},
      {"a folder renamed into a folder read-only past the hold bound, the folder it left deleted with the folder above it first", {3, {newFolder("E"), pass(2, 92, 2), newFolder("D"), invite("ann@vantoro.test"), pass(0, 879, 1), newFolder("E/F"), pass(4, 702, 2), replaceByFolder("b.txt", "ann@vantoro.test"), newFolder("E/F/D", "ann@vantoro.test"), del("b.txt"), newFolder("E/F/D/D"), role("ann@vantoro.test", 1), pass(0, 906, 1), pass(0, 982, 0), renameTo("E/F/D/D", "D/D"), unwritable("D", 0), del("E", "ann@vantoro.test"), lag("events", 2, 1), pass(4, 768, 1)}}},
      {"a file made after its folder was renamed and moved into the folder by the new name, then the folder deleted, the folder's rename coming last", {3, {newFile("x.txt"), del("x.txt"), newFile("b.txt"), invite("bob@vantoro.test"), replaceByFolder("b.txt"), renameTo("b.txt", "F"), newFile("y.txt"), pass(0, 519, 0), renameTo("y.txt", "F/y.txt"), del("F")}}},
      {"a folder deleted with a folder in it read-only past the hold bound, whose file cannot go: the deleted folder stays with it", {2, {newFolder("F"), renameTo("F", "D"), newFolder("D/D"), newFile("D/D/y.txt"), renameTo("D/D", "D/P"), lag("users", 1, 3), pass(5, 913, 2), holdName("P/D", 3), newVersion("D/P/y.txt"), unwritable("D/P", 0), del("D"), newFolder("P/D"), renameTo("P/G", "G"), pass(5, 283, 0), pass(5, 36, 1), pass(0, 630, 1), resend(), replaceByFolder("b.txt"), pass(5, 84, 1)}}},
      {"a folder made in a renamed folder read-only past the hold bound, another member making a second folder in it a pass later",
       {2, {newFile("a.txt"), invite("bob@vantoro.test"), pass(2, 0, 0), replaceByFolder("a.txt"), pass(0, 527, 1), unwritable("a.txt", 0), renameTo("a.txt", "G"), newFolder("G/P"), pass(4, 909, 1), newFolder("G/F", "bob@vantoro.test")}}},
      {"a folder made again with a file deleted in it and renamed, then made again under the new name, the deletions late",
       {2, {invite("bob@vantoro.test"), newFile("doc.txt"), renameTo("doc.txt", "a.txt", "bob@vantoro.test"), newFile("b.txt"), newFolder("P"), newFile("x.txt"), newVersion("x.txt", "bob@vantoro.test"), newFile("P/y.txt"), invite("cid@vantoro.test"), remakeFolder("P"), renameTo("P", "F", "bob@vantoro.test"), remakeFolder("F", "cid@vantoro.test"), pass(5, 49, 2)}}},
      {"a stranger's rename of a folder, a file then made in the folder by a member", {2, {newFolder("P"), stranger("P", 1), newFile("P/doc.txt")}}},
      {"a file renamed below a file whose record comes after the rename", {2, {newFile("b.txt"), renameTo("b.txt", "x.txt"), pass(0, 432, 1), newFile("doc.txt"), renameIntoFile("x.txt", "doc.txt/x.txt"), pass(1, 74, 0)}}},
      {"a folder renamed below a file that then moves away, a file made again by its name", {3, {newFolder("E"), newFile("E/a.txt"), remakeFolder("E"), newFile("E/a.txt"), newFolder("E/E"), renameIntoFile("E/E", "E/a.txt/E"), newFolder("E/E/F"), renameTo("E/a.txt", "E/E/F/a.txt"), restore("E/a.txt"), newFile("E/y.txt"), renameTo("E/E/F", "E/E/E"), del("E/E/E/a.txt")}}},
      {"a file given back by a member under the new name of a folder whose renames wait, the folder deleted and made again in the rename's place while the member comes late",
       {2, {newFolder("F"), newFile("F/x.txt"), newVersion("F/x.txt"), remakeFolder("F"), pass(4, 842, 0), newFile("F/doc.txt"), newFolder("F/D"), renameTo("F/doc.txt", "F/y.txt"), unwritable("F", 4), pass(3, 745, 2), renameTo("F", "P"), renameTo("P", "G"), pass(0, 772, 1), invite("cid@vantoro.test"), renameTo("G/y.txt", "y.txt"), restore("G/x.txt", "cid@vantoro.test"), lag("users", 1, 3), remakeFolder("G"), pass(2, 151, 2)}}},
      {"a change told as waiting long, then shown by another path when a rename of its folder is made", {2, {newFolder("F"), newFile("F/x.txt"), newVersion("F/x.txt"), remakeFolder("F"), pass(4, 842, 0), newFile("F/doc.txt"), newFolder("F/D"), renameTo("F/doc.txt", "F/y.txt"), unwritable("F", 4), pass(5, 745, 2), renameTo("F", "P"), renameTo("P", "G"), pass(0, 772, 1), invite("cid@vantoro.test"), renameTo("G/y.txt", "y.txt"), restore("G/x.txt", "cid@vantoro.test"), lag("users", 1, 3), remakeFolder("G"), pass(2, 151, 2)}}},
      {"a folder made in a folder made again under its name, ahead of the old one's deletion and the new one", {3, {invite("bob@vantoro.test"), newFolder("E", "bob@vantoro.test"), pass(4, 0, 0), remakeFolder("E", "bob@vantoro.test"), newFolder("E/P", "bob@vantoro.test"), pass(4, 122, 0)}}},
      {"a folder's rename given up at the hold bound while the folder's record lags past it, a new folder taking the old name before the record comes", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), renameTo("P", "D", "bob@vantoro.test"), newFolder("P"), pass(5, 0, 0), pass(5, 0, 2), pass(0, 0, 1)}}},
      {"a folder's deletion given up at the hold bound while the folder's record lags past it, a new folder taking the name before the record comes", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), del("P", "bob@vantoro.test"), newFolder("P"), pass(5, 0, 0), pass(5, 0, 2), pass(0, 0, 1)}}},
      {"a folder given up at the hold bound while its folder's record lags past it, the folder made where a file of its name was deleted", {2, {lag("files", 1, 4), newFile("b.txt"), replaceByFolder("b.txt"), newFolder("b.txt/D"), pass(5, 0, 0), pass(5, 0, 2)}}},
      {"a folder made in a folder made again, its record ahead of the old folder's deletion, which waits for its member", {2, {invite("bob@vantoro.test"), newFolder("P", "bob@vantoro.test"), pass(2, 0, 0), renameTo("P", "E", "bob@vantoro.test"), invite("ann@vantoro.test"), remakeFolder("E", "ann@vantoro.test"), newFolder("E/P", "bob@vantoro.test"), pass(1, 481, 0)}}},
      {"a read-only folder renamed into another, a new folder made by its name and the other moved into it, then renamed there while the first rename waits", {2, {newFolder("P"), del("a.txt"), unwritable("P", 2), newFolder("D"), pass(5, 452, 1), newVersion("D/doc.txt"), unwritable("D", 3), replaceByFolder("D/doc.txt"), renameTo("D", "P/D"), resend(), unwritable("P/D/doc.txt", 4), newFolder("D"), renameTo("P", "D/P"), pass(5, 918, 2), renameTo("D/P", "D/E")}}},
      {"a file moved into a folder by the name a held rename gives it, replaced by a folder made again, the folder above renamed and all deleted", {2, {newFolder("G"), newFolder("G/E"), newFile("x.txt"), pass(5, 0, 0), newFolder("G/E/D"), holdName("G/D", 1), renameTo("G/E/D", "G/D"), unwritable("G", 1), renameTo("x.txt", "G/D/x.txt"), replaceByFolder("G/D/x.txt"), renameTo("G/E", "G/P"), remakeFolder("G/D/x.txt"), pass(1, 511, 2), lag("users", 2, 3), del("G")}}},
      {"a file made in a folder by the name its rename gives it, that rename waiting for a late folder record, then all deleted", {2, {invite("cid@vantoro.test"), newFile("y.txt"), renameTo("y.txt", "doc.txt"), newFolder("F"), invite("ann@vantoro.test"), newFolder("F/F", "ann@vantoro.test"), pass(3, 545, 2), newFolder("F/F/G", "cid@vantoro.test"), newFolder("F/F/G/D", "cid@vantoro.test"), kill("event.remade", 1), newFolder("F/F/G/D/P", "cid@vantoro.test"), newFolder("F/F/G/D/G"), renameTo("F/F/G/D", "F/F/G/G"), newFile("F/F/G/G/P/x.txt", "cid@vantoro.test"), lag("files", 2, 1), renameTo("F/F/G/G/G/F/y.txt", "F/F/G/y.txt"), del("F/F/G"), kill("event.moved", 3), pass(3, 255, 0)}}},
      {"a folder made again with a file deleted in it, then renamed away and back while its rename records come out of order", {3, {newFolder("D"), newFile("D/b.txt"), remakeFolder("D"), renameTo("D", "P"), renameTo("P", "F"), renameTo("F", "P"), pass(1, 863, 0)}}},
      {"a file moved into a folder, the folder renamed and deleted with it, then made again and renamed back while a stream lags", {3, {newFile("b.txt"), newFolder("D"), renameTo("b.txt", "D/b.txt"), lag("users", 2, 3), pass(5, 910, 0), resend(), pass(3, 86, 1), renameTo("D", "G"), remakeFolder("G"), renameTo("G", "D"), unwritable("D", 3), newFile("b.txt"), pass(1, 504, 1)}}},
      {"a file replaced by a folder in a folder then moved into another and deleted, the other renamed to its old name while the new folder waits for the name", {2, {newFolder("G"), newFolder("E"), newFile("G/x.txt"), replaceByFolder("G/x.txt"), renameTo("G", "E/G"), pass(1, 739, 0), del("E/G"), renameTo("E", "G")}}},
      {"a folder's rename given up at the hold bound while the folder above stays read-only, a file then made in it by the new name", {2, {newFolder("G"), newFolder("P"), renameTo("P", "G/P"), pass(5, 73, 0), unwritable("G", 0), newFolder("G/P/D"), renameTo("G/P", "G/E"), newFile("G/E/doc.txt"), pass(4, 542, 2)}}},
      {"a folder deleted while a file of the user's holds it, a new file taking its name, the user's file then taken away", {2, {newFile("doc.txt"), renameTo("doc.txt", "x.txt"), replaceByFolder("x.txt"), pass(2, 0, 0), del("x.txt"), holdName("x.txt/D", 1), newFile("x.txt"), pass(5, 0, 0)}}},
      {"a file moved into a folder a stranger renamed, that rename made here after the wait for its actor", {3, {newFile("y.txt"), newFolder("D"), stranger("D", 1), renameTo("y.txt", "D/y.txt")}}},
      {"a folder given up at the hold bound while its folder's record lags past it, files made in it coming meanwhile, then the folder made", {3, {lag("files", 1, 4), newFile("b.txt"), replaceByFolder("b.txt"), newFolder("b.txt/D"), newFile("b.txt/D/x.txt"), newFile("b.txt/D/y.txt"), pass(5, 0, 0), pass(5, 0, 2)}}},
      {"a folder renamed and deleted, a new folder made by its old name with folders in it, the old folder's record and the new one ahead of the rename and the deletion", {3, {newFolder("D"), newFolder("F"), renameTo("D", "G"), del("G"), newFolder("D"), newFolder("D/P"), newFile("D/P/y.txt"), newFolder("D/E"), pass(2, 954, 0)}}},
      {"a stranger's rename of a folder moved into another, that folder and the one above then renamed by members", {2, {newFolder("F"), newFile("x.txt"), invite("bob@vantoro.test"), newVersion("x.txt", "bob@vantoro.test"), newFolder("P", "bob@vantoro.test"), pass(2, 0, 1), renameTo("P", "E", "bob@vantoro.test"), renameTo("F", "E/F"), pass(0, 486, 2), stranger("E/F", 1), renameTo("E/F", "E/E"), renameTo("E/E", "E/G"), renameTo("E", "G", "bob@vantoro.test"), pass(5, 135, 2), renameTo("G/G", "G/E"), renameTo("G", "E"), unwritable("E", 2), newFolder("E/G/G", "bob@vantoro.test"), renameTo("E/G/G", "G"), unwritable("E/G", 0), invite("ann@vantoro.test"), remakeFolder("E", "ann@vantoro.test"), holdName("G/E", 5), newFolder("E/P", "bob@vantoro.test"), pass(1, 481, 2), pass(0, 404, 0), renameTo("E", "G/E")}}},
      {"a stranger's rename of a folder made after the wait for its actor, a folder above renamed by a member, a file then made in the folder by a member", {2, {newFolder("G"), newFolder("E"), newFolder("E/P"), newFolder("E/P/D"), pass(0, 0, 0), stranger("E/P/D", 1), pass(5, 0, 0), pass(5, 0, 0), renameTo("E", "G/E"), newFile("G/E/P/D/x.txt"), pass(2, 0, 0)}}},
      {"a folder renamed and deleted, a new folder made by its old name with a file in a folder in it, the file's record first and the old folder's before the rename", {3, {newFolder("D"), newFolder("F"), renameTo("F", "P"), renameTo("D", "G"), del("G"), newFolder("D"), newFolder("D/P"), newFile("D/P/y.txt"), newFolder("D/E"), pass(2, 954, 1)}}},
      {"a file that a hostile record renames below a file of its folder, then that folder renamed into another", {3, {newFolder("D"), pass(1, 192, 0), orphanVersion(1), newFile("D/x.txt"), newVersion("D/x.txt"), newFile("D/doc.txt"), pass(3, 748, 1), renameIntoFile("D/x.txt", "D/doc.txt/x.txt"), newFolder("F"), newFile("x.txt"), restart(), renameTo("D", "F/D")}}},
      {"a folder read-only past the hold bound renamed out of the folder it lies in, that folder deleted, then a file made in it by its new name", {3, {pass(3, 295, 2), newFolder("G"), renameTo("G", "D"), newFolder("E"), renameTo("D", "E/D"), pass(4, 0, 1), pass(4, 472, 2), newFolder("E/D/G"), pass(2, 388, 2), unwritable("E/D/G", 0), renameTo("E/D", "E/P"), newFolder("E/P/D"), pass(1, 184, 0), renameTo("E/P/G", "G"), del("E/P"), restart(), unwritable("G", 2), pass(3, 7, 1), newFile("G/x.txt")}}},
      {"a file moved by a member into a folder made in a folder a stranger renamed", {2, {newFile("doc.txt"), newFolder("P"), invite("cid@vantoro.test"), stranger("P", 1), newFolder("P/F"), renameTo("doc.txt", "P/F/doc.txt", "cid@vantoro.test")}}},
      {"a file restored under the name of a folder moved away and deleted, all held behind a stranger's version", {2, {newFile("b.txt"), newFile("doc.txt"), replaceByFolder("b.txt"), stranger("doc.txt", 0), replaceByFolder("doc.txt"), renameTo("b.txt", "doc.txt/b.txt"), restore("b.txt"), del("doc.txt")}}},
      {"a rename into a folder a stranger renamed, the members' records late", {2, {newFolder("D"), newFolder("G"), stranger("D", 1), lag("users", 1, 1), renameTo("G", "D/G"), stranger("D", 1), pass(1, 0, 0)}}},
      {"a folder made again and renamed while the old one's deletion lags past the hold bound, killed as the kept folder is made once the deletion comes", {2, {newFolder("E"), lag("events", 1, 4), remakeFolder("E"), renameTo("E", "G"), pass(5, 0, 2), pass(5, 0, 0), kill("pull.folderMade", 1), pass(5, 0, 0)}}},
      {"a file renamed in its folder after the folder's rename, the folder's record lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), newFile("P/x.txt"), renameTo("P", "D", "bob@vantoro.test"), renameTo("D/x.txt", "D/y.txt", "bob@vantoro.test"), pass(5, 0, 0), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file replaced by a folder of its name, a folder two down renamed out to the top and the folder moved into it, all deleted, the file's record and the middle folder's lagging", {2, {newFile("a.txt"), lag("files", 2, 3), replaceByFolder("a.txt"), newFolder("a.txt/F"), newFolder("a.txt/F/D"), renameTo("a.txt/F/D", "a.txt/F/E"), renameTo("a.txt/F/E", "E"), renameTo("a.txt", "E/a.txt"), del("E"), lag("users", 1, 1), pass(3, 923, 1)}}},
      {"a folder renamed and a new folder of its name made with a file in it, the old folder's record lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), pass(5, 0, 0), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file moved by a member into a folder then renamed, a new folder of its old name made with a file of the same name in it, the old folder's record lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "P/x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), pass(5, 0, 0), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file moved by a member into a folder then renamed, a new folder of its old name made with a file of the same name in it and the renamed folder deleted, the old folder's record lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "P/x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), del("D"), pass(5, 0, 0), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file moved by a member into a folder then renamed, a new folder of its old name made with a file of the same name in it and the renamed folder deleted a pass later, the old folder's record lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "P/x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), pass(5, 0, 0), del("D"), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file moved by a member into a folder then renamed, a new folder of its old name made with a file of the same name in it and the renamed folder moved into it, the old folder's record lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "P/x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), renameTo("D", "P/D"), pass(5, 0, 0), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file moved by a member into a folder then renamed, a new folder of its old name made with a file of the same name in it and the renamed folder moved into it a pass later, the old folder's record lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("files", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "P/x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), pass(5, 0, 0), renameTo("D", "P/D"), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file moved by a member into a folder then renamed, a new folder of its old name made with a file of the same name in it and the renamed folder deleted, the renames and deletions of one node lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("events", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "P/x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), del("D"), pass(5, 0, 0), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a file moved by a member into a folder then renamed, a new folder of its old name made with a file of the same name in it and the renamed folder deleted a pass later, the renames and deletions of one node lagging past the hold bound", {2, {invite("bob@vantoro.test"), pass(0, 0, 0), lag("events", 1, 6), newFolder("P"), newFile("x.txt"), pass(0, 0, 0), newVersion("x.txt", "bob@vantoro.test"), renameTo("x.txt", "P/x.txt", "bob@vantoro.test"), renameTo("P", "D"), newFolder("P"), newFile("P/x.txt"), pass(5, 0, 0), del("D"), pass(5, 0, 2), pass(1, 0, 0)}}},
      {"a folder read-only past the hold bound renamed and deleted, a folder then renamed to its name", {2, {newFile("x.txt"), replaceByFolder("x.txt"), newFolder("x.txt/F"), pass(1, 0, 0), unwritable("x.txt", 0), renameTo("x.txt", "F"), del("F"), pass(1, 0, 0), newFolder("D"), renameTo("D", "F")}}},
      {"a new file moved out of a folder whose rename waits, its record lagging, the folder then deleted and made again", {2, {newFolder("G"), newFolder("G/E"), renameTo("G/E", "E"), lag("files", 1, 1), newFile("E/y.txt"), renameTo("E/y.txt", "G/y.txt"), pass(3, 0, 0), remakeFolder("E")}}},
      {"a new file moved out of a folder whose rename waits, its record lagging, the folder then deleted and made again and the file moved into the new one", {2, {newFolder("G"), newFolder("G/E"), renameTo("G/E", "E"), lag("files", 1, 1), newFile("E/y.txt"), renameTo("E/y.txt", "G/y.txt"), pass(3, 0, 0), remakeFolder("E"), renameTo("G/y.txt", "E/y.txt")}}},
      {"a file made in a folder by the name a late rename gave it, the folder then renamed from that name, deleted and made again", {3, {newFolder("D"), del("D"), newFolder("P"), pass(0, 0, 1), renameTo("P", "D"), renameTo("D", "G"), newFile("y.txt"), newFile("G/doc.txt"), lag("events", 2, 1), renameTo("G", "P"), remakeFolder("P"), newFile("P/F/b.txt"), pass(0, 958, 2)}}},
      {"a folder renamed in a folder whose record lags past the hold bound", {3, {lag("files", 1, 4), newFolder("G"), newFolder("G/D"), renameTo("G/D", "G/E"), pass(5, 0, 0), pass(5, 0, 2), pass(5, 0, 2)}}},
      {"a folder renamed away and another made by its name with a file in it, renamed to the same name, both deleted, killed as a folder is made, the file's record first", {3, {newFolder("D"), newFile("D/x.txt"), renameTo("D", "G"), del("G"), newFolder("D"), newFile("D/y.txt"), renameTo("D", "G"), del("G"), kill("pull.folderMade", 2), pass(1, 954, 0)}}},
      {"a folder renamed out of a read-only folder, a file moved into it, the folder renamed again and deleted", {3, {invite("ann@vantoro.test"), newFile("x.txt"), newFolder("E"), pass(5, 0, 1), newFolder("E/G", "ann@vantoro.test"), renameTo("E/G", "G"), renameTo("x.txt", "G/x.txt"), unwritable("E", 2), pass(0, 0, 2), renameTo("G", "D"), del("D")}}},
      {"a folder in a folder moved and made read-only renamed out of it, the deletion of the folder it left coming first", {2, {newFolder("D"), holdName("F/E/P", 1), newFile("x.txt"), newFolder("D/F"), renameTo("x.txt", "D/F/x.txt"), newFolder("D/F/F"), renameTo("D", "E"), pass(5, 452, 0), unwritable("E", 0), pass(4, 0, 0), kill("event.remade", 2), pass(2, 961, 1), renameTo("E/F", "F"), restore("F/F/a.txt"), newVersion("F/F/a.txt"), newFile("E/a.txt", "cid@vantoro.test"), restart(), del("E"), pass(4, 957, 2)}}},
      {"a folder renamed and deleted, a new folder made by its old name with a folder in it by the name of a folder deleted before, the new folder's records ahead of the rename and the deletion", {3, {newFolder("D"), newFolder("F"), renameTo("F", "P"), pass(4, 0, 2), del("P"), renameTo("D", "G"), del("G"), newFolder("D"), newFolder("D/P"), newFile("D/P/y.txt"), newFolder("D/E"), pass(2, 954, 1)}}},
      {"a folder made in a folder read-only past the hold bound and given up, then renamed to the name of a folder whose deletion waits and on out of it, a file made in it by its last name", {3, {newFolder("F"), pass(2, 412, 0), kill("rename.replayed", 2), invite("bob@vantoro.test"), resend(), newFolder("F/D"), newFolder("F/D/G"), resend(), renameTo("F/D", "F/E"), pass(0, 21, 2), unwritable("F/E", 0), newVersion("doc.txt"), pass(2, 390, 0), pass(0, 243, 2), renameTo("F", "G"), resend(), pass(0, 950, 1), pass(2, 405, 0), newFolder("P", "bob@vantoro.test"), renameTo("G/b.txt", "G/x.txt"), holdName("x.txt", 4), newFile("G/E/x.txt"), del("G/E", "bob@vantoro.test"), holdName("G/x.txt", 2), pass(0, 970, 1), pass(3, 508, 1), pass(1, 703, 1), newFolder("G/F", "bob@vantoro.test"), unwritable("G", 0), renameTo("G/F", "G/E"), pass(4, 886, 2), renameTo("G/E", "P/E"), pass(1, 457, 2), newFile("P/E/b.txt")}}},
      {"a folder given up at the hold bound in a read-only folder, renamed to the name of a folder whose deletion waits, then into another folder, a file made in it there", {2, {newFolder("G"), newFolder("P"), newFolder("G/E"), newFolder("G/E/G"), pass(2, 0, 0), unwritable("G/E", 0), del("G/E"), newFolder("G/F"), unwritable("G", 0), renameTo("G/F", "G/E"), pass(5, 0, 2), renameTo("G/E", "P/E"), pass(5, 0, 2), newFile("P/E/b.txt"), pass(5, 0, 2)}}},
      {"a folder renamed while read-only and back, a file moved into it under its other name, then moved into a new folder, that folder renamed and the folder moved out again", {3, {newFolder("F"), renameTo("F", "P"), newFile("y.txt"), pass(0, 210, 1), newVersion("y.txt"), unwritable("P", 4), renameTo("P", "E"), renameTo("y.txt", "E/y.txt"), renameTo("E", "P"), newFolder("D"), renameTo("P", "D/P"), newFile("doc.txt"), pass(2, 86, 1), renameTo("D", "E"), pass(0, 0, 0), renameTo("E/P", "P")}}},
      {"a folder renamed, made again and moved in and out of a file replaced by a folder, held by names and read-only, sent to the trash here while it stays live", {2, {newFolder("D"), newFile("doc.txt"), pass(0, 681, 1), renameTo("D", "E"), renameTo("doc.txt", "y.txt"), newFile("E/b.txt"), newFile("doc.txt"), pass(1, 627, 0), resend(), newFile("b.txt"), renameTo("b.txt", "a.txt"), renameTo("E/b.txt", "b.txt"), newFolder("E/E"), newFile("E/E/x.txt"), lag("events", 1, 4), pass(3, 885, 1), pass(0, 1, 2), del("b.txt"), unwritable("E", 3), pass(5, 0, 0), lag("files", 1, 2), remakeFolder("E"), del("doc.txt"), holdName("D", 1), replaceByFolder("a.txt"), renameTo("E", "a.txt/E"), renameTo("a.txt/E", "E"), newFile("a.txt/a.txt"), newFile("x.txt"), replaceByFolder("x.txt"), newFolder("a.txt/G"), restart(), holdName("a.txt/E/E", 2), unwritable("E", 3), pass(2, 381, 1)}}},
      {"a file that a hostile record renames below a file of a folder renamed while its first record lagged, that file and folder then deleted and the folder made again", {2, {invite("cid@vantoro.test"), newFolder("G", "cid@vantoro.test"), lag("files", 2, 1), newFile("doc.txt"), newFolder("G/G"), pass(0, 0, 0), renameTo("G", "E"), newFile("E/G/y.txt"), renameIntoFile("doc.txt", "E/G/y.txt/doc.txt"), remakeFolder("E/G", "cid@vantoro.test")}}},
      {"a folder's rename taken over by its deletion, a folder in it moved out and renamed again, all held behind a stranger's version of a file that a folder of its name replaced", {2, {newFile("b.txt"), renameTo("b.txt", "y.txt"), stranger("y.txt", 0), replaceByFolder("y.txt"), newFolder("y.txt/F"), renameTo("y.txt/F", "y.txt/G"), newFolder("y.txt/G/E"), newFolder("y.txt/G/E/G"), renameTo("y.txt/G/E", "y.txt/G/D"), renameTo("y.txt", "G"), renameTo("G", "E"), renameTo("E/G/D/G", "E/G/G"), del("E/G/D"), newFolder("E/G/G/F"), renameTo("E/G/G", "G")}}},
      {"a file restored in a folder and moved out of it, the folder then deleted and made again, the deletion ahead of the restored file's record", {3, {newFolder("D"), renameTo("D", "P"), newFile("y.txt"), renameTo("y.txt", "P/y.txt"), del("P/y.txt"), renameTo("P", "D"), pass(3, 0, 0), restore("D/y.txt"), renameTo("D/y.txt", "y.txt"), del("D"), newFolder("D"), pass(1, 961, 0)}}},
      {"a folder renamed in a folder read-only past the hold bound, that folder moved into another by a member and the folder moved out to the top, the other then deleted and the folder renamed away and back", {2, {invite("cid@vantoro.test"), newFolder("E"), newFolder("P"), newFile("P/b.txt", "cid@vantoro.test"), newFolder("E/D"), lag("files", 1, 1), newVersion("P/b.txt"), holdName("G/P", 2), pass(3, 336, 1), newVersion("P/b.txt"), renameTo("E/D", "E/G"), unwritable("E", 0), kill("event.remade", 2), renameTo("E", "P/E", "cid@vantoro.test"), renameTo("P/E/G", "G"), del("P", "cid@vantoro.test"), newFolder("G/G", "cid@vantoro.test"), remakeFolder("G/G"), renameTo("G", "F"), renameTo("F", "G")}}},
      {"a folder renamed in a folder whose record lags past the hold bound and another made by its name with a file in it, killed as the kept rename is made", {3, {lag("files", 1, 4), newFolder("G"), newFolder("G/D"), renameTo("G/D", "G/E"), newFolder("G/D"), newFile("G/D/x.txt"), pass(5, 0, 0), pass(5, 0, 2), kill("event.moved", 1), pass(5, 0, 2)}}},
      {"a file under a read-only folder replaced by a folder of its name, the folder read-only past the hold bound renamed, then a file made in the new folder", {3, {holdName("E/E/y.txt", 3), newFile("b.txt"), renameTo("b.txt", "x.txt"), kill("event.moved", 1), pass(4, 960, 1), newFolder("E"), newVersion("x.txt"), pass(0, 936, 2), pass(5, 926, 0), renameTo("x.txt", "E/x.txt"), newVersion("E/x.txt"), pass(4, 946, 0), newFile("doc.txt"), pass(2, 760, 1), newFolder("E/E"), renameTo("E/x.txt", "E/E/x.txt"), newVersion("E/E/x.txt"), renameTo("doc.txt", "E/doc.txt"), pass(5, 14, 2), pass(2, 0, 2), replaceByFolder("E/E/x.txt"), unwritable("E/E", 0), pass(1, 675, 2), newFile("E/E/y.txt"), del("E/doc.txt"), restore("E/doc.txt"), renameTo("E/E", "E/P"), pass(3, 850, 1), newFile("E/P/x.txt/doc.txt"), pass(0, 630, 0)}}},
      {"a folder made in a folder read-only for a few passes, made read-only again before a pass finds it writable, the two faults past the hold bound together", {2, {newFolder("D"), pass(3, 0, 0), newFolder("D/P"), unwritable("D", 3), pass(5, 0, 1), pass(0, 0, 0), unwritable("D", 3), pass(5, 0, 1)}}},
      {"a folder made in a folder read-only for a few passes, made read-only again before a pass at a later time finds it writable, the two faults past the hold bound together", {2, {newFolder("D"), pass(3, 0, 0), newFolder("D/P"), unwritable("D", 3), pass(5, 0, 1), pass(0, 0, 2), unwritable("D", 3), pass(5, 0, 1)}}},
      {"a folder moved into another, that one renamed and a file renamed to its old name and deleted, the records out of order", {3, {newFolder("P"), newFolder("D"), newFile("x.txt"), pass(0, 148, 0), renameTo("D", "P/D"), renameTo("P", "G"), renameTo("x.txt", "P"), del("P"), pass(0, 148, 1), pass(5, 0, 2)}}},
      {"a file replaced by a folder, a file in it replaced by a folder with a folder in it, the outer folder renamed, then deleted with all below it and made again, the records out of order", {2, {newFile("a.txt"), newVersion("a.txt"), replaceByFolder("a.txt"), newFile("a.txt/doc.txt"), replaceByFolder("a.txt/doc.txt"), newFolder("a.txt/doc.txt/D"), renameTo("a.txt", "F"), remakeFolder("F"), pass(4, 405, 0)}}},
      {"a folder renamed out of a folder replaced from a file, that folder then renamed into it, both renames and the deletions after them made by a member whose record lags, the first rename taken over by the deletion", {3, {invite("ann@vantoro.test"), newFile("F/x.txt"), invite("bob@vantoro.test"), renameTo("F/P", "F/F"), lag("users", 2, 4), del("F", "bob@vantoro.test"), newFile("doc.txt", "ann@vantoro.test"), lag("files", 3, 2), del("P", "ann@vantoro.test"), newVersion("doc.txt", "bob@vantoro.test"), replaceByFolder("doc.txt"), newFile("y.txt", "bob@vantoro.test"), pass(5, 886, 2), renameTo("y.txt", "x.txt", "ann@vantoro.test"), newFolder("doc.txt/E", "bob@vantoro.test"), del("x.txt", "bob@vantoro.test"), renameTo("doc.txt/E", "E", "bob@vantoro.test"), renameTo("doc.txt", "E/doc.txt"), newFolder("E/doc.txt/G", "bob@vantoro.test"), del("E", "bob@vantoro.test"), restore("x.txt"), newFolder("G", "ann@vantoro.test"), pass(1, 0, 0), resend()}}},
      {"a file moved into a folder read-only past the hold bound by the folder's new name, a new file made by its old name and replaced by a folder", {2, {newFile("y.txt"), newFolder("F"), pass(1, 0, 2), unwritable("F", 0), renameTo("F", "D"), renameTo("y.txt", "D/y.txt"), newFile("y.txt"), pass(2, 0, 2), replaceByFolder("y.txt")}}},
      {"a folder renamed out of a folder replaced from a file while the member who renamed it had not come, then that folder renamed into it by its new name, both taken over by deletions, with kills and replies sent again", {3, {invite("ann@vantoro.test"), invite("bob@vantoro.test"), renameTo("F/P", "F/F"), lag("users", 2, 4), del("F", "bob@vantoro.test"), newFile("doc.txt", "ann@vantoro.test"), lag("files", 3, 2), del("P", "ann@vantoro.test"), newVersion("doc.txt", "bob@vantoro.test"), replaceByFolder("doc.txt"), newFile("y.txt", "bob@vantoro.test"), pass(5, 886, 2), renameTo("y.txt", "x.txt", "ann@vantoro.test"), newFolder("doc.txt/E", "bob@vantoro.test"), del("x.txt", "bob@vantoro.test"), renameTo("doc.txt/E", "E", "bob@vantoro.test"), renameTo("doc.txt", "E/doc.txt"), resend(), kill("rename.replayed", 2), kill("placement.renamed", 2), newFolder("E/doc.txt/G", "bob@vantoro.test"), del("E", "bob@vantoro.test"), restore("x.txt"), newFolder("G", "ann@vantoro.test"), pass(1, 0, 0), resend(), newFolder("G/F", "ann@vantoro.test"), kill("pull.folderMade", 5), pass(5, 342, 1)}}},
      {"a folder renamed out of a folder replaced from a file, by a member whose record lags, after the folder went to the trash with it below the name a rename of the other gave it there, the folders remade twice and a file moved out of one", {3, {newFolder("F"), pass(0, 257, 1), pass(0, 331, 0), invite("ann@vantoro.test"), newFile("F/x.txt"), remakeFolder("F", "ann@vantoro.test"), newFolder("F/P", "ann@vantoro.test"), invite("bob@vantoro.test"), renameTo("F/P", "F/F"), lag("users", 2, 4), del("F", "bob@vantoro.test"), newFile("doc.txt", "ann@vantoro.test"), lag("files", 3, 2), newVersion("doc.txt", "bob@vantoro.test"), replaceByFolder("doc.txt"), newFile("y.txt", "bob@vantoro.test"), newFolder("doc.txt/E", "bob@vantoro.test"), del("x.txt", "bob@vantoro.test"), renameTo("doc.txt/E", "E", "bob@vantoro.test"), renameTo("doc.txt", "E/doc.txt"), resend(), kill("rename.replayed", 2), kill("placement.renamed", 2), newFolder("E/doc.txt/G", "bob@vantoro.test"), del("E", "bob@vantoro.test"), restore("x.txt"), newFolder("G", "ann@vantoro.test"), pass(1, 0, 0), resend(), newFolder("G/F", "ann@vantoro.test"), kill("pull.folderMade", 5), pass(5, 342, 1)}}},
      {"a folder renamed through others to the top and on, the folder it had lain in renamed to its name and deleted with a file in it, the file's deletion lagging, the records out of order", {3, {newFile("doc.txt"), pass(1, 0, 2), newFolder("F"), newFile("x.txt"), newFile("F/a.txt"), pass(4, 732, 1), pass(0, 326, 1), newFolder("F/F"), replaceByFolder("x.txt"), pass(4, 40, 0), kill("event.moved", 4), renameTo("x.txt", "F/F/x.txt"), pass(1, 0, 2), renameTo("F/F/x.txt", "F/F/G"), pass(3, 0, 0), renameTo("F/F/G", "F/G"), renameTo("F/G", "G"), renameTo("G", "P"), lag("events", 2, 3), renameTo("F", "G"), renameTo("G/E/F", "G/E/P"), del("G"), pass(2, 467, 0)}}},
      {"a folder made in a folder read-only past the hold bound and given up, that folder then renamed, a file made in the folder given up under the new name", {3, {invite("bob@vantoro.test"), newFolder("P"), renameTo("P", "G", "bob@vantoro.test"), pass(0, 0, 0), unwritable("G", 0), newFolder("G/F"), renameTo("G", "E"), pass(0, 0, 1), newFile("E/F/x.txt", "bob@vantoro.test")}}},
      {"a folder moved out of its folder, the folder made read-only past the hold bound before the move comes", {2, {newFolder("D"), newFolder("D/P"), pass(1, 0, 0), renameTo("D/P", "P"), unwritable("D", 0), pass(4, 0, 0)}}},
      {"a folder deleted and made again by its name, renamed, a file made in it and renamed twice, then all deleted, the records out of order", {2, {pass(0, 0, 0), newFolder("D"), remakeFolder("D"), renameTo("D", "E"), newFile("E/b.txt"), renameTo("E/b.txt", "E/y.txt"), renameTo("E/y.txt", "E/a.txt"), del("E"), invite("bob@vantoro.test"), pass(0, 942, 0)}}},
      {"a file renamed and replaced by a folder of its name, that folder renamed, a folder moved into it, the folder renamed to the moved one's old name and the moved one renamed in it, then both deleted, one node's events lagging, killed and restarted", {2, {newFile("y.txt"), renameTo("y.txt", "b.txt"), kill("placement.recorded", 4), holdName("E/E", 4), newFolder("E"), newVersion("b.txt"), replaceByFolder("b.txt"), pass(3, 733, 1), resend(), holdName("b.txt", 5), renameTo("b.txt", "D"), pass(5, 0, 0), renameTo("E", "D/E"), lag("events", 1, 3), restart(), renameTo("D", "E"), renameTo("E/E", "E/D"), del("E"), pass(2, 681, 2)}}},
      {"a folder moved out of a folder whose deletion came first here, a file of the user's holding its new name, then renamed and a file made in it", {3, {newFolder("D"), del("D"), newFolder("D"), del("D"), pass(0, 105, 2), holdName("P", 3), newFolder("G"), newFolder("G/P"), renameTo("G/P", "P"), del("G"), renameTo("P", "E"), newFile("y.txt"), newFile("E/a.txt"), pass(0, 630, 2)}}},
      {"a folder moved out of a folder whose deletion came first here, then deleted and a folder made by its name, that folder's record ahead of the rename", {2, {newFile("doc.txt"), del("doc.txt"), newFolder("D"), newFolder("D/E"), pass(0, 0, 0), renameTo("D/E", "E"), del("D"), remakeFolder("E"), pass(3, 268, 0)}}},
      {"a folder deleted and another made by its name, a file made in the new one and the new one renamed, the records of the old folder and of the file late", {3, {invite("cid@vantoro.test"), newFolder("F", "cid@vantoro.test"), del("F", "cid@vantoro.test"), newFolder("F"), newFile("F/doc.txt", "cid@vantoro.test"), renameTo("F", "G"), lag("files", 3, 4), pass(2, 725, 2)}}},
      {"a file moved into a folder and deleted there, the folder deleted and made again, the new one renamed and deleted, all held behind a member's late record", {3, {newFile("b.txt"), lag("users", 1, 3), newFolder("D"), newFile("doc.txt"), renameTo("doc.txt", "D/doc.txt"), remakeFolder("D"), renameTo("b.txt", "a.txt"), invite("bob@vantoro.test"), renameTo("D", "F"), role("bob@vantoro.test", 1), del("F"), pass(2, 818, 2)}}},
      {"a file made in a folder by the name of one deleted before, renamed there and the folder renamed, another folder renamed to that name and deleted with a file in it, the records of one stream late", {3, {invite("cid@vantoro.test"), newFile("b.txt"), replaceByFolder("b.txt"), renameTo("b.txt", "F", "cid@vantoro.test"), renameTo("F", "P"), role("cid@vantoro.test", 2), role("cid@vantoro.test", 4), newFile("b.txt"), remakeFolder("P"), newFolder("F", "cid@vantoro.test"), del("F", "cid@vantoro.test"), newFolder("F"), newFile("F/doc.txt", "cid@vantoro.test"), renameTo("F/doc.txt", "F/y.txt"), newFolder("F/D"), newFile("P/doc.txt"), renameTo("F", "G"), invite("bob@vantoro.test"), lag("files", 3, 4), renameTo("P", "F", "bob@vantoro.test"), newFile("doc.txt", "cid@vantoro.test"), pass(2, 725, 2), del("F", "cid@vantoro.test"), pass(5, 169, 0)}}},
      {"a folder moved out of a folder whose deletion came first here, then deleted and a folder made by its name, the rename and the deletion lagging behind that folder's record with a restart between them", {3, {newFolder("D"), newFolder("D/E"), pass(0, 0, 0), renameTo("D/E", "E"), del("D"), remakeFolder("E"), lag("events", 3, 1), lag("events", 2, 2), pass(0, 0, 0), pass(0, 0, 0), restart(), pass(0, 0, 0)}}},
      {"a folder moved below a folder in another, a file in it replaced by a folder, the middle folder deleted, a new folder moved to its path and a folder in it renamed to the old one's name, the top folder renamed twice, one node's file records late", {2, {newFolder("E"), newFile("doc.txt"), renameTo("E", "P"), renameTo("doc.txt", "P/doc.txt"), newFolder("P/F"), newFolder("F"), newVersion("P/doc.txt"), newFolder("F/P"), newVersion("P/doc.txt"), renameTo("P", "F/P/P"), newFolder("P"), newFile("F/P/doc.txt"), pass(1, 271, 2), kill("placement.recorded", 1), replaceByFolder("F/P/P/doc.txt"), del("F/P"), renameTo("P", "F/P"), newFolder("F/P/F"), renameTo("F/P/F", "F/P/P"), renameTo("F", "G"), newFolder("G/P/E"), lag("files", 1, 2), renameTo("G", "P"), renameTo("P/P/P/y.txt", "P/P/y.txt"), pass(4, 336, 2)}}},
      {"a folder moved into a folder made read-only past the hold bound before the move comes, the folder it lay in then renamed", {2, {newFolder("E"), newFolder("P"), newFolder("P/E"), pass(1, 0, 0), renameTo("P/E", "E/E"), renameTo("P", "F"), unwritable("E", 0), pass(4, 0, 0)}}},
      {"a folder renamed into a folder made read-only past the hold bound before the rename comes, the folder it lay in renamed after it, then a restart", {2, {newFolder("G"), renameTo("G", "E"), newFolder("E/P"), renameTo("E/P", "P"), newVersion("x.txt"), newFolder("P/G"), renameTo("P/G", "P/E"), pass(1, 0, 1), newFile("P/y.txt"), renameTo("x.txt", "P/x.txt"), renameTo("P/E", "E/E"), renameTo("P", "F"), unwritable("E", 0), restart(), pass(2, 0, 1)}}},
      {"the owner's record late past the wait for it, a folder renamed away and back by the owner meanwhile, a folder then made by the name it had between and filled", {3, {restart(), lag("users", 1, 3), newFile("doc.txt"), newFile("x.txt"), newFolder("G"), renameTo("G", "F"), del("doc.txt"), renameTo("F", "G"), renameTo("x.txt", "a.txt"), pass(5, 498, 1), newFile("G/b.txt"), pass(3, 0, 2), newVersion("a.txt"), remakeFolder("E"), restore("E/doc.txt"), del("E"), replaceByFolder("a.txt"), pass(3, 367, 1), renameTo("a.txt", "F"), remakeFolder("F"), newFile("F/x.txt"), invite("cid@vantoro.test"), newVersion("F/x.txt"), newFolder("D"), resend(), newFolder("P"), newVersion("F/x.txt"), remakeFolder("D", "cid@vantoro.test"), unwritable("D", 0), newFolder("F/G", "cid@vantoro.test"), newVersion("F/x.txt"), newFile("D/doc.txt"), pass(3, 332, 2)}}},
      {"a folder renamed into a folder read-only past the hold bound and back out by that folder's rename, a folder in it renamed into a file replaced by a folder, a file in it replaced by a folder and a file made there, the files stream lagging", {3, {newFolder("G"), newFile("G/y.txt"), pass(4, 338, 0), newFolder("F"), pass(1, 680, 2), newFolder("F/E"), newFile("F/E/y.txt"), invite("bob@vantoro.test"), lag("files", 2, 2), pass(3, 904, 2), replaceByFolder("G/y.txt"), unwritable("G", 0), restart(), pass(4, 502, 2), newFile("F/b.txt"), renameTo("G/y.txt", "G/F"), pass(5, 936, 0), pass(5, 622, 2), unwritable("F/E", 4), pass(4, 84, 1), pass(0, 0, 2), replaceByFolder("F/b.txt", "bob@vantoro.test"), renameTo("F", "G/F/F"), resend(), renameTo("G/F", "F"), replaceByFolder("F/F/E/y.txt", "bob@vantoro.test"), newVersion("G/b.txt"), renameTo("F/F/E", "F/F/b.txt/E", "bob@vantoro.test"), newFile("F/F/b.txt/E/y.txt/x.txt", "bob@vantoro.test"), kill("placement.renamed", 5)}}},
      {"a file replaced by a folder and renamed, a folder moved into it and it renamed to that folder's old name, a file made in it moved into the inner folder, then all deleted and the folder made again, one node's events lagging", {2, {newFile("a.txt"), pass(1, 686, 1), newVersion("a.txt"), kill("rename.replayed", 4), pass(5, 471, 1), newFolder("E"), newFile("E/doc.txt"), newFile("E/x.txt"), replaceByFolder("a.txt"), pass(0, 261, 0), lag("events", 2, 1), del("E/doc.txt"), newVersion("E/x.txt"), renameTo("a.txt", "F"), renameTo("E", "F/E"), renameTo("F", "E"), newFile("E/b.txt"), newVersion("E/b.txt"), renameTo("E/b.txt", "E/E/b.txt"), kill("event.moved", 4), kill("event.remade", 1), newFile("E/x.txt"), remakeFolder("E"), newFile("E/a.txt"), newFolder("P"), unwritable("P", 4), pass(5, 3, 2)}}},
      {"a folder holding a file of the user's moved into another and on out of it into a folder made again, the folder it left then deleted, the deletion ahead of the second move, a member's users record late", {3, {newFolder("E"), kill("event.moved", 5), pass(3, 211, 1), newFolder("G"), invite("ann@vantoro.test"), pass(5, 538, 0), newFolder("P"), pass(3, 558, 2), lag("users", 3, 4), renameTo("E", "P/E"), restart(), remakeFolder("G"), renameTo("P/E", "G/E"), newFolder("G/E/G"), renameTo("G", "E", "ann@vantoro.test"), del("P"), lag("users", 1, 2), holdName("E/G", 1), pass(0, 295, 1), pass(5, 0, 2)}}},
      {"a folder moved into a folder read-only past the hold bound, that folder renamed into another and back, a folder made in the moved one by the path through it and moved out into the read-only folder, a file made there", {3, {newFolder("P"), pass(5, 0, 1), newFolder("F"), newFolder("G"), pass(3, 21, 1), invite("ann@vantoro.test"), renameTo("F", "D"), unwritable("G", 0), renameTo("P", "G/P"), renameTo("G", "D/G"), newFolder("D/G/P/D"), lag("versions", 1, 2), renameTo("D/G", "G"), pass(0, 875, 0), renameTo("G/P/D", "G/D"), newFile("G/D/x.txt")}}},
      {"a folder that replaced a file renamed while a deletion below it waits behind a read-only folder, then renamed below a file by a hostile record, a new file made by its old name", {3, {invite("cid@vantoro.test"), newFile("b.txt"), holdName("x.txt/E/F/E", 4), renameTo("b.txt", "x.txt", "cid@vantoro.test"), role("cid@vantoro.test", 2), replaceByFolder("x.txt", "cid@vantoro.test"), pass(0, 656, 1), unwritable("x.txt", 1), newFile("b.txt"), kill("event.remade", 1), pass(4, 0, 0), newFolder("x.txt/E"), newFolder("x.txt/E/F"), pass(0, 793, 0), newFolder("x.txt/E/F/E"), newFile("x.txt/E/F/E/b.txt"), remakeFolder("x.txt/E/F"), unwritable("x.txt/E", 2), renameTo("x.txt", "F"), renameIntoFile("F", "b.txt/F"), invite("bob@vantoro.test"), newVersion("a.txt"), newFile("x.txt", "bob@vantoro.test"), pass(3, 0, 1)}}},
      {"a folder moved into another and renamed there, that one deleted and then the folder above, a new folder made by the inner one's old name and renamed away and back, the moves late behind the deletions", {3, {newFile("b.txt"), newFolder("E"), renameTo("b.txt", "E/b.txt"), pass(0, 0, 2), renameTo("E", "G"), newFolder("G/F"), newFolder("G/D"), resend(), renameTo("G/F", "G/D/F"), newVersion("G/b.txt"), newFolder("G/G"), newVersion("G/b.txt"), newVersion("G/b.txt"), renameTo("G/D/F", "G/D/G"), newFolder("G/G/D"), del("G/D"), kill("placement.recorded", 5), del("G"), newFolder("G"), kill("placement.renamed", 4), newFolder("G/D"), renameTo("G/D", "G/E"), renameTo("G/E", "E"), renameTo("E", "G/E"), newFolder("G/E/F"), pass(4, 872, 1)}}},
      {"a folder renamed away and back, a folder made in it and both deleted with the folder above, the renames late behind the new folder's record, a new folder made by the outer one's name", {3, {newFile("b.txt"), newFolder("E"), renameTo("b.txt", "E/b.txt"), pass(0, 0, 2), renameTo("E", "G"), newFolder("G/F"), newFolder("G/D"), resend(), renameTo("G/F", "G/D/F"), newVersion("G/b.txt"), kill("rename.replayed", 2), newFolder("G/G"), newVersion("G/b.txt"), newVersion("G/b.txt"), renameTo("G/D/F", "G/D/G"), remakeFolder("G/D"), renameTo("G/G", "G/E"), renameTo("G/E", "G/G"), newFolder("G/G/D"), del("G/D"), kill("placement.recorded", 5), del("G"), newFolder("G"), kill("placement.renamed", 4), newFolder("G/D"), renameTo("G/D", "G/E"), renameTo("G/E", "E"), renameTo("E", "G/E"), newFolder("G/E/F"), pass(4, 872, 1)}}},
      {"a file made in a folder given up below a folder read-only past the hold bound, that folder renamed out of it twice, the file then moved out to the top", {3, {newFile("y.txt"), pass(2, 488, 2), lag("files", 1, 3), renameTo("y.txt", "doc.txt"), newFolder("P"), lag("events", 1, 1), remakeFolder("P"), renameTo("doc.txt", "P/doc.txt"), pass(1, 554, 0), unwritable("P", 0), pass(4, 226, 0), pass(3, 17, 1), pass(2, 308, 1), newVersion("P/doc.txt"), replaceByFolder("P/doc.txt"), invite("cid@vantoro.test"), pass(1, 0, 0), pass(4, 0, 1), pass(3, 87, 1), renameTo("P/doc.txt", "doc.txt"), pass(2, 899, 1), renameTo("doc.txt", "G", "cid@vantoro.test"), kill("placement.renamed", 2), holdName("F", 1), holdName("P", 1), newFolder("G/F"), renameTo("P", "G/P"), newFile("G/b.txt"), renameTo("G/F", "G/P/F"), pass(5, 205, 2), newVersion("G/b.txt", "cid@vantoro.test"), renameTo("G/b.txt", "b.txt")}}},
      {"a folder's rename held behind a stranger's version in it, taken over by a rename of the folder below a file, then a file made in the folder by the first rename's target", {2, {newFolder("F"), invite("bob@vantoro.test"), newFolder("F/E", "bob@vantoro.test"), lag("users", 2, 4), newFile("F/E/a.txt", "bob@vantoro.test"), newFile("F/doc.txt"), renameTo("F/E", "E"), newVersion("a.txt", "bob@vantoro.test"), stranger("F/doc.txt", 0), pass(0, 0, 1), pass(2, 206, 0), renameIntoFile("E", "a.txt/E"), renameTo("F", "E/F"), resend(), renameIntoFile("E/F", "E/a.txt/F", "bob@vantoro.test"), lag("versions", 2, 4), newFile("E/F/a.txt"), renameTo("E/F/a.txt", "E/F/y.txt")}}},
      {"a folder renamed through others to the top and on, that rename's stream lagging, the folder it had lain in renamed to its old name and deleted with what it held, a file in it deleted first", {3, {pass(0, 668, 0), newFile("doc.txt"), pass(1, 0, 2), newFolder("F"), newFile("x.txt"), newFile("F/a.txt"), del("F/a.txt"), resend(), kill("rename.replayed", 1), pass(4, 732, 1), pass(0, 326, 1), newFolder("F/F"), replaceByFolder("x.txt"), pass(4, 40, 0), kill("event.moved", 4), renameTo("x.txt", "F/F/x.txt"), pass(1, 0, 2), renameTo("F/F/x.txt", "F/F/G"), pass(3, 0, 0), renameTo("F/F/G", "F/G"), renameTo("F/G", "G"), newFolder("F/G"), pass(1, 315, 2), newFolder("G/D"), renameTo("G", "P"), lag("events", 2, 3), renameTo("F", "G"), renameTo("G/E/F", "G/E/P"), del("G"), pass(2, 467, 0)}}},
      {"a folder renamed through others to the top and on, that rename's stream lagging, then deleted and made again, the folder it had lain in renamed to its old name and deleted with what it held, with a restart", {3, {pass(2, 453, 1), pass(0, 277, 2), pass(0, 668, 0), newFile("doc.txt"), pass(1, 0, 2), newFolder("F"), renameTo("doc.txt", "y.txt"), del("y.txt"), newFile("x.txt"), newFile("F/a.txt"), del("F/a.txt"), resend(), kill("rename.replayed", 1), pass(4, 732, 1), pass(0, 326, 1), newFolder("F/F"), replaceByFolder("x.txt"), pass(4, 40, 0), kill("event.moved", 4), renameTo("x.txt", "F/F/x.txt"), pass(1, 0, 2), renameTo("F/F/x.txt", "F/F/G"), pass(3, 0, 0), renameTo("F/F/G", "F/G"), renameTo("F/G", "G"), newFolder("F/G"), pass(1, 315, 2), newFolder("G/D"), renameTo("G", "P"), lag("events", 2, 3), newFile("P/D/b.txt"), remakeFolder("P"), renameTo("F/G", "F/E"), renameTo("F/F", "F/E/F"), newFolder("F/E/D"), renameTo("F", "G"), renameTo("G/E/F", "G/E/P"), pass(5, 603, 0), restart(), pass(4, 45, 0), invite("ann@vantoro.test"), del("G"), pass(2, 467, 0), pass(3, 607, 1)}}},
      {"a folder deleted and made again twice, a file moved into the last one, the move coming here before the deletion of the one before it and the new folder's record", {3, {invite("cid@vantoro.test"), newFile("doc.txt", "cid@vantoro.test"), newFile("x.txt"), invite("ann@vantoro.test"), newFolder("P", "ann@vantoro.test"), role("cid@vantoro.test", 2), renameTo("P", "F", "cid@vantoro.test"), remakeFolder("F"), pass(1, 330, 0), pass(5, 441, 2), kill("event.removed", 5), remakeFolder("F", "ann@vantoro.test"), renameTo("x.txt", "F/x.txt"), pass(0, 569, 0)}}},
      {"a folder renamed and renamed back, a file made in it and a new folder made by the name it had between, then it renamed and deleted, one node's events lagging", {2, {newFolder("D"), renameTo("D", "F"), newFile("F/x.txt"), renameTo("F", "D"), newFolder("F"), renameTo("D", "P"), lag("events", 1, 1), del("P"), pass(0, 0, 0)}}},
      {"a folder renamed and renamed back, a file made in it and a new folder made by the name it had between and made read-only a while, then it renamed and deleted, one node's events lagging", {2, {newFolder("D"), renameTo("D", "F"), newFile("F/x.txt"), renameTo("F", "D"), newFolder("F"), renameTo("D", "P"), unwritable("F", 3), lag("events", 1, 3), del("P"), pass(0, 0, 0)}}},
      {"a folder renamed and renamed back, a file made in it and a new folder made by the name it had between, one node's events lagging", {2, {newFolder("D"), renameTo("D", "F"), newFile("F/x.txt"), renameTo("F", "D"), newFolder("F"), lag("events", 1, 1), pass(0, 0, 0)}}},
      {"a member's new file in a folder moved with its folders, the top renamed away and back, the folder renamed into one read-only whose name is held, killed as folders are made and events remade, the files stream lagging", {3, {pass(1, 536, 1), invite("cid@vantoro.test"), newFolder("P", "cid@vantoro.test"), remakeFolder("P"), restart(), kill("rename.replayed", 2), renameTo("P", "F", "cid@vantoro.test"), pass(3, 779, 2), kill("pull.folderMade", 1), newFolder("F/D"), invite("bob@vantoro.test"), pass(2, 130, 1), pass(3, 214, 2), renameTo("F/D", "F/F", "bob@vantoro.test"), pass(5, 375, 1), newFolder("D", "cid@vantoro.test"), pass(2, 236, 0), role("bob@vantoro.test", 3), newFile("F/x.txt", "cid@vantoro.test"), newFolder("D/P", "cid@vantoro.test"), lag("events", 1, 4), kill("event.remade", 3), newVersion("F/x.txt", "cid@vantoro.test"), pass(2, 544, 2), newFile("x.txt", "cid@vantoro.test"), holdName("P/P", 4), renameTo("D/P", "F/P"), remakeFolder("F/F", "cid@vantoro.test"), newFile("F/P/b.txt", "cid@vantoro.test"), renameTo("F", "P"), renameTo("P/P", "D/P"), unwritable("D/P", 2), holdName("D/P", 2), kill("placement.recorded", 1), pass(2, 246, 2), lag("files", 2, 4)}}},
      {"a folder made read-only past the hold bound, a file in it replaced by a folder, the folder deleted and then the folder it lies in", {2, {newFolder("P"), newFolder("F"), newFile("P/y.txt"), renameTo("P", "F/P"), renameTo("F/P", "F/D"), pass(4, 714, 1), unwritable("F/D", 0), replaceByFolder("F/D/y.txt"), del("F/D"), pass(4, 835, 0), del("F"), pass(2, 0, 1)}}},
      {"a folder renamed by a member, a file in a folder in it replaced by a folder, then the folder deleted, its deletion ahead of what was made before it, a restart between them", {3, {resend(), newFolder("F"), pass(0, 247, 2), pass(5, 171, 2), pass(1, 852, 2), lag("versions", 2, 4), pass(4, 820, 0), renameTo("F", "E"), remakeFolder("E"), newFolder("G"), newFile("G/y.txt"), del("G"), newFolder("E/F"), newFile("E/F/x.txt"), newFolder("E/F/F"), pass(5, 135, 1), pass(1, 162, 0), pass(5, 831, 0), del("E/F/F"), resend(), unwritable("E/F", 2), pass(1, 152, 1), invite("bob@vantoro.test"), pass(0, 0, 1), pass(5, 0, 2), renameTo("E", "D", "bob@vantoro.test"), restart(), pass(5, 342, 2), pass(5, 936, 1), holdName("D", 3), newVersion("D/F/x.txt"), replaceByFolder("D/F/x.txt", "bob@vantoro.test"), del("D"), pass(0, 462, 1)}}},
      {"a folder renamed into another, that one renamed and deleted with it, the files stream lagging and names held", {3, {pass(2, 803, 1), newFolder("G"), lag("files", 3, 2), renameTo("G", "D"), newFolder("P"), newFolder("P/P"), newFile("P/P/doc.txt"), renameTo("P/P/doc.txt", "P/doc.txt"), del("P"), newFolder("F"), newFile("x.txt"), pass(4, 772, 0), newFile("D/y.txt"), renameTo("D", "F/D"), renameTo("F", "P"), newFile("P/D/doc.txt"), del("P"), lag("users", 2, 3), holdName("F/D", 2), holdName("D/y.txt", 4), pass(5, 130, 1), newFolder("E")}}},
      {"a folder read-only past the hold bound renamed and moved into a folder inside a file replaced by a folder, that one moved into a new folder of the first rename's name, a file made in the read-only folder there, one node's events lagging", {3, {invite("cid@vantoro.test"), invite("ann@vantoro.test"), pass(2, 533, 1), newFolder("D"), newFile("D/y.txt", "ann@vantoro.test"), newFolder("D/G", "ann@vantoro.test"), pass(2, 936, 1), unwritable("D", 0), newVersion("D/y.txt", "cid@vantoro.test"), pass(1, 15, 2), newFile("y.txt"), newFolder("F", "cid@vantoro.test"), renameTo("D", "G", "cid@vantoro.test"), replaceByFolder("y.txt", "ann@vantoro.test"), renameTo("F", "y.txt/F", "ann@vantoro.test"), pass(1, 219, 0), pass(0, 9, 2), renameTo("G", "y.txt/F/G", "ann@vantoro.test"), pass(2, 911, 2), lag("events", 3, 2), pass(2, 0, 2), newFolder("G", "cid@vantoro.test"), renameTo("y.txt", "G/y.txt"), newFile("G/y.txt/F/G/b.txt")}}},
      {"a folder moved into a folder just before that folder is deleted, the move's placement killed, a file made in the moved folder, an earlier folder read-only for a while", {2, {renameTo("P", "E"), invite("bob@vantoro.test"), newFile("y.txt"), newVersion("y.txt"), invite("cid@vantoro.test"), replaceByFolder("y.txt", "cid@vantoro.test"), lag("files", 2, 2), del("E"), newFile("y.txt/y.txt", "bob@vantoro.test"), newFolder("y.txt/P"), renameTo("y.txt/P", "y.txt/D", "cid@vantoro.test"), lag("versions", 2, 3), newVersion("y.txt/y.txt"), pass(1, 824, 1), replaceByFolder("y.txt/y.txt"), renameTo("y.txt", "G"), del("G/D", "cid@vantoro.test"), renameTo("G/y.txt", "G/F", "bob@vantoro.test"), restart(), newFile("G/a.txt", "bob@vantoro.test"), del("G/a.txt", "cid@vantoro.test"), pass(2, 804, 1), renameTo("G/F", "G/P"), renameTo("G/P", "G/D", "bob@vantoro.test"), holdName("y.txt/D", 2), remakeFolder("G"), unwritable("G", 4), pass(2, 0, 1), newFolder("G/D"), renameTo("G", "P"), renameTo("P/D", "D", "bob@vantoro.test"), invite("ann@vantoro.test"), newFile("P/b.txt", "bob@vantoro.test"), renameTo("P", "D/P"), kill("placement.recorded", 2), del("D"), pass(1, 0, 0)}}},
      {"a folder deleted and made again, a folder moved into it and it renamed to that folder's name, a file in it replaced by a folder", {3, {newFolder("D"), pass(3, 0, 0), remakeFolder("D"), newFile("D/a.txt"), newFolder("F"), newFile("D/x.txt"), renameTo("F", "D/F"), renameTo("D", "F"), replaceByFolder("F/a.txt"), newFolder("F/a.txt/F"), newFile("F/a.txt/F/b.txt"), pass(3, 52, 0)}}},
      {"a file made before a folder was renamed away and back, moved into a new folder of the name it had between, the file's version and the renames' stream late", {3, {newFolder("D"), newFile("y.txt"), renameTo("D", "F"), newFile("F/x.txt"), renameTo("F", "D"), newFolder("F"), renameTo("y.txt", "F/y.txt"), lag("events", 1, 1), lag("versions", 3, 2), pass(0, 0, 0), pass(0, 0, 2)}}},
      {"a folder made before a folder was renamed away and back, moved into a new folder of the name it had between, its file's version and the renames' stream late", {3, {newFolder("D"), newFolder("H"), newFile("H/y.txt"), renameTo("D", "F"), newFile("F/x.txt"), renameTo("F", "D"), newFolder("F"), renameTo("H", "F/H"), lag("events", 2, 1), lag("versions", 1, 2), pass(0, 0, 0), pass(0, 0, 2)}}},
      {"a file renamed below a file by a hostile record held behind a stranger's version, taken over by a second such rename, the first file then replaced by a folder and that folder moved into another", {2, {newFile("b.txt"), stranger("b.txt", 0), newFile("y.txt"), newFolder("G"), newFile("x.txt"), renameIntoFile("b.txt", "x.txt/b.txt"), replaceByFolder("x.txt"), renameIntoFile("b.txt", "y.txt/b.txt"), renameTo("x.txt", "G/x.txt")}}},
      {"a folder renamed while a deletion in it waits behind a read-only folder, that rename taken over by a hostile rename of it below a file, and that one by another below a file of its old name made since", {3, {invite("cid@vantoro.test"), newFile("b.txt"), renameTo("b.txt", "x.txt", "cid@vantoro.test"), replaceByFolder("x.txt", "cid@vantoro.test"), newFile("b.txt"), newFolder("x.txt/E"), newFolder("x.txt/E/F"), pass(0, 793, 0), remakeFolder("x.txt/E/F"), unwritable("x.txt/E", 2), renameTo("x.txt", "F"), renameIntoFile("F", "b.txt/F"), invite("bob@vantoro.test"), newFile("x.txt", "bob@vantoro.test"), renameIntoFile("F", "x.txt/F", "bob@vantoro.test"), pass(3, 0, 1)}}},
      {"a folder renamed below a file by a hostile record, a folder moved into a folder in it and out, that folder made again, the moved one moved into a new folder there and on into the renamed one", {2, {newFolder("E"), newFile("E/a.txt"), renameTo("E/a.txt", "a.txt"), newFolder("E/P"), renameTo("a.txt", "b.txt"), newFolder("D"), newFolder("E/P/E"), newFolder("D/P"), renameTo("D", "E/P/E/D"), renameIntoFile("E/P", "b.txt/P"), renameTo("E/P/E/D", "D"), remakeFolder("E/P/E"), newFolder("E/P/E/P"), renameTo("D", "E/P/E/P/D"), newFolder("E/P/E/P/D/G"), renameTo("E/P/E/P/D", "E/P/D")}}},
      {"a folder renamed and renamed back, a file and a folder made in it and a new folder made by the name it had between and made read-only a while, then it renamed and deleted, one node's events lagging, the first reply sent again", {2, {newFolder("D"), renameTo("D", "F"), newFile("F/x.txt"), newFolder("F/G"), newFile("a.txt"), renameTo("F", "D"), newVersion("a.txt"), newFolder("F"), renameTo("D", "P"), resend(), unwritable("F", 3), lag("events", 1, 3), del("P"), pass(0, 128, 0)}}},
      {"a folder made in a folder that replaced a file, deleted with it, that folder made again twice and moved into another, the outer one renamed, one node's files lagging, with a kill as folders are made and a name held", {3, {resend(), kill("pull.folderMade", 2), newFolder("D"), newFolder("D/E"), newVersion("D/E/y.txt"), holdName("D/E/y.txt", 1), newFile("D/b.txt"), pass(0, 632, 1), resend(), invite("cid@vantoro.test"), pass(2, 761, 2), lag("files", 1, 4), pass(1, 820, 0), role("cid@vantoro.test", 1), renameTo("D/E/y.txt", "D/E/x.txt", "cid@vantoro.test"), newVersion("D/E/x.txt", "cid@vantoro.test"), newFolder("D/E/D"), replaceByFolder("D/b.txt"), newFile("D/E/D/a.txt", "cid@vantoro.test"), newFolder("D/b.txt/P"), remakeFolder("D/b.txt"), newFolder("D/E/P", "cid@vantoro.test"), invite("bob@vantoro.test"), remakeFolder("D/b.txt"), renameTo("D/b.txt", "D/E/b.txt", "bob@vantoro.test"), renameTo("D", "G"), pass(3, 45, 0)}}},
      {"a folder renamed and renamed back, a folder made in it and a new folder made by the name it had between, then it renamed and deleted, one node's events lagging", {2, {newFolder("D"), renameTo("D", "F"), newFolder("F/G"), renameTo("F", "D"), newFolder("F"), renameTo("D", "P"), lag("events", 1, 1), del("P"), pass(0, 0, 0)}}},
      {"a folder renamed and renamed back, a folder made in it and a new folder made by the name it had between, one node's events lagging", {2, {newFolder("D"), renameTo("D", "F"), newFolder("F/G"), renameTo("F", "D"), newFolder("F"), lag("events", 1, 1), pass(0, 0, 0)}}},
      {"a folder renamed and renamed back, a folder made in it and a new folder made by the name it had between, then it renamed and deleted, one node's events lagging longer, delivered out of order", {2, {newFolder("D"), renameTo("D", "F"), newFolder("F/G"), renameTo("F", "D"), newFolder("F"), renameTo("D", "P"), lag("events", 1, 3), del("P"), pass(0, 128, 0)}}},
      {"a folder moved into another and renamed there, made read-only past the hold bound, moved out to the top and the folder it lay in renamed", {2, {newFolder("F"), invite("cid@vantoro.test"), newFolder("D"), renameTo("F", "D/F", "cid@vantoro.test"), renameTo("D/F", "D/G", "cid@vantoro.test"), pass(1, 505, 0), unwritable("D/G", 0), resend(), renameTo("D/G", "G"), renameTo("D", "P"), pass(0, 581, 2)}}},
      {"a folder made in a folder and made again, its record come before the deletion of the first, which came before its own file, the folder around then read-only for a while", {3, {newFolder("G"), remakeFolder("G"), newFile("x.txt"), pass(5, 0, 0), newFolder("G/G"), remakeFolder("G/G"), pass(1, 235, 0), unwritable("G", 4), pass(5, 0, 2)}}},
      {"a folder made again and filled, read-only a while, a folder moved into it and it renamed to that folder's name, a file in it replaced by a folder, the owner's record late", {3, {newFile("y.txt"), newFolder("D"), pass(3, 939, 2), remakeFolder("D"), newFile("D/a.txt"), unwritable("D", 2), replaceByFolder("y.txt"), newFolder("F"), newFile("D/x.txt"), lag("users", 1, 3), renameTo("F", "D/F"), renameTo("D", "F"), replaceByFolder("F/a.txt"), pass(3, 52, 2)}}},
      {"a folder moved into a folder made again, that one renamed to the moved one's old name and a folder made in it, that folder's record ahead of the renames", {3, {newFolder("D"), pass(3, 0, 0), remakeFolder("D"), newFolder("F"), renameTo("F", "D/F"), renameTo("D", "F"), newFolder("F/G"), pass(3, 52, 2)}}},
      {"the same, the pull killed once the second rename is made on disk", {3, {newFolder("D"), pass(3, 0, 0), remakeFolder("D"), newFolder("F"), renameTo("F", "D/F"), renameTo("D", "F"), newFolder("F/G"), kill("event.moved", 2), pass(3, 52, 2), pass(0, 0, 1)}}},
      {"a folder read-only past the hold bound renamed into a folder inside a file replaced by a folder, a new folder made by its old name given up here while it still had that name, a file made in the new one, then the read-only one renamed on, one node's events lagging", {3, {invite("cid@vantoro.test"), invite("ann@vantoro.test"), pass(2, 533, 1), newFolder("D"), newFile("D/y.txt", "ann@vantoro.test"), newFolder("D/G", "ann@vantoro.test"), pass(2, 936, 1), unwritable("D", 0), newVersion("D/y.txt", "cid@vantoro.test"), pass(1, 15, 2), newFile("y.txt"), newFolder("F", "cid@vantoro.test"), lag("events", 3, 4), pass(0, 26, 2), kill("placement.renamed", 3), pass(3, 0, 0), renameTo("D", "G", "cid@vantoro.test"), replaceByFolder("y.txt", "ann@vantoro.test"), renameTo("F", "y.txt/F", "ann@vantoro.test"), pass(1, 219, 0), pass(0, 9, 2), renameTo("G", "y.txt/F/G", "ann@vantoro.test"), pass(2, 911, 2), lag("events", 3, 2), pass(2, 0, 2), newFolder("G", "cid@vantoro.test"), renameTo("y.txt", "G/y.txt"), newFile("G/y.txt/F/G/b.txt"), pass(3, 0, 1), lag("versions", 3, 2), kill("event.moved", 3), restore("y.txt", "ann@vantoro.test"), pass(1, 759, 1), renameTo("G/y.txt/F/G/b.txt", "G/y.txt/F/G/doc.txt", "ann@vantoro.test"), newFile("G/a.txt", "ann@vantoro.test"), newFile("G/y.txt/F/G/b.txt", "cid@vantoro.test"), pass(5, 539, 1), renameTo("G/y.txt/F/G", "G/y.txt/F/E", "ann@vantoro.test"), newVersion("G/a.txt", "cid@vantoro.test"), renameTo("G/y.txt/F/E", "G/y.txt/E", "ann@vantoro.test")}}},
      {"a folder deleted and made again, a member's folder made in the new one before it is renamed, the old one's deletion waiting for its file and its author", {3, {newFile("b.txt"), lag("users", 1, 3), newFolder("D"), newFile("doc.txt"), renameTo("doc.txt", "D/doc.txt"), remakeFolder("D"), renameTo("b.txt", "a.txt"), invite("bob@vantoro.test"), newFile("D/x.txt"), renameTo("a.txt", "D/a.txt"), newVersion("D/x.txt", "bob@vantoro.test"), newFolder("D/E", "bob@vantoro.test"), replaceByFolder("D/x.txt", "bob@vantoro.test"), newVersion("D/a.txt", "bob@vantoro.test"), newFolder("D/E/F"), renameTo("D/a.txt", "D/E/a.txt"), renameTo("D", "F"), del("F"), pass(2, 818, 2)}}},
      {"a file made in a folder after its folder above was renamed, renamed again and the folder with the file deleted, the renames late behind the deletion", {3, {newFolder("P"), newFolder("P/G"), newFile("P/G/a.txt"), replaceByFolder("P/G/a.txt"), newFile("P/G/a.txt/b.txt"), renameTo("P/G", "P/E"), renameTo("P", "E"), newFile("E/E/a.txt/a.txt"), renameTo("E", "F"), del("F/E/a.txt"), renameTo("F", "D"), lag("events", 1, 1), pass(0, 0, 0)}}},
      {"a folder renamed with a folder in it renamed there, then deleted with what it holds, the renames held behind the owner's late record and the deletion of the inner folder late behind the rest", {3, {newFile("b.txt"), lag("users", 1, 3), newFolder("D"), renameTo("b.txt", "a.txt"), invite("bob@vantoro.test"), resend(), newFile("D/x.txt"), renameTo("a.txt", "D/a.txt"), newVersion("D/x.txt", "bob@vantoro.test"), newFolder("D/E", "bob@vantoro.test"), kill("pull.folderMade", 3), newFolder("D/E/F"), renameTo("D/a.txt", "D/E/a.txt"), renameTo("D", "F"), role("bob@vantoro.test", 1), newVersion("F/E/a.txt", "bob@vantoro.test"), lag("events", 3, 4), pass(1, 260, 1), renameTo("F/E/F", "F/E/E"), invite("cid@vantoro.test"), del("F"), pass(4, 10, 2)}}},
      {"a file made in a folder after its folder above was renamed, the folder with it deleted and the file restored and moved out, then the folder above moved, the deletion and that move late", {3, {newFolder("D"), del("D"), newFolder("F"), remakeFolder("F"), renameTo("F", "D"), del("D"), newFolder("P"), pass(1, 908, 2), newFolder("P/G"), kill("placement.recorded", 4), newFile("P/G/a.txt"), replaceByFolder("P/G/a.txt"), newFile("P/G/a.txt/b.txt"), renameTo("P/G", "P/E"), renameTo("P", "E"), newFile("E/E/a.txt/a.txt"), renameTo("E", "F"), del("F/E/a.txt"), renameTo("F", "D"), lag("events", 1, 3), pass(0, 0, 1), restore("D/E/a.txt"), pass(1, 422, 0), renameTo("D/E/a.txt", "D/a.txt"), renameTo("D/E", "E"), replaceByFolder("D/a.txt"), pass(1, 532, 0)}}},
      {"a folder deleted and made again, the new one renamed with a folder in it renamed there, then deleted with what it holds, the renames held behind the owner's late record and the deletion of the inner folder late behind the rest", {3, {newFile("b.txt"), lag("users", 1, 3), newFolder("D"), newFile("doc.txt"), renameTo("doc.txt", "D/doc.txt"), remakeFolder("D"), renameTo("b.txt", "a.txt"), invite("bob@vantoro.test"), newFile("D/x.txt"), renameTo("a.txt", "D/a.txt"), newVersion("D/x.txt", "bob@vantoro.test"), newFolder("D/E", "bob@vantoro.test"), newFolder("D/E/F"), renameTo("D/a.txt", "D/E/a.txt"), renameTo("D", "F"), role("bob@vantoro.test", 1), newVersion("F/E/a.txt", "bob@vantoro.test"), lag("events", 3, 4), pass(1, 0, 0), renameTo("F/E/F", "F/E/E"), invite("cid@vantoro.test"), del("F"), pass(4, 10, 2)}}},
      {"a file moved out of a folder, renamed to the top since, into a new folder of the name it left, the move here before that rename, then the file replaced by a folder and deleted with the new folder", {3, {newFolder("F"), newFolder("F/D"), renameTo("F/D", "F/F"), pass(1, 3, 1), newFolder("F/D"), pass(2, 42, 2), pass(0, 679, 1), renameTo("F", "G"), newFile("G/D/b.txt"), renameTo("G/D", "G/E"), pass(1, 336, 2), renameTo("G/E", "E"), newFolder("G/E"), renameTo("E/b.txt", "G/E/b.txt"), pass(2, 954, 1), renameTo("G", "E/G"), replaceByFolder("E/G/E/b.txt"), del("E/G/E")}}},
      {"a folder read-only past the hold bound renamed into another, that one renamed into a third, a member's file made in the read-only folder by the path through the new names", {3, {invite("ann@vantoro.test"), newFile("x.txt", "ann@vantoro.test"), pass(5, 0, 2), pass(2, 208, 2), pass(5, 675, 0), newFolder("E"), renameTo("E", "P"), newFile("P/b.txt"), holdName("P/E/x.txt", 2), pass(4, 0, 1), newVersion("x.txt"), newVersion("x.txt"), renameTo("P", "E"), renameTo("E/b.txt", "b.txt"), renameTo("x.txt", "y.txt", "ann@vantoro.test"), pass(5, 413, 0), lag("versions", 1, 3), pass(2, 347, 1), newFolder("G"), newVersion("y.txt", "ann@vantoro.test"), newVersion("b.txt"), replaceByFolder("b.txt", "ann@vantoro.test"), pass(4, 49, 1), renameTo("b.txt", "P"), lag("files", 1, 2), pass(4, 282, 2), newFolder("E/D"), unwritable("E", 0), pass(3, 727, 1), holdName("G", 2), renameTo("E/D/a.txt", "a.txt"), newFile("b.txt"), pass(1, 354, 2), newFile("E/D/a.txt"), newFile("E/x.txt", "ann@vantoro.test"), pass(4, 878, 1), kill("rename.replayed", 5), pass(1, 717, 2), pass(1, 0, 0), del("E/D", "ann@vantoro.test"), renameTo("E", "P/E", "ann@vantoro.test"), pass(2, 220, 0), renameTo("P", "G/P"), newFolder("G/P/D"), pass(5, 0, 2), newFile("G/P/E/a.txt", "ann@vantoro.test")}}},
      {"a file renamed, killed after the move, a file of the user's made by the name it left before the next start, the new name then replaced by a folder", {3, {newFile("y.txt"), invite("cid@vantoro.test"), newVersion("y.txt"), newVersion("y.txt"), newVersion("y.txt", "cid@vantoro.test"), resend(), pass(3, 338, 1), renameTo("y.txt", "a.txt"), role("cid@vantoro.test", 1), invite("ann@vantoro.test"), kill("event.moved", 1), pass(2, 0, 0), holdName("y.txt", 3), pass(4, 318, 2), replaceByFolder("a.txt"), newFolder("a.txt/E", "cid@vantoro.test"), pass(1, 398, 0), pass(2, 443, 2)}}},
      {"a folder that replaced a file read-only past the hold bound, a member moving it into another folder, that rename late, a file then made by the name it left", {2, {pass(5, 895, 1), newFile("b.txt"), newFile("a.txt"), renameTo("a.txt", "doc.txt"), replaceByFolder("b.txt"), newFolder("b.txt/F"), newFolder("b.txt/F/D"), newFolder("E"), pass(5, 277, 2), pass(5, 758, 1), pass(3, 0, 0), unwritable("b.txt", 0), pass(4, 332, 0), renameTo("b.txt/F", "E/F"), invite("cid@vantoro.test"), lag("events", 1, 4), pass(2, 709, 0), renameTo("b.txt", "E/b.txt", "cid@vantoro.test"), pass(1, 679, 0), newFolder("E/E"), newFile("b.txt"), pass(2, 74, 2)}}},
      {"a folder that replaced a file moved into a folder renamed there since and deleted after, the move held behind a read-only folder until that deletion came first, with kills and a restart", {3, {resend(), newFolder("E"), renameTo("E", "D"), newFile("D/a.txt"), newFile("D/b.txt"), newFolder("D/D"), renameTo("D/a.txt", "D/D/a.txt"), replaceByFolder("D/b.txt"), kill("event.remade", 5), renameTo("D/D", "D/E"), pass(4, 939, 0), renameTo("D/E/a.txt", "D/a.txt"), replaceByFolder("D/a.txt"), renameTo("D/a.txt", "D/E/a.txt"), pass(0, 476, 1), renameTo("D/b.txt", "D/E/a.txt/b.txt"), renameTo("D/E/a.txt", "D/E/G"), unwritable("D", 3), del("D/E"), restore("D/a.txt"), renameTo("D/a.txt", "a.txt"), kill("event.removed", 4), kill("placement.recorded", 3), restart(), pass(1, 114, 0)}}},
      {"a folder renamed while held behind an earlier rename, killed once its move is made on disk as it is tried again, a folder made before it in a folder moved into it coming late, after the next start", {2, {invite("cid@vantoro.test"), lag("events", 2, 1), newFolder("P", "cid@vantoro.test"), pass(5, 0, 0), newFile("y.txt", "cid@vantoro.test"), newFolder("G", "cid@vantoro.test"), renameTo("G", "P/G"), holdName("F/G/b.txt", 4), newVersion("y.txt"), newFolder("G"), del("y.txt"), pass(2, 374, 1), newFile("P/G/b.txt"), newVersion("P/G/b.txt"), pass(0, 404, 2), newFolder("P/D"), renameTo("P", "G/P"), del("G/P/G/b.txt", "cid@vantoro.test"), lag("files", 1, 3), holdName("F", 3), renameTo("G", "F", "cid@vantoro.test"), remakeFolder("F/P/D", "cid@vantoro.test"), del("F/P/b.txt"), pass(0, 126, 0), pass(0, 0, 0), del("F/P/D"), renameTo("a.txt", "F/P/a.txt"), kill("event.moved", 2), pass(2, 226, 1), renameTo("G", "F/G", "ann@vantoro.test")}}},
      {"a folder made by a member in a folder read-only for passes that span the hold bound, renamed out of it to the top, a file and a folder made in it there", {2, {invite("bob@vantoro.test"), newFolder("G"), invite("cid@vantoro.test"), pass(3, 64, 1), unwritable("G", 4), newFolder("G/D", "cid@vantoro.test"), renameTo("b.txt", "G/D/b.txt"), renameTo("G/D", "D", "bob@vantoro.test"), newFile("D/y.txt"), pass(3, 269, 0), newFolder("D/P"), pass(5, 289, 2)}}},
      {"a file deleted in a folder moved into a file replaced by a folder, that one renamed to the moved folder's name, the folder's record late behind its rename and the deletion behind both, with restarts, kills and names held", {3, {newFolder("D"), renameTo("D", "G"), lag("users", 3, 3), unwritable("G", 1), newFile("a.txt"), renameTo("a.txt", "doc.txt"), newVersion("doc.txt"), pass(4, 211, 0), del("F/G"), renameTo("doc.txt", "y.txt"), remakeFolder("P"), remakeFolder("P"), restart(), remakeFolder("P"), holdName("G/E", 2), replaceByFolder("y.txt"), newFile("x.txt"), kill("placement.recorded", 2), newFile("P/doc.txt"), newFolder("D"), newFile("D/b.txt"), restart(), newFolder("y.txt/G/F"), newFile("y.txt/G/F/b.txt"), del("D/b.txt"), holdName("F/G", 1), restart(), resend(), renameTo("D", "y.txt/D"), renameTo("y.txt", "D"), kill("rename.replayed", 5), lag("events", 3, 3), renameTo("D/G/F", "D/D/F"), pass(3, 799, 1)}}},
      {"a folder made in a folder renamed twice and deleted, its record here after the second rename and the deletion, the first rename late behind it, a new folder made by the name it had", {3, {newFolder("E"), renameTo("E", "G"), invite("cid@vantoro.test"), role("cid@vantoro.test", 3), newFile("G/x.txt"), pass(2, 327, 2), newFolder("G/D"), renameTo("G", "D"), renameTo("D", "F"), del("F"), newFolder("G"), pass(3, 303, 1)}}},
      {"a file deleted in a folder moved into a file replaced by a folder, that one renamed to the moved folder's name, the deletion's stream lagging", {3, {newFile("y.txt"), replaceByFolder("y.txt"), newFolder("D"), newFile("D/b.txt"), del("D/b.txt"), renameTo("D", "y.txt/D"), renameTo("y.txt", "D"), lag("events", 2, 1), pass(0, 0, 0), pass(0, 0, 2)}}},
      {"a file restored and renamed into a folder made in a folder read-only past the hold bound, a member's file then made by the name it left", {2, {newFile("doc.txt"), newFolder("D"), pass(2, 0, 0), del("doc.txt"), newFolder("D/D"), unwritable("D", 0), restore("doc.txt"), invite("cid@vantoro.test"), renameTo("doc.txt", "D/D/doc.txt"), pass(0, 0, 0), restore("doc.txt", "cid@vantoro.test")}}},
      {"a folder made in a folder read-only past the hold bound, the read-only one then renamed by a member and a file made in the folder by the new path", {2, {newFolder("D"), pass(2, 0, 0), newFolder("D/D"), unwritable("D", 0), invite("ann@vantoro.test"), pass(5, 0, 2), pass(5, 0, 0), renameTo("D", "E", "ann@vantoro.test"), newFile("E/D/a.txt"), pass(0, 930, 0)}}},
      {"a folder renamed below a file by a hostile record, a folder in it moved into another, then it deleted, a folder made in the moved one and that one deleted, its move into the history only", {2, {newFolder("G"), newFile("b.txt"), newFolder("G/E"), newFolder("E"), renameIntoFile("G", "b.txt/G"), renameTo("G/E", "E/E"), del("G"), newFolder("E/E/D"), del("E/E"), pass(0, 0, 0)}}},
      {"a folder moved out of a folder to the top, its rename late behind a lagging stream and a file in it renamed and changed, the folder it left read-only past the hold bound before the rename comes, with restarts", {3, {newFolder("D"), renameTo("y.txt", "D/y.txt"), renameTo("D/y.txt", "D/a.txt"), invite("ann@vantoro.test"), resend(), pass(4, 342, 2), pass(3, 801, 1), pass(4, 828, 0), role("ann@vantoro.test", 1), newFolder("D/D"), kill("event.removed", 4), pass(4, 798, 1), pass(1, 440, 1), pass(3, 0, 2), newFolder("D/F"), newFolder("D/E"), newVersion("D/G/y.txt"), invite("bob@vantoro.test"), restart(), pass(2, 984, 2), newFile("D/E/y.txt", "bob@vantoro.test"), renameTo("D/G", "D/D/G", "ann@vantoro.test"), renameTo("D/E/y.txt", "D/E/a.txt", "ann@vantoro.test"), newVersion("D/E/a.txt", "bob@vantoro.test"), restart(), lag("files", 3, 3), newVersion("D/D/G/y.txt", "ann@vantoro.test"), lag("events", 3, 2), newVersion("D/E/a.txt"), newVersion("D/a.txt", "bob@vantoro.test"), renameTo("D/E", "E", "ann@vantoro.test"), pass(5, 0, 1), renameTo("E/a.txt", "a.txt", "bob@vantoro.test"), unwritable("D", 0), resend(), renameTo("D/a.txt", "D/D/G/a.txt", "ann@vantoro.test"), renameTo("D/D/G", "D/F/G", "ann@vantoro.test"), restore("D/a.txt"), pass(3, 490, 0), pass(4, 915, 0)}}},
      {"a folder made in a folder and moved out to the top, its record late behind the move, the folder it was made in read-only past the hold bound before the record comes", {3, {newFolder("D"), invite("ann@vantoro.test"), pass(0, 0, 0), newFolder("D/E"), restart(), lag("files", 3, 3), renameTo("D/E", "E", "ann@vantoro.test"), pass(5, 0, 1), unwritable("D", 0), pass(3, 490, 0), pass(4, 915, 0)}}},
      {"a file made in a folder and changed, the folder made again, another file renamed into the new one by the first one's name, the first one's deletion late; then the new folder made again too", {2, {newFolder("G"), newFile("a.txt"), newFile("G/a.txt"), newVersion("G/a.txt"), remakeFolder("G"), lag("events", 2, 3), renameTo("a.txt", "G/a.txt"), pass(3, 0, 0), remakeFolder("G"), pass(0, 0, 0)}}},
      {"a file made in a folder and changed, the folder made again, another file renamed into the new one by the first one's name before its content came, the first one's deletion and the second one's content late past the hold bound", {2, {newFolder("G"), newFile("a.txt"), newFile("G/a.txt"), newVersion("G/a.txt"), remakeFolder("G"), lag("events", 2, 5), lag("versions", 2, 5), renameTo("a.txt", "G/a.txt"), pass(5, 0, 0), pass(5, 0, 0), pass(5, 0, 0), pass(5, 0, 0), pass(0, 0, 0)}}},
      {"a folder renamed into another, that one renamed to its name, both renames held behind a read-only folder and made moot by the deletions of both, a folder made in the inner one by the path through both names, a folder moved out of it first and filled, the deletions late", {3, {newFile("doc.txt"), replaceByFolder("doc.txt"), renameTo("doc.txt", "G"), newFolder("F"), renameTo("G", "E"), renameTo("F", "P"), newFolder("P/F"), newFile("P/F/a.txt"), newFile("b.txt"), replaceByFolder("P/F/a.txt"), pass(0, 136, 1), unwritable("P", 3), lag("files", 3, 1), kill("placement.renamed", 5), newFile("P/y.txt"), renameTo("P", "E/P"), renameTo("E", "P"), renameTo("P/P/F/a.txt", "P/a.txt"), unwritable("P/a.txt", 1), pass(3, 99, 0), replaceByFolder("P/P/y.txt"), restart(), del("P/P"), pass(1, 998, 2), newFolder("P/a.txt/P"), remakeFolder("P/a.txt/P"), del("P")}}},
      {"a folder read-only past the hold bound deleted and made again, the folder above renamed, a folder made in the new one, the new one moved into a sibling and a member's file made in the folder made in it", {2, {newFolder("D"), newFolder("D/G"), newFolder("D/D"), newFile("D/G/x.txt"), invite("cid@vantoro.test"), pass(4, 0, 0), unwritable("D/G", 0), remakeFolder("D/G"), renameTo("D", "F", "cid@vantoro.test"), pass(3, 0, 0), newFolder("F/G/G"), renameTo("F/G", "F/D/G", "cid@vantoro.test"), newFile("F/D/G/G/b.txt", "cid@vantoro.test")}}},
      {"a folder read-only past the hold bound, a folder given up in it, the read-only one renamed while that one moves to the top, then moved into it, and that one renamed to the read-only one's name, a member's file made in the read-only one", {2, {newFolder("G"), pass(2, 0, 0), unwritable("G", 0), newFolder("G/G"), renameTo("G", "F"), invite("ann@vantoro.test"), renameTo("F/G", "G", "ann@vantoro.test"), renameTo("F", "E"), renameTo("E", "D", "ann@vantoro.test"), renameTo("D", "G/D"), pass(3, 0, 0), renameTo("G", "D", "ann@vantoro.test"), newFile("D/D/x.txt", "ann@vantoro.test")}}},
      {"a folder made in a folder that was then moved into a folder replacing a file, that one renamed to the first one's old name, the new folder's record late behind the renames, then deleted", {2, {newFolder("D"), newFile("y.txt"), replaceByFolder("y.txt"), renameTo("D", "G"), newFolder("D"), lag("files", 1, 1), newFolder("G/P"), renameTo("G", "y.txt/G"), renameTo("y.txt", "G"), del("G/G/P"), pass(0, 0, 0)}}},
      {"a folder deleted while the folder it lies in is read-only a pass, that folder renamed twice, deleted and made again, the new one moved into a new folder of the first one's name and deleted with it, delivered out of order", {3, {newFile("doc.txt"), replaceByFolder("doc.txt"), newFolder("F"), del("F"), newFolder("G"), newFolder("G/G"), del("doc.txt"), pass(4, 0, 0), del("G/G"), unwritable("G", 1), renameTo("G", "D"), newFolder("D/D"), newFolder("G"), renameTo("D", "E"), remakeFolder("E"), renameTo("E", "G/E"), del("G"), pass(3, 821, 0)}}},
      {"a member's folder in a folder made again moved into a folder renamed out of the old one, the new one deleted before that move came here, the folder it went into then renamed on and deleted", {3, {newFolder("G"), unwritable("G", 2), unwritable("G", 2), renameTo("G", "D"), pass(4, 633, 1), newFolder("D/G"), invite("ann@vantoro.test"), renameTo("D/G", "D/E"), renameTo("D/E", "E", "ann@vantoro.test"), remakeFolder("D"), newFolder("D/E", "ann@vantoro.test"), pass(2, 243, 0), holdName("D/doc.txt", 1), renameTo("D/E", "E/E", "ann@vantoro.test"), del("D"), renameTo("E", "G"), newFile("G/E/y.txt", "ann@vantoro.test"), newFolder("D", "ann@vantoro.test"), pass(3, 211, 1), newVersion("G/E/y.txt", "ann@vantoro.test"), del("G")}}},
      {"a member's folder that replaced a file moved into a folder and deleted there while that folder is read-only, then read-only again after passes that find it writable sooner than the held deletion is tried, the two spanning the hold bound", {2, {newFolder("E"), pass(4, 193, 1), newFolder("E/G"), newFolder("D"), renameTo("D", "E/D"), newFile("y.txt"), renameTo("E/G", "G"), renameTo("y.txt", "x.txt"), renameTo("x.txt", "G/x.txt"), invite("cid@vantoro.test"), newFile("E/doc.txt"), newFolder("D"), newFile("D/y.txt", "cid@vantoro.test"), replaceByFolder("D/y.txt", "cid@vantoro.test"), renameTo("E", "P"), renameTo("D/y.txt", "G/y.txt", "cid@vantoro.test"), resend(), pass(5, 563, 1), newVersion("G/x.txt", "cid@vantoro.test"), newFile("G/y.txt/y.txt"), del("G/y.txt", "cid@vantoro.test"), unwritable("G", 4), renameTo("G/x.txt", "G/doc.txt"), pass(4, 347, 2), pass(2, 852, 1), resend(), newFolder("G/G"), role("cid@vantoro.test", 3), replaceByFolder("G/doc.txt"), del("G/G"), unwritable("G", 3), kill("event.removed", 3), pass(5, 421, 2), invite("ann@vantoro.test")}}},
      {"a folder renamed into a folder that replaced a file, the new folder's record late behind a lagging stream and held for the file's name until the file's deletion is made, the rename at the hold bound in the sweep that makes the folder", {3, {holdName("E/P", 2), pass(0, 71, 0), invite("cid@vantoro.test"), pass(5, 842, 1), newFolder("G"), renameTo("G", "E"), newFolder("P"), newFile("P/b.txt", "cid@vantoro.test"), pass(2, 151, 0), newVersion("D/doc.txt"), del("D/doc.txt", "cid@vantoro.test"), kill("rename.replayed", 1), newFile("y.txt", "cid@vantoro.test"), replaceByFolder("y.txt", "cid@vantoro.test"), renameTo("D", "y.txt/D"), lag("files", 2, 3), role("cid@vantoro.test", 3), unwritable("y.txt/D", 2), kill("placement.renamed", 1), renameTo("y.txt/D", "y.txt/E"), role("cid@vantoro.test", 2), newFolder("P"), pass(4, 455, 0), unwritable("P", 4), renameTo("P", "y.txt/P"), pass(5, 524, 2)}}},
      {"a folder renamed while the stream of its rename lags, a new folder made by its old name and a member's folder made in that one, the new one's record late too", {3, {newFolder("P"), lag("files", 3, 4), pass(5, 884, 1), renameTo("P", "E"), newFile("E/doc.txt"), resend(), invite("ann@vantoro.test"), newFolder("P"), newFolder("P/G", "ann@vantoro.test"), lag("events", 2, 4), pass(3, 318, 2), renameTo("P/G/D/E", "P/G/D/F", "ann@vantoro.test"), newVersion("E/y.txt"), newFile("P/G/a.txt", "ann@vantoro.test")}}},
      {"a folder moved out of a folder read-only past the hold bound into a folder at the top, folders made in it by the new path, the read-only one then renamed twice and deleted by a member", {3, {newFolder("E"), renameTo("E", "D"), newFolder("D/P"), renameTo("D/P", "D/D"), pass(4, 784, 1), pass(5, 973, 0), newFolder("D/D/F"), renameTo("D/D/F", "F"), pass(1, 238, 2), newFolder("D/D/D"), newFolder("F/P"), renameTo("F/P/D", "D/D"), invite("cid@vantoro.test"), pass(5, 133, 1), newFile("F/a.txt"), renameTo("D/D", "F/P/D"), newFolder("D/E", "cid@vantoro.test"), newFolder("F/P/D/E"), unwritable("D", 0), pass(3, 119, 2), renameTo("D", "G", "cid@vantoro.test"), renameTo("G", "E"), del("E", "cid@vantoro.test")}}},
      {"a folder moved out of a folder and back, then into a folder at the top again while that one turns read-only past the hold bound, folders made in it, its later renames held behind the first, the read-only one renamed twice and deleted by a member", {3, {pass(5, 0, 0), newFolder("E"), renameTo("E", "D"), newFolder("D/P"), resend(), renameTo("D/P", "D/D"), newFolder("D/D/F"), renameTo("D/D/F", "F"), pass(1, 238, 2), newFolder("D/D/D"), newFolder("F/P"), orphanVersion(1), renameTo("D/D", "F/P/D"), pass(1, 694, 1), renameTo("F/P/D", "D/D"), invite("cid@vantoro.test"), pass(5, 133, 1), newFile("F/a.txt"), renameTo("D/D", "F/P/D"), newFolder("D/E", "cid@vantoro.test"), newFolder("F/P/D/E"), unwritable("D", 0), newFolder("D/E/F"), renameTo("F/P/D", "F/P/P"), del("D/E", "cid@vantoro.test"), role("cid@vantoro.test", 1), pass(3, 119, 2), renameTo("D", "G", "cid@vantoro.test"), renameTo("G", "E"), del("E", "cid@vantoro.test"), renameTo("F/P/P", "F/P/D"), orphanVersion(2), newVersion("F/a.txt"), renameTo("F/P/D", "F/P/G")}}},
      {"a folder renamed into a folder made in it and moved out by its name, then deleted, the rename into it waiting for that folder", {3, {newFolder("P"), renameTo("P", "F"), newFolder("F/P"), renameTo("F/P", "P"), renameTo("F", "P/F"), del("P"), pass(0, 816, 0)}}},
      {"a member's folder moved into a folder renamed twice, the second rename by a member to the moved one's name, then that one deleted, its streams lagging and a kill after the rename", {2, {invite("cid@vantoro.test"), role("cid@vantoro.test", 1), newFolder("D"), renameTo("D", "F"), lag("files", 2, 4), lag("events", 2, 3), newFile("doc.txt"), newFolder("G", "cid@vantoro.test"), renameTo("G", "F/G"), renameTo("F", "G", "cid@vantoro.test"), kill("rename.replayed", 3), invite("ann@vantoro.test"), del("G", "cid@vantoro.test"), pass(2, 0, 0)}}},
      {"a folder made in a folder that took the name of a deleted one, the rename late: it goes into the new one, not the one on its way out", {3, {invite("ann@vantoro.test"), pass(0, 0, 0), resend(), newFolder("E", "ann@vantoro.test"), lag("files", 2, 3), del("E", "ann@vantoro.test"), newFolder("F", "ann@vantoro.test"), renameTo("F", "E"), newFile("doc.txt"), newFolder("E/F"), pass(4, 599, 1)}}},
      {"a folder made in a folder made again by the name of one renamed away, a folder deep in the renamed one moved to the top by the name the new one took before", {2, {newFolder("E"), newFolder("E/E"), newFolder("E/E/E"), invite("ann@vantoro.test"), pass(0, 0, 0), renameTo("E", "F", "ann@vantoro.test"), renameTo("F/E/E", "E"), remakeFolder("F", "ann@vantoro.test"), newFolder("E/D", "ann@vantoro.test"), pass(0, 913, 0)}}},
      {"a move out of a folder still waiting when the folder it leaves is deleted", {2, {newFolder("D"), newFolder("D/D"), renameTo("D", "E"), renameTo("E/D", "D"), del("E"), pass(1, 714, 0)}}},
      {"a name taken by a new folder while the old folder's deletion lags, a folder made in the new one and the new one renamed", {2, {lag("events", 1, 1), newFolder("P"), del("P"), newFolder("P"), newFolder("P/D"), renameTo("P", "D"), pass(5, 387, 0)}}},
      {"a folder made again and renamed onto a name a user's file holds, a kill right after the folder is made", {3, {newFile("a.txt"), newFolder("P"), pass(0, 0, 0), holdName("E", 2), remakeFolder("P"), kill("pull.folderMade", 1), renameTo("P", "E"), pass(5, 837, 2)}}},
      {"a stranger's rename of a folder, a member's file made in a folder below it, and a rename below a file", {2, {newFolder("F"), renameTo("F", "P"), stranger("P", 1), newFolder("P/G"), invite("ann@vantoro.test"), renameTo("P/G", "G"), newFolder("P/G"), newFile("P/G/b.txt", "ann@vantoro.test"), renameIntoFile("G", "P/G/b.txt/G"), newFile("G/b.txt")}}},
      {"a member's file made in a folder whose rename below a file was held, that file then replaced by a folder", {2, {newFile("b.txt"), newFolder("P"), renameIntoFile("P", "b.txt/P"), replaceByFolder("b.txt"), newFile("P/doc.txt")}}},
      {"a member's file made in a folder renamed below a file in another folder, that file then replaced by a folder", {2, {newFolder("F"), newFile("F/y.txt"), newFolder("E"), renameIntoFile("E", "F/y.txt/E"), newFile("E/y.txt"), replaceByFolder("F/y.txt")}}},
      {"a stranger's rename of a folder moved to the top, a member's file made in it", {2, {newFolder("P"), newFolder("P/D"), renameTo("P/D", "D"), stranger("D", 1), newFile("D/x.txt"), pass(0, 570, 0)}}},
      {"a rename of a file by a member whose record lags, in a folder renamed before", {2, {newFolder("E"), newFolder("E/P"), renameTo("E", "D"), pass(4, 0, 0), invite("bob@vantoro.test"), invite("cid@vantoro.test"), newFile("D/P/x.txt"), lag("users", 2, 4), renameTo("D/P/x.txt", "D/P/a.txt", "cid@vantoro.test"), pass(4, 283, 2)}}},
      {"a folder moved into another that is then deleted and made again, a file made in the moved one", {3, {newFolder("G"), pass(5, 0, 1), newFolder("D"), newFile("G/x.txt"), renameTo("G", "D/G"), remakeFolder("D"), pass(2, 38, 1)}}},
      {"a folder with files renamed and deleted, a kill right after the removal", {3, {newFolder("E"), newFile("E/x.txt"), newVersion("E/x.txt"), newFile("E/y.txt"), pass(2, 0, 0), renameTo("E", "D"), del("D"), kill("event.removed", 3), pass(3, 559, 0)}}},
      {"a file moved into a folder, replaced there by a folder that is renamed, the folder above deleted while the rename lags", {3, {newFile("a.txt"), newFolder("F"), renameTo("a.txt", "F/a.txt"), newFolder("P"), newVersion("F/a.txt"), replaceByFolder("F/a.txt"), renameTo("F/a.txt", "F/E"), lag("events", 3, 1), del("F"), pass(2, 200, 0)}}},
      {"a folder made again by another member and moved into a renamed folder, then deleted there", {3, {del("doc.txt"), newFolder("D"), newFile("D/doc.txt"), kill("rename.replayed", 1), lag("files", 3, 1), pass(2, 348, 0), newFolder("E"), renameTo("E", "F"), newFolder("F/F"), pass(3, 56, 1), pass(2, 0, 1), pass(0, 362, 0), kill("event.remade", 4), invite("ann@vantoro.test"), remakeFolder("D", "ann@vantoro.test"), newFile("D/a.txt"), pass(2, 791, 0), renameTo("D", "F/F/D", "ann@vantoro.test"), del("F/F/D"), pass(0, 847, 2)}}},
      {"a folder moved through two names onto a deleted folder's name while the renames lag", {2, {newFolder("D"), newFile("D/y.txt"), newFolder("G"), resend(), newFolder("E"), newFolder("E/F"), newFile("D/a.txt"), remakeFolder("E"), pass(5, 865, 2), pass(0, 624, 0), holdName("E/F", 5), pass(0, 0, 1), del("E"), newFolder("P"), pass(5, 0, 2), lag("events", 1, 3), renameTo("D", "G/D"), renameTo("G/D", "G/E"), renameTo("G/E", "E"), pass(1, 151, 2)}}},
      {"a file renamed in a folder by a member whose record lags, the folder then deleted", {2, {newFile("x.txt"), newFolder("P"), renameTo("x.txt", "P/x.txt"), newFile("P/b.txt"), pass(2, 838, 0), lag("users", 1, 1), renameTo("P/b.txt", "P/a.txt"), del("P"), pass(4, 172, 1)}}},
      {"a folder renamed three times by two members, read-only, a file renamed in it, then deleted and another folder renamed to a name it had", {2, {newFolder("F"), unwritable("F", 0), pass(2, 293, 1), newFile("F/b.txt"), newVersion("F/b.txt"), pass(2, 834, 2), invite("ann@vantoro.test"), renameTo("F", "E"), pass(4, 982, 2), renameTo("E", "G", "ann@vantoro.test"), pass(1, 537, 2), renameTo("G", "F", "ann@vantoro.test"), unwritable("F", 0), newFolder("P"), pass(0, 730, 0), renameTo("F/b.txt", "F/x.txt"), newVersion("F/x.txt"), del("F"), renameTo("P", "G"), pass(3, 734, 0)}}},
      {"a folder made again, moved into another that is then made again, renamed there, a kill right after a folder is made", {3, {pass(0, 878, 1), newFolder("G"), pass(5, 947, 1), remakeFolder("G"), newFolder("D"), newFile("G/x.txt"), renameTo("G", "D/G"), unwritable("D/G", 1), restart(), renameTo("D/G", "D/P"), newVersion("D/P/x.txt"), kill("pull.folderMade", 3), remakeFolder("D"), newFolder("E"), unwritable("E", 2), del("E"), del("D"), kill("placement.renamed", 1), pass(2, 38, 1), newFile("a.txt")}}},
      {"a stranger's rename of a folder a member then moves a folder into, members' files made in it", {2, {restart(), invite("bob@vantoro.test"), newFolder("G", "bob@vantoro.test"), invite("ann@vantoro.test"), newFolder("G/F", "bob@vantoro.test"), role("bob@vantoro.test", 1), newFolder("G/F/D"), replaceByFolder("G/F/a.txt", "ann@vantoro.test"), stranger("G/F/D", 1), pass(2, 209, 0), renameTo("G/F/a.txt", "G/F/D/a.txt", "ann@vantoro.test"), newFolder("G/F/D/a.txt/E", "bob@vantoro.test"), newFile("G/F/D/b.txt", "bob@vantoro.test"), newFolder("G/F/D/F")}}},
      {"a folder renamed onto a name a file had, with a kill right after a move, a restart and read-only folders on the way", {2, {newFile("doc.txt"), newFile("a.txt", "cid@vantoro.test"), renameTo("a.txt", "P/a.txt"), unwritable("P", 3), pass(4, 319, 1), pass(3, 0, 2), renameTo("P/x.txt", "x.txt"), kill("event.moved", 4), replaceByFolder("doc.txt"), newVersion("x.txt"), pass(4, 0, 0), newFolder("doc.txt/P"), renameTo("doc.txt", "E"), pass(4, 916, 2), newFile("doc.txt"), restart(), unwritable("E/P", 3), newFolder("E/P/E"), del("E/P/E"), del("doc.txt"), pass(3, 197, 1), renameTo("E/P", "P"), renameTo("E", "P/E"), pass(2, 964, 2), renameTo("P", "D"), unwritable("D", 4), pass(0, 916, 2), lag("files", 1, 1)}}},
      {"a stranger's rename of a folder, a member's file made in it, a kill right after a held record is made", {2, {newFolder("E"), stranger("E", 1), pass(2, 0, 0), newFile("E/x.txt"), kill("rename.replayed", 1)}}},
      {"a member's file in a folder another member renames while its member record lags, that name then deleted and made again", {3, {newFolder("G"), invite("bob@vantoro.test"), newFolder("P", "bob@vantoro.test"), del("G"), invite("ann@vantoro.test"), pass(2, 660, 1), newFile("P/y.txt", "ann@vantoro.test"), renameTo("P", "D", "bob@vantoro.test"), lag("users", 1, 3), remakeFolder("D"), pass(2, 525, 1)}}},
      {"files replaced by folders in a folder that is renamed, one moved out by a member, deleted there while a stream lags", {2, {newFolder("P"), invite("ann@vantoro.test"), newFolder("P/F"), newFile("P/F/x.txt", "ann@vantoro.test"), newFile("P/F/y.txt", "ann@vantoro.test"), replaceByFolder("P/F/y.txt", "ann@vantoro.test"), newFile("P/F/y.txt/y.txt", "ann@vantoro.test"), pass(3, 0, 0), invite("cid@vantoro.test"), renameTo("P/F/y.txt", "P/y.txt", "cid@vantoro.test"), replaceByFolder("P/F/x.txt"), lag("files", 2, 1), renameTo("P/F", "P/E"), newFile("P/y.txt/a.txt", "cid@vantoro.test"), newVersion("P/y.txt/y.txt", "ann@vantoro.test"), del("P/y.txt/a.txt"), newFolder("P/E/x.txt/F", "ann@vantoro.test"), del("P/y.txt"), pass(4, 584, 0)}}},
      {"a folder made again inside a file replaced by a folder, renamed twice, a member's file moved between folders below it, one of them deleted", {3, {newFile("x.txt"), newVersion("x.txt"), newFile("doc.txt"), newFolder("F"), replaceByFolder("x.txt"), renameTo("F", "D"), invite("bob@vantoro.test"), renameTo("D", "x.txt/D"), newFolder("x.txt/F"), remakeFolder("x.txt/D"), newFile("x.txt/D/y.txt", "bob@vantoro.test"), renameTo("x.txt", "E"), newFile("E/doc.txt", "bob@vantoro.test"), renameTo("E/D/y.txt", "E/F/y.txt", "bob@vantoro.test"), role("bob@vantoro.test", 3), pass(3, 0, 0), renameTo("E", "G"), renameTo("G/F", "G/D/F"), stranger("G/doc.txt", 0), orphanVersion(3), del("G/D/F"), pass(3, 829, 0)}}},
      // Late streams that leave a rename to the history while a later change of its entry waits, and a kill.
      {"two files swap names through a third, the stream of the swap's last rename late a pass",
       {3, {newFile("x.txt"), newFile("y.txt"), pass(1, 0, 0), lag("events", 2, 1), renameTo("x.txt", "a.txt"), renameTo("y.txt", "x.txt"), renameTo("a.txt", "y.txt"), pass(3, 0, 0), pass(3, 0, 0)}}},
      {"two folders swap names through a third, the stream of the swap's first rename late",
       {3, {newFolder("P"), newFolder("D"), newFile("P/x.txt"), newFile("D/y.txt"), pass(1, 0, 0), lag("events", 1, 2), renameTo("P", "E"), renameTo("D", "P"), renameTo("E", "D"), newVersion("P/y.txt"), newVersion("D/x.txt"), pass(3, 88, 0), pass(3, 0, 1)}}},
      {"a folder pulled up out of its folder, that one moved into it, the top deleted and made again, the pulled-up one moved into the new one, a stream late",
       {3, {newFolder("P"), newFolder("P/D"), newFolder("P/D/E"), newFile("P/D/E/x.txt"), pass(1, 0, 0), lag("events", 3, 1), renameTo("P/D/E", "E"), renameTo("P/D", "E/D"), del("P"), newFolder("P"), renameTo("E", "P/E"), pass(3, 0, 0), pass(3, 0, 0)}}},
      {"a file moved into a folder, a new folder made by its old name and the file moved into that, the first folder deleted and the new one renamed to its name, the first move late",
       {3, {newFile("x.txt"), newFolder("P"), pass(1, 0, 0), lag("events", 1, 2), renameTo("x.txt", "P/x.txt"), newFolder("x.txt"), renameTo("P/x.txt", "x.txt/x.txt"), del("P"), renameTo("x.txt", "P"), pass(3, 88, 0), pass(3, 0, 1)}}},
      {"killed after a deletion removed the file, a user's file at its name",
       {2, {newFile("x.txt"), pass(2), del("x.txt"), kill("event.removed", 1), pass(2), holdName("x.txt", 2), pass(3), pass(3)}}},
      {"a folder renamed while the stream of its member's record lags past the wait for a member",
       {2, {newFolder("F"), renameTo("F", "P"), lag("users", 1, 2), pass(5, 0, 1)}}},
      {"a folder renamed away and another renamed to its name, then deleted with its file, the renames late", {3, {newFolder("F"), newFolder("G"), newFile("G/doc.txt"), renameTo("F", "P"), pass(0, 781, 0), renameTo("G", "F"), del("F"), pass(3, 276, 0)}}},
      {"a folder moved out of a renamed folder by a member, renamed twice by a stranger, a file then made in it by a member",
       {2, {newFolder("D"), renameTo("D", "E"), newFolder("E/G"), invite("cid@vantoro.test"), renameTo("E/G", "G", "cid@vantoro.test"), stranger("G", 1), stranger("G", 1), newFile("G/y.txt")}}},
      {"a folder renamed four times by a stranger, a file then made in it by a member",
       {2, {newFolder("G"), stranger("G", 1), stranger("G", 1), stranger("G", 1), stranger("G", 1), newFile("G/y.txt")}}},
      {"a folder renamed below a file, the file replaced by a folder that is renamed, then a stranger's rename of the folder and a member's file made in it",
       {2, {newFile("b.txt"), newFolder("D"), renameIntoFile("D", "b.txt/D"), replaceByFolder("b.txt"), renameTo("b.txt", "E"), stranger("D", 1), newFile("D/x.txt")}}},
      {"a folder made again and renamed below a file by a member, the file replaced by a folder that is renamed, the stream of deletions late, then a stranger's rename of the folder",
       {3, {pass(2, 315, 1), newFolder("P"), renameTo("P", "D"), kill("rename.replayed", 3), newFile("D/doc.txt"), newFile("D/a.txt"), renameTo("D/a.txt", "a.txt"), unwritable("D", 1), renameTo("a.txt", "y.txt"), lag("files", 2, 3), invite("ann@vantoro.test"), orphanVersion(1), remakeFolder("D"), renameTo("y.txt", "b.txt", "ann@vantoro.test"), restore("D/doc.txt"), remakeFolder("D"), renameIntoFile("D", "b.txt/D", "ann@vantoro.test"), kill("placement.renamed", 1), lag("events", 3, 4), kill("event.removed", 4), replaceByFolder("b.txt", "ann@vantoro.test"), newFile("D/y.txt", "ann@vantoro.test"), renameTo("b.txt", "E"), newVersion("x.txt"), stranger("D", 1)}}},
      // Late renames that show where an earlier step put something: what is here is brought to what the box names.
      {"a folder renamed into a folder renamed onto its name and back out, the outer one deleted, a late pass", {3, {newFolder("G"), del("G"), newFolder("D"), pass(0, 0, 0), resend(), newFolder("P"), renameTo("D", "P/D"), newFolder("G"), renameTo("P", "D"), renameTo("D", "G/D"), renameTo("G/D", "D"), del("G"), pass(3, 458, 2)}}},
      {"a file moved into a folder renamed about while another folder takes its folder's names, restored and a new file made by its old name", {2, {newFolder("G"), newFile("a.txt"), renameTo("a.txt", "y.txt"), renameTo("y.txt", "G/y.txt"), newFolder("P"), renameTo("P", "D"), newFolder("D/F"), pass(4, 0, 0), resend(), remakeFolder("G"), renameTo("D", "G/D"), pass(0, 0, 0), renameTo("G/D", "D"), restore("G/y.txt"), renameTo("G", "F"), newFile("F/a.txt"), renameTo("F", "P"), newFile("P/b.txt"), pass(5, 711, 0)}}},
      {"a folder moved into another and deleted with it, a new folder made by its old name, the records late", {3, {newFolder("P"), pass(1, 796, 0), newFolder("E"), newFolder("P/E"), renameTo("P", "E/P"), newFile("E/P/E/doc.txt"), del("E"), newFolder("P"), newFile("P/a.txt"), pass(0, 760, 0)}}},
      {"a folder moved in and out of a folder read-only past the hold bound, a folder made in it renamed and a file made there", {2, {newFolder("E"), pass(5, 0, 0), newFolder("P"), renameTo("P", "E/P"), unwritable("E", 0), pass(3, 0, 0), newFolder("E/P/G"), renameTo("E/P", "P"), unwritable("P", 0), pass(4, 0, 0), renameTo("P/G", "P/D"), newFile("P/D/a.txt")}}},
      {"a folder renamed about with a file in it and a folder made in it, its maker known late", {2, {newFolder("E"), renameTo("E", "F"), newFile("F/x.txt"), renameTo("F", "D"), newVersion("D/x.txt"), renameTo("D", "F"), newFolder("F/D"), lag("users", 1, 3), pass(1, 401, 0), pass(5, 127, 1)}}},
      {"a folder moved into a folder that replaced a file and deleted there by a member invited meanwhile, the files late", {2, {newFile("a.txt"), lag("files", 1, 3), newFolder("D"), invite("bob@vantoro.test"), pass(2, 666, 1), replaceByFolder("a.txt"), renameTo("D", "a.txt/D", "bob@vantoro.test"), del("a.txt/D", "bob@vantoro.test"), pass(4, 315, 2)}}},
      {"folders swapped about through a folder read-only for a while, one renamed into the other and that into a read-only one, a name held by a file of the user's", {3, {newFolder("P"), newFolder("G"), renameTo("G", "P/G"), newFile("P/b.txt"), pass(4, 317, 2), del("P/y.txt"), renameTo("P/G", "G"), renameTo("P", "G/P"), newFolder("D"), unwritable("D", 3), renameTo("D", "P"), renameTo("G", "F"), renameTo("F", "P/F"), unwritable("P/F", 3), holdName("P/E/P/y.txt", 1), pass(2, 129, 2)}}},
  };
  return known;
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
