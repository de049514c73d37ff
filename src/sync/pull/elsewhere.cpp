#include "sync/pull/elsewhere.h"

#include <sys/stat.h>

#include <vector>

#include "core/datapaths.h"
#include "core/log.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/overlay.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/recordstep.h"

namespace {

// Puts the row back where the box names it, when it can go there now.
// PULL_APPLIED when it went (or needs nothing), PULL_HELD when it stays for
// now, PULL_ABORT on the machine's stop.
int64_t putBack(int64_t boxId, const std::string& boxName, const OverlayEntry& e) {
  std::string here;
  int64_t perms = 0;
  if (sqlQuery("select name, perms from files where id = ? and boxId = ?", {e.row, boxId}, 1, 1) == 0) {
    here = sqlText(0);
    perms = sqlInt64(1);
  }
  (void)sqlFinish();
  if (here.empty() || (perms & FILE_PERM_DELETED)) {
    forgetElsewhere(boxId, e.row);
    return PULL_APPLIED;
  }
  BoxModel& model = boxModel(boxId);
  // Its own change after that waits here or was given up: the overlay says
  // where it is, and that change puts it where it goes.
  if (model.changedAfter(e.subject, e.order)) return PULL_HELD;
  // As of its place, moved on by every rename after it, its own among them
  // (one made here before this note, by a member whose record came late).
  const std::string named = model.forward(e.to, e.order, e.subject);
  const BoxEntry folder = model.entryNow(BoxModel::parentOf(named));
  if (folder.spot != BoxEntry::Spot::Placed || !folder.folder) return PULL_HELD;
  const std::string to = BoxModel::join(folder.here, BoxModel::baseOf(named));
  if (to == here) {
    forgetElsewhere(boxId, e.row);
    return PULL_APPLIED;
  }
  const int64_t placed = placeWhereNamed(boxId, boxName, e.row, here, to);
  if (placed == PULL_APPLIED) forgetElsewhere(boxId, e.row);
  return placed;
}

}  // namespace

int64_t placeWhereNamed(int64_t boxId, const std::string& boxName, int64_t row, const std::string& here,
                        const std::string& to) {
  if (BoxModel::below(to, here)) return PULL_HELD;
  bool taken = false;
  if (sqlQuery("select 1 from files where boxId = ? and name = ? and id != ? and 0 = perms & " +
                   numText(FILE_PERM_DELETED) + " limit 1",
               {boxId, to, row}, 1, 1) == 0)
    taken = true;
  (void)sqlFinish();
  if (taken) return PULL_HELD;
  int err = 0;
  if (boxEntryAbsent(boxName, to)) {
    VLOG(LL_VERB, "The entry " + boxName + "/" + here + " goes where the box names it: " + to);
    err = moveRowEntry(boxId, boxName, row, here, to, "event.remade");
  } else {
    // Only a folder the box deleted, kept on disk for this entry alone, gives way.
    err = takeKeptFolder(boxId, boxName, row, here, to);
  }
  if (err == STEP_NOTED) return PULL_ABORT;
  if (err != 0) return PULL_HELD;
  removeFoldersLeftEmpty(boxId, boxName, here);
  return PULL_APPLIED;
}

void noteRowsOfAnotherFolder(int64_t boxId, int64_t folder, const std::string& here) {
  struct Row {
    int64_t id;
    std::string name, subject;
    ProviderOrder made;
  };
  std::vector<Row> rows;
  const SqlCondition below = sqlPrefixRange(here + "/");
  SqlArgs args{boxId};
  args.insert(args.end(), below.args.begin(), below.args.end());
  args.push_back(here);
  if (sqlQuery("select id, name, nodeId, serverId, microTime from files where boxId = ? and " + below.sql +
                   " and 0 = perms & " + numText(FILE_PERM_DELETED) + " and instr(substr(name, length(?) + 2), '/') = 0",
               args, 0, 1) == 0)
    while (sqlNext())
      rows.push_back({sqlInt64(0), sqlText(1), "f|" + numText(sqlInt64(2)) + "|" + numText(sqlInt64(3)),
                      {sqlInt64(4), sqlInt64(2), sqlInt64(3)}});
  (void)sqlFinish();
  BoxModel& model = boxModel(boxId);
  for (const Row& r : rows) {
    // Where its record or its own last rename placed it, and the folder that
    // path named then (its path here, before the renames of folders above it
    // made here since).
    std::string placed = model.backward(r.name, r.made);
    ProviderOrder at = r.made;
    if (ModelRule own; BoxModel::ownHistoryRename(r.id, BoxModel::OwnRename::Last, at, own)) {
      at = own.order;
      placed = own.to;
    }
    const BoxEntry then = model.entryAt(BoxModel::parentOf(placed), at);
    if (then.row == 0 || then.row == folder || !then.folder) continue;
    VLOG(LL_VERB, "The entry " + r.name + " lies in another folder for the box than here: " + then.here);
    keepElsewhere(boxId, r.id, r.subject, placed, at);
  }
}

int64_t placeRowsElsewhere(int64_t boxId, const std::string& boxName) {
  std::vector<OverlayEntry> rows;
  for (const auto& [key, e] : overlayEntries(boxId))
    if (e.elsewhere) rows.push_back(e);
  if (rows.empty()) return PULL_APPLIED;
  OwnTransaction transaction;
  for (const OverlayEntry& e : rows) {
    const int64_t result = applyAsOneStep([&] { return putBack(boxId, boxName, e); });
    if (result == PULL_ABORT) return PULL_ABORT;
  }
  return PULL_APPLIED;
}
