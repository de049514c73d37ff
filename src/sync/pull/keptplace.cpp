#include "sync/pull/keptplace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/heldfolder.h"
#include "core/log.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/converge.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/overlay.h"
#include "sync/pull/placewrite.h"

namespace {

std::string rootOf(const std::string& boxName) { return getSetting("boxRoot") + boxName; }

int moveWithin(const std::string& boxName, const std::string& from, const std::string& to) {
  HeldEntry source, target;
  int err = holdEntry(rootOf(boxName), from, false, &source);
  if (err == 0) err = holdEntry(rootOf(boxName), to, false, &target);
  if (err == 0) err = moveEntryAt(source.folder.get(), source.leaf, target.folder.get(), target.leaf);
  return err;
}

// The folders from `from`'s folder up to `to` go, each once empty; the ones
// that went come back when one cannot go. Whether all went.
bool clearTheWay(const std::string& boxName, const std::string& from, const std::string& to) {
  std::vector<std::string> gone;
  for (std::string folder = BoxModel::parentOf(from);; folder = BoxModel::parentOf(folder)) {
    if (!removeEmptyFolderOnDisk(boxName, folder)) break;
    gone.push_back(folder);
    if (folder == to) return true;
  }
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    HeldEntry held;
    if (holdEntry(rootOf(boxName), *it, false, &held) == 0) (void)::mkdirat(held.folder.get(), held.leaf.c_str(), 0777);
  }
  return false;
}

}  // namespace

// The pull's names for an entry on its way into a kept folder's place and for
// a kept folder gone aside: never ".tvnz~", a download's temporary name, so
// that no file of the box on its way ever meets one of them.
std::string keptPlaceVia(const std::string& to) { return nameBeside(to, ".tvnz-via~"); }

int moveIntoKeptPlace(const std::string& boxName, const std::string& from, const std::string& via,
                      const std::string& to) {
  if (!BoxModel::below(from, to)) return EINVAL;
  if (const int err = moveWithin(boxName, from, via); err != 0) return err;
  crashPoint("pull.keptPlaceVia");  // out of the kept folder, not in its place yet
  int err = clearTheWay(boxName, from, to) ? moveWithin(boxName, via, to) : ENOTEMPTY;
  if (err != 0 && moveWithin(boxName, via, from) != 0)
    VLOG(LL_WARN, "The entry " + boxName + "/" + from + " stays at " + via + " on its way to " + to);
  return err;
}

bool finishMoveIntoKeptPlace(const std::string& boxName, const std::string& from, const std::string& via,
                             const std::string& to) {
  if (clearTheWay(boxName, from, to) && moveWithin(boxName, via, to) == 0) return true;
  if (moveWithin(boxName, via, from) != 0)
    VLOG(LL_WARN, "The entry " + boxName + "/" + from + " stays at " + via + " on its way to " + to);
  return false;
}

void keptPlaceTaken(int64_t boxId, const std::string& to, const std::string& from) {
  std::vector<int64_t> rows;
  for (const auto& [key, e] : overlayEntries(boxId))
    if (e.kept && (e.to == to || BoxModel::below(e.to, to)) && (e.to == from || BoxModel::below(from, e.to)))
      rows.push_back(e.row);
  for (const int64_t row : rows) forgetKeptOnDisk(boxId, row);
}

int keptFolderAside(int64_t boxId, const std::string& boxName, const std::string& to) {
  if (keptOnDiskAt(boxId, to) == 0) return EEXIST;
  VLOG(LL_VERB, "The folder " + boxName + "/" + to + ", deleted and kept for what is live in it, goes out of the way");
  DiskStep step;
  step.kind = DiskStep::Kind::Move;
  step.boxId = boxId;
  step.boxName = boxName;
  step.from = to;
  step.to = nameBeside(to, ".tvnz-kept~");
  const int err = runDiskStep(step);
  // What went aside with it is compared with where the box names it: an
  // entry whose record came while the folder still had the name, after the
  // change that freed it for the one that takes it, belongs in that one.
  if (err == 0) noteTouched(boxId, "", {step.to});
  return err;
}
