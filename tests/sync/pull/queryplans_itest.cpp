// The pull's statements on paths and on the history read what they find: every statement a pull prepares on files or events plans, by SQLite's own planner on the program's schema and indexes, as an index search, never a scan of either table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/threadblock.h"
#include "store/dbconst.h"
#include "sync/pull/events_fixture.h"

namespace {

using PJson = vt::Standin::Json;

// Every statement run on the thread's connection while it lives: each text
// with a few of the forms it ran in, bound values in place (SQLite plans a
// LIKE by its pattern's value, so a plan is read with the values it ran with).
class StatementsSeen {
 public:
  StatementsSeen() { (void)sqlite3_trace_v2(threadBlock().db, SQLITE_TRACE_STMT, &StatementsSeen::onStatement, this); }
  ~StatementsSeen() { stop(); }
  StatementsSeen(const StatementsSeen&) = delete;
  StatementsSeen& operator=(const StatementsSeen&) = delete;
  void stop() { (void)sqlite3_trace_v2(threadBlock().db, 0, nullptr, nullptr); }

  // "<plan line> <- <statement>" for every plan step that reads the table
  // files or events (by its name or by an alias of it) beyond what it looks
  // for: a scan, through an index (all of it, or all of a partial index) or
  // not, and a search that names no entry, path or record, only the box (and
  // a kind, or a range of the provider's order): all of a box's rows, or all
  // of its history from some place on.
  std::vector<std::string> scans() const {
    std::vector<std::string> out;
    for (const auto& [text, forms] : seen_) {
      const std::set<std::string> names = namesOfTables(text);
      if (names.empty()) continue;
      // The pass's look at the highest numbers per node skips over the nodes
      // by min() and takes each one's max(): one index entry each, which the
      // plan shows as a search of the whole index.
      if (text.find("with recursive here(") == 0) continue;
      for (const std::string& form : forms)
        eachPlanStep(form, out, [&](const std::string& detail) {
          const bool scan = detail.rfind("SCAN ", 0) == 0;
          if (!scan && detail.rfind("SEARCH ", 0) != 0) return;
          const size_t from = scan ? 5 : 7;
          if (!names.count(detail.substr(from, detail.find(' ', from) - from))) return;
          if (scan || readsARange(detail)) out.push_back(detail + " <- " + form.substr(0, 300));
        });
    }
    return out;
  }
  // "<plan line> <- <statement>" for every plan step of a statement that
  // names `section` (bound) which reads the table settings by no more than a
  // section: all of its notes, of every box and key.
  std::vector<std::string> sectionReads(const std::string& section, size_t* statements = nullptr) const {
    std::vector<std::string> out;
    size_t naming = 0;
    for (const auto& [text, forms] : seen_) {
      if (text.find("settings") == std::string::npos) continue;
      for (const std::string& form : forms) {
        if (form.find("'" + section + "'") == std::string::npos) continue;
        ++naming;
        eachPlanStep(form, out, [&](const std::string& detail) {
          if (detail.rfind("SCAN settings", 0) != 0 && detail.rfind("SEARCH settings", 0) != 0) return;
          const size_t open = detail.find(" (");
          const std::string terms = open == std::string::npos ? "" : detail.substr(open);
          if (terms.find("key>") == std::string::npos && terms.find("key=") == std::string::npos)
            out.push_back(detail + " <- " + form.substr(0, 300));
        });
      }
    }
    if (statements) *statements = naming;
    return out;
  }
  size_t texts() const { return seen_.size(); }
  int64_t total() const { return total_; }

 private:
  // `visit` gets each step of the statement's plan (by SQLite's planner, on
  // the thread's connection); a statement that cannot be planned is said in `out`.
  template <typename Visit>
  static void eachPlanStep(const std::string& form, std::vector<std::string>& out, Visit visit) {
    sqlite3* db = threadBlock().db;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("explain query plan " + form).c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.push_back(std::string("(not planned: ") + sqlite3_errmsg(db) + ") <- " + form);
      return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) visit(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))));
    sqlite3_finalize(st);
  }
  // Whether a search step ("SEARCH f USING INDEX i (boxId=? AND ...)") pins
  // no column but the box and the kind of record (a range of names below a
  // path pins the path).
  static bool readsARange(const std::string& detail) {
    if (detail.find("PRIMARY KEY") != std::string::npos) return false;
    const size_t index = detail.find(" INDEX ");
    const size_t open = index == std::string::npos ? std::string::npos : detail.find(" (", index);
    if (open == std::string::npos) return true;
    static const std::regex equal(R"((?:^|AND )([A-Za-z_0-9]+)=\?)");
    const std::string terms = detail.substr(open + 2);
    // A range of names is what a prefix of a path names: the entries below it.
    if (terms.find("name>?") != std::string::npos) return false;
    for (auto it = std::sregex_iterator(terms.begin(), terms.end(), equal); it != std::sregex_iterator(); ++it)
      if ((*it)[1] != "boxId" && (*it)[1] != "type") return false;
    return true;
  }
  static int onStatement(unsigned type, void* self, void* p, void* x) {
    if (type != SQLITE_TRACE_STMT || static_cast<const char*>(x)[0] == '-') return 0;  // a trigger's part
    auto* s = static_cast<StatementsSeen*>(self);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    if (!text) return 0;
    ++s->runs_[text];
    ++s->total_;
    std::set<std::string>& forms = s->seen_[text];
    if (forms.size() >= 3) return 0;
    if (char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
      forms.insert(expanded);
      sqlite3_free(expanded);
    }
    return 0;
  }
  // The names by which a statement reads the tables files and events.
  static std::set<std::string> namesOfTables(const std::string& sql) {
    static const std::set<std::string> notAlias = {"where", "join", "on", "set", "left", "inner", "cross", "order",
                                                   "group", "limit", "values", "using", "indexed", "natural", "union",
                                                   "select", "default", "as", "except", "intersect", "not", "returning"};
    static const std::regex table(R"(\b(files|events)\b(?:\s+(?:as\s+)?([A-Za-z_][A-Za-z0-9_]*))?)",
                                  std::regex::icase);
    std::set<std::string> out;
    const std::string lower = [&] {
      std::string l = sql;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l;
    }();
    if (lower.rfind("select", 0) != 0 && lower.rfind("update", 0) != 0 && lower.rfind("delete", 0) != 0 &&
        lower.rfind("insert", 0) != 0 && lower.rfind("with", 0) != 0)
      return out;
    for (auto it = std::sregex_iterator(lower.begin(), lower.end(), table); it != std::sregex_iterator(); ++it) {
      out.insert((*it)[1]);
      if ((*it)[2].matched && !notAlias.count((*it)[2])) out.insert((*it)[2]);
    }
    return out;
  }
  std::map<std::string, std::set<std::string>> seen_;
  std::map<std::string, int64_t> runs_;
  int64_t total_ = 0;
};

class QueryPlans : public vt::EventsHome {
 protected:
  // `n` files posted at once, pulled; their numbers at the provider by name.
  std::map<std::string, std::pair<int64_t, int64_t>> postedFiles(const std::string& prefix, int n) {
    PJson records = PJson::array();
    for (int i = 0; i < n; ++i) records.push_back(fileRecord(prefix + std::to_string(i) + ".txt", 0x2000 | 0644));
    seed(records);
    EXPECT_EQ(pullAll(), 0);
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    for (const std::string& r : rows("select name || '|' || nodeId || '|' || serverId from files where boxId = " + box() +
                                     " and name like '" + prefix + "%'")) {
      const size_t a = r.find('|'), b = r.find('|', a + 1);
      out[r.substr(0, a)] = {std::stoll(r.substr(a + 1, b - a - 1)), std::stoll(r.substr(b + 1))};
    }
    EXPECT_EQ(out.size(), static_cast<size_t>(n));
    return out;
  }
  // A rename of the named file by the member "friend", placed in the
  // provider's order at `microTime`.
  PJson renameRecord(const std::pair<int64_t, int64_t>& numbers, const std::string& from, const std::string& to,
                     int64_t microTime) {
    PJson e = rawEvent(++nextRaw_, EVENT_RENAMED, numbers.first, std::to_string(numbers.second), from, to);
    e["microTime"] = std::to_string(microTime);
    return e;
  }
  // Pulls until the provider has nothing more (its replies come in pages).
  int64_t pullAll() {
    int64_t rc = 1;
    for (int page = 0; page < 500 && rc == 1; ++page) rc = pull();
    return rc;
  }
  int64_t lastMade() const { return count("select max(microTime) from files where boxId = " + box()); }
  int64_t nextRaw_ = 100;
};

// A member renames thousands of files, each into a folder of its own that
// the box does not have: every rename is held for its folder, and each hold,
// its look at what waits on its path and what its path names, is an index
// search, as are the pull's own statements on the files and the history.
TEST_F(QueryPlans, HeldRenamesIntoDistinctMissingFoldersSearchNotScan) {
  const int n = 1000;
  const auto files = postedFiles("r", n);
  PJson renames = PJson::array();
  int64_t at = lastMade();
  for (const auto& [name, numbers] : files)
    renames.push_back(renameRecord(numbers, name, "missing" + name.substr(1, name.size() - 5) + "/" + name, ++at));
  seed(renames);
  StatementsSeen seen;
  ASSERT_EQ(pullAll(), 0);
  seen.stop();
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords' and key like '" + box() + "|%'"), n)
      << "every rename waits for its folder";
  EXPECT_GT(seen.texts(), 10u);
  EXPECT_EQ(seen.scans(), std::vector<std::string>{});
  // Nor does a hold read again what every other hold is about: the
  // statements of the pull grow with the records, not with their square.
  EXPECT_LE(seen.total(), 100 * n);
}

// A box whose history holds thousands of renames, and a member's node that
// lags: its records come after that history is pulled, each placed before
// it in the provider's order. Where each of them names its entry is found
// by index searches of the history, not by a scan of it per record.
TEST_F(QueryPlans, LateRecordsBeforeALongRenameHistorySearchNotScan) {
  const int n = 1000;
  post("d", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t before = madeAt("d") + 1;
  const auto files = postedFiles("h", n);
  PJson renames = PJson::array();
  int64_t at = lastMade();
  for (const auto& [name, numbers] : files) renames.push_back(renameRecord(numbers, name, "d/" + name, ++at));
  seed(renames);
  ASSERT_EQ(pullAll(), 0);
  ASSERT_EQ(count("select count(*) from events where type = 2 and boxId = " + box()), n);

  for (int i = 0; i < 50; ++i) postLagging("d/late" + std::to_string(i), before + i, 0x2000 | 0644);
  postLagging("lf", before + 50);
  postLagging("lf/inner", before + 51);
  StatementsSeen seen;
  ASSERT_EQ(pullAll(), 0);
  seen.stop();
  EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name like 'd/late%'"), 50);
  EXPECT_GT(seen.texts(), 10u);
  EXPECT_EQ(seen.scans(), std::vector<std::string>{});
}

// Notes of events applied without their actor, of many boxes and senders:
// a member's record that comes seeks those of its own address in its box,
// and reads none of the others.
TEST_F(QueryPlans, AMembersRecordSeeksTheNotesOfItsOwnEventsAppliedWithoutIt) {
  const int n = 2000;
  exec("with recursive i(k) as (select 1 union all select k + 1 from i where k < " + std::to_string(n) +
       ") insert into settings (section, key, value) select 'eventsWithoutActor', (k % 7 + 900) || '|other' || k || "
       "'@vantoro.test|' || k, 'other' || k || '@vantoro.test' from i");
  exec("insert into settings (section, key, value) values ('eventsWithoutActor', '" + box() +
       "|late@vantoro.test|424242', 'late@vantoro.test')");
  std::string code;
  ASSERT_EQ(postBoxInvite(creds_, 0, ROLE_ADMINISTRATOR, "late@vantoro.test", "Late", "", code), 0);
  StatementsSeen seen;
  ASSERT_EQ(pullAll(), 0);
  seen.stop();
  ASSERT_EQ(count("select count(*) from users where boxId = " + box() + " and email = 'late@vantoro.test'"), 1);
  EXPECT_EQ(count("select count(*) from settings where section = 'eventsWithoutActor' and value = 'late@vantoro.test'"),
            0)
      << "its note is found, and goes";
  EXPECT_EQ(count("select count(*) from settings where section = 'eventsWithoutActor'"), n) << "the others stay";
  size_t statements = 0;
  EXPECT_EQ(seen.sectionReads("eventsWithoutActor", &statements), std::vector<std::string>{});
  EXPECT_GT(statements, 0u);
}

}  // namespace
