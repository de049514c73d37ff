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
  if (BoxModel::below(to, here) || !boxEntryAbsent(boxName, to)) return PULL_HELD;
  bool taken = false;
  if (sqlQuery("select 1 from files where boxId = ? and name = ? and 0 = perms & " + numText(FILE_PERM_DELETED) +
                   " limit 1",
               {boxId, to}, 1, 1) == 0)
    taken = true;
  (void)sqlFinish();
  if (taken) return PULL_HELD;
  VLOG(LL_VERB, "The entry " + boxName + "/" + here + " goes where the box names it: " + to);
  const int err = moveRowEntry(boxId, boxName, e.row, here, to, "event.remade");
  if (err == STEP_NOTED) return PULL_ABORT;
  if (err != 0) return PULL_HELD;
  forgetElsewhere(boxId, e.row);
  removeFoldersLeftEmpty(boxId, boxName, here);
  return PULL_APPLIED;
}

}  // namespace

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
