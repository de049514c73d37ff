#include "sync/pull/keptplace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/boxpath.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/converge.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/fileevent.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/overlay.h"
#include "sync/pull/placewrite.h"
#include "sync/pull/setaside.h"

namespace {

// The pull's name for a kept folder gone aside.
constexpr const char* kKeptAside = ".tvnz-kept~";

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

// The kept folder at `to` is not on disk (what is live in it is in the rows
// alone, or the user removed it): its rows go out of the way alone, to the
// pull's name beside it, as they go with it on disk. EEXIST while another
// kept folder has that name.
int keptRowsAside(int64_t boxId, const std::string& boxName, const std::string& to) {
  const std::string aside = nameBeside(to, kKeptAside);
  struct stat there {};
  if (keptOnDiskAt(boxId, aside) != 0) return EEXIST;
  if (const int err = lookInBox(boxName, aside, &there); err != 0 || there.st_mode != 0) return err != 0 ? err : EEXIST;
  rowsFollowMove(boxId, 0, to, aside, {});
  noteTouched(boxId, "", {aside});
  return 0;
}

}  // namespace

bool holdsUsersEntry(int64_t boxId, const std::string& boxName, const std::string& folder, bool stored) {
  // Another thread's look: a step of the pull under way there is the pull's
  // (its note is read first, then the rows once more: a note goes only once
  // its rows are in).
  const auto ofTheBox = [&](const std::string& path) {
    if (pulledevent::otherLiveRowAt(boxId, path, 0)) return true;
    if (!stored) return keptOnDiskAt(boxId, path) != 0;
    return keptOnDiskStoredAt(boxId, path) || diskStepNames(boxId, path) || pulledevent::otherLiveRowAt(boxId, path, 0);
  };
  std::vector<std::string> folders{folder};
  while (!folders.empty()) {
    const std::string at = std::move(folders.back());
    folders.pop_back();
    UniqueFd held;
    if (holdFolder(rootOf(boxName), at, false, &held) != 0) continue;
    bool listed = false;
    for (const std::string& name : namesInHeldFolder(held.get(), &listed)) {
      const std::string path = at + "/" + name;
      struct stat st {};
      if (isExcludedBoxPath(path) || ::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!ofTheBox(path)) return true;
      if (S_ISDIR(st.st_mode)) folders.push_back(path);
    }
  }
  return false;
}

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

void keptFolderMoved(int64_t boxId, int64_t row, const std::string& to) {
  const std::string suffix = kKeptAside;
  if (to.size() > suffix.size() && to.compare(to.size() - suffix.size(), suffix.size(), suffix) == 0)
    keepOnDisk(boxId, row, to);
  else
    forgetKeptOnDisk(boxId, row);
}

int keptFolderAside(int64_t boxId, const std::string& boxName, const std::string& to) {
  if (keptOnDiskAt(boxId, to) == 0) return EEXIST;
  VLOG(LL_VERB, "The folder " + boxName + "/" + to + ", deleted and kept for what is live in it, goes out of the way");
  struct stat there {};
  if (const int err = lookInBox(boxName, to, &there); err != 0) return err;
  if (there.st_mode == 0) return keptRowsAside(boxId, boxName, to);
  DiskStep step;
  step.kind = DiskStep::Kind::Move;
  step.boxId = boxId;
  step.boxName = boxName;
  step.from = to;
  // One that holds an entry of the user's is theirs as much as the box's: it
  // goes to a conflict name, which the folder pass posts with what the user
  // put in it; what is live of the box in it still goes with its own changes.
  const bool users = holdsUsersEntry(boxId, boxName, to);
  step.to = users ? freeConflictName(boxName, to) : nameBeside(to, kKeptAside);
  if (step.to.empty()) return EEXIST;
  const int err = runDiskStep(step);
  // What went along is compared with where the box names it at the pass's
  // end: a row whose record named the place after the entry that takes it
  // (it came while the kept folder still had the name) lies in that entry.
  if (err == 0) noteTouched(boxId, "", {step.to});
  if (err == 0 && users)
    aevPush(AEV_NOTIFICATION, 0,
            appTextFmt(TEXT_NAME_IN_WAY, {{"FILE", boxName + "/" + to}, {"NAME", boxName + "/" + step.to}}));
  return err;
}

void keptFolderLeftToTheUser(int64_t boxId, const std::string& boxName, const std::string& folder) {
  if (!keptForNothingBut(boxId, folder, "") || !holdsUsersEntry(boxId, boxName, folder)) return;
  VLOG(LL_INFO, "The folder " + boxName + "/" + folder + ", deleted and kept, stays for the user's entries in it alone");
  forgetKeptOnDisk(boxId, keptOnDiskAt(boxId, folder));
}

KeptPlace keptPlaceAt(int64_t boxId, const std::string& boxName, const std::string& to) {
  KeptPlace kept;
  kept.row = keptFolderGoes(boxId, boxName, to, "") ? 0 : keptOnDiskAt(boxId, to);
  kept.onDisk = kept.row != 0 && !boxEntryAbsent(boxName, to);
  return kept;
}

int takeKeptPlace(int64_t boxId, const std::string& boxName, const std::string& to, const KeptPlace& kept,
                  bool becomesIt) {
  if (kept.row == 0) return 0;
  if (becomesIt) {
    forgetKeptOnDisk(boxId, kept.row);
    return 0;
  }
  return keptFolderAside(boxId, boxName, to);
}

std::string keptPlaceHeldWhy(const std::string& to) {
  return "a folder the box deleted still holds the name \"" + to + "\" for what is left in it";
}
