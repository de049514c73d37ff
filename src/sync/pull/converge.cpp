#include "sync/pull/converge.h"

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "core/datapaths.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/modelwalk.h"
#include "sync/pull/overlay.h"
#include "sync/pull/pullresult.h"
#include "sync/pull/recordstep.h"

namespace {

struct Touched {
  bool highestRead = false;
  bool startRead = false;  // the rows start-up's recovery named were read
  ProviderOrder highest = modelwalk::kBeforeAll;  // the latest place of a record applied to the box
  std::set<std::string> subjects;
  std::set<std::string> paths;
  std::set<int64_t> rows;
};
// Per box, on the pull thread (start-up's recovery runs before it, on its own thread).
thread_local std::map<int64_t, Touched> touched;

// The latest place of the records the box has rows of (files, events), read once.
ProviderOrder highestApplied(int64_t boxId) {
  ProviderOrder highest = modelwalk::kBeforeAll;
  for (const char* table : {"files", "events"}) {
    if (sqlQuery(std::string("select microTime, nodeId, serverId from ") + table +
                     " where boxId = ? and serverId > 0 order by microTime desc, nodeId desc, serverId desc limit 1",
                 {boxId}, 1, 1) == 0)
      highest = std::max(highest, modelwalk::orderRow(0));
    (void)sqlFinish();
  }
  return highest;
}

struct Row {
  int64_t id = 0;
  std::string name;
  int64_t perms = 0;
  std::string subject;
  ProviderOrder made;
};

bool readRow(int64_t boxId, int64_t id, Row& r) {
  bool found = false;
  if (sqlQuery("select name, perms, nodeId, serverId, microTime from files where id = ? and boxId = ?", {id, boxId}, 1,
               1) == 0) {
    found = sqlInt64(3) > 0;
    r.id = id;
    r.name = sqlText(0);
    r.perms = sqlInt64(1);
    r.subject = "f|" + numText(sqlInt64(2)) + "|" + numText(sqlInt64(3));
    r.made = {sqlInt64(4), sqlInt64(2), sqlInt64(3)};
  }
  (void)sqlFinish();
  return found;
}

bool liveRowAt(int64_t boxId, const std::string& path, int64_t except) {
  bool taken = false;
  if (sqlQuery("select 1 from files where boxId = ? and name = ? and id != ? and 0 = perms & " +
                   numText(FILE_PERM_DELETED) + " limit 1",
               {boxId, path, except}, 1, 1) == 0)
    taken = true;
  (void)sqlFinish();
  return taken;
}

// The live row's entry goes from `here` to `to` (its rows along), on disk
// through the journalled step when it is there.
int64_t moveRow(int64_t boxId, const std::string& boxName, const Row& r, const std::string& to) {
  VLOG(LL_VERB, "The entry " + boxName + "/" + r.name + " goes where the box names it: " + to);
  const int err = moveRowEntry(boxId, boxName, r.id, r.name, to, "event.remade");
  if (err == STEP_NOTED) return PULL_ABORT;
  if (err != 0) return PULL_HELD;
  removeFoldersLeftEmpty(boxId, boxName, r.name);
  return PULL_APPLIED;
}

// One row against where the box names it now.
int64_t compareRow(int64_t boxId, const std::string& boxName, const Row& r) {
  if (r.name.empty()) return PULL_APPLIED;  // the box's top folder
  BoxModel& model = boxModel(boxId);
  // From its record's path, or from its own last rename (the same place in
  // an honest history, and the one that counts where a rename's place lies
  // before the record it renames).
  std::string named = model.recordPathOf(r.id, r.name, r.made);
  ProviderOrder from = r.made;
  if (ModelRule own; BoxModel::ownHistoryRename(r.id, BoxModel::OwnRename::Last, from, own)) {
    named = own.to;
    from = own.order;
  }
  // Its own change after that waits here or was given up, or it lies
  // elsewhere than the box names it (a rename by no member made here, a
  // folder's late rename it went along with): the overlay says where it is,
  // and puts it back. A held change of it before the one that placed it was
  // taken over by that one (it goes into the history only) and keeps nothing.
  if (model.changedAfter(r.subject, from) || liesElsewhere(boxId, r.id)) return PULL_APPLIED;
  if (!isValidBoxPath(named)) return PULL_APPLIED;
  const std::string target = model.forward(named, from, r.subject);
  if (!isValidBoxPath(target)) return PULL_APPLIED;
  if (r.perms & FILE_PERM_DELETED) {
    // In the trash: rows only, by the name the box gives it there.
    if (target != r.name) {
      VLOG(LL_VERB, "The deleted row " + r.name + " takes the name the box gives it in the trash: " + target);
      (void)sqlExec("update files set name = ? where id = ?", {target, r.id});
    }
    return PULL_APPLIED;
  }
  const BoxEntry folder = model.entryNow(BoxModel::parentOf(target));
  if (folder.spot != BoxEntry::Spot::Placed || (!folder.folder && !folder.here.empty())) return PULL_HELD;
  const std::string to = BoxModel::join(folder.here, BoxModel::baseOf(target));
  if (to == r.name) return PULL_APPLIED;
  if (BoxModel::below(to, r.name) || liveRowAt(boxId, to, r.id) || !boxEntryAbsent(boxName, to)) return PULL_HELD;
  return moveRow(boxId, boxName, r, to);
}

// The rows right below `folder` (live and in the trash).
std::vector<int64_t> rowsBelow(int64_t boxId, const std::string& folder) {
  std::vector<int64_t> out;
  const SqlCondition below = sqlPrefixRange(folder + "/");
  SqlArgs args{boxId};
  args.insert(args.end(), below.args.begin(), below.args.end());
  args.push_back(folder);
  if (sqlQuery("select id from files where boxId = ? and " + below.sql +
                   " and instr(substr(name, length(?) + 2), '/') = 0",
               args, 0, 1) == 0)
    while (sqlNext()) out.push_back(sqlInt64(0));
  (void)sqlFinish();
  return out;
}

// The row and everything below it, each in a step of its own, a folder
// before what it holds. The rows that cannot go where the box names them yet
// land in `left`.
int64_t compareBelow(int64_t boxId, const std::string& boxName, int64_t first, std::set<int64_t>& seen,
                     std::set<int64_t>& left) {
  std::deque<int64_t> work{first};
  while (!work.empty()) {
    const int64_t id = work.front();
    work.pop_front();
    if (!seen.insert(id).second) continue;
    Row r;
    const int64_t result = applyAsOneStep([&] {
      if (!readRow(boxId, id, r)) return PULL_IGNORED;
      return compareRow(boxId, boxName, r);
    });
    if (result == PULL_ABORT) return PULL_ABORT;
    if (result == PULL_IGNORED) continue;
    if (result == PULL_HELD) left.insert(id);
    if (!readRow(boxId, id, r) || r.name.empty() || !(r.perms & FILE_PERM_FOLDER)) continue;
    for (const int64_t below : rowsBelow(boxId, r.name)) work.push_back(below);
  }
  return PULL_APPLIED;
}

// The rows at `path` here, live or in the trash, and those below it whose
// folder has no row here (the rows below one that has are reached through it).
std::vector<int64_t> rowsAt(int64_t boxId, const std::string& path) {
  std::vector<int64_t> out;
  if (sqlQuery("select id from files where boxId = ? and name = ?", {boxId, path}, 0, 1) == 0)
    while (sqlNext()) out.push_back(sqlInt64(0));
  (void)sqlFinish();
  if (out.empty())
    for (const int64_t below : rowsBelow(boxId, path)) out.push_back(below);
  return out;
}

int64_t rowOfSubject(int64_t boxId, const std::string& subject) {
  const size_t a = subject.find('|'), b = subject.rfind('|');
  if (a == std::string::npos || b == a) return 0;
  int64_t row = 0;
  if (sqlQuery("select id from files where nodeId = ? and boxId = ? and serverId = ? limit 1",
               {std::atoll(subject.c_str() + a + 1), boxId, std::atoll(subject.c_str() + b + 1)}, 1, 1) == 0)
    row = sqlInt64(0);
  (void)sqlFinish();
  return row;
}

}  // namespace

bool appliedOutOfOrder(int64_t boxId, const ProviderOrder& at) {
  Touched& t = touched[boxId];
  if (!t.highestRead) {
    t.highestRead = true;
    t.highest = highestApplied(boxId);
  }
  const bool late = at < t.highest;
  t.highest = std::max(t.highest, at);
  return late;
}

void noteTouched(int64_t boxId, const std::string& subject, const std::vector<std::string>& paths) {
  Touched& t = touched[boxId];
  t.subjects.insert(subject);
  for (const std::string& p : paths)
    if (isValidBoxPath(p)) t.paths.insert(p);
}

bool stepFinishedAtStart(int64_t boxId, int64_t row) {
  const bool finished = sqlQuery("select 1 from settings where section = ? and key = ?",
                                 {PULL_TO_COMPARE, numText(boxId) + "|" + numText(row)}, 1, 1) == 0;
  (void)sqlFinish();
  return finished;
}

int64_t convergeTouched(int64_t boxId, const std::string& boxName) {
  Touched& t = touched[boxId];
  // The steps start-up finished: once per process, when the box's first pass ends.
  bool fromStart = false;
  if (!t.startRead) {
    t.startRead = true;
    for (const int64_t row : rowsToCompare(boxId)) {
      t.rows.insert(row);
      fromStart = true;
    }
  }
  if (t.subjects.empty() && t.rows.empty() && t.paths.empty()) return PULL_APPLIED;
  std::set<int64_t> rows = std::move(t.rows);
  t.rows.clear();
  for (const std::string& s : t.subjects)
    if (const int64_t row = rowOfSubject(boxId, s); row != 0) rows.insert(row);
  t.subjects.clear();
  for (const std::string& p : t.paths)
    for (const int64_t row : rowsAt(boxId, p)) rows.insert(row);
  t.paths.clear();
  OwnTransaction transaction;
  std::set<int64_t> seen, left;
  for (const int64_t row : rows) {
    if (compareBelow(boxId, boxName, row, seen, left) == PULL_ABORT) {
      // What was not looked at yet is looked at after the next pass.
      for (const int64_t r : rows)
        if (!seen.count(r)) t.rows.insert(r);
      return PULL_ABORT;
    }
  }
  // What cannot go where the box names it yet is looked at again after the next pass.
  t.rows.insert(left.begin(), left.end());
  if (fromStart) comparedRows(boxId);
  return PULL_APPLIED;
}
