#include "sync/pull/setaside.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/pull/pullresult.h"
#include "sync/pull/recordstep.h"

namespace {

constexpr int MAX_VARIANTS = 1000;
constexpr int64_t TEXT_LEFT_OUT = 543;
constexpr int64_t TEXT_NOT_PLACED = 544;

std::mutex notPlacedMutex;
std::set<std::string> notPlacedTold;

// The box folder found in place below the boxes' folder, inside the thread's
// write transaction and 100 ms at most: a failure in a write step of the pull
// (which tries many records) does not look at the two again.
constexpr int64_t kBoxFolderSeenMicros = 100000;
struct BoxFolderSeen {
  WriteMark mark;
  std::string root;
  std::string boxName;
  int64_t at = 0;
};
thread_local BoxFolderSeen boxFolderSeen;

// The name `leaf` set aside as its n-th variant: " (conflict)" or
// " (conflict n)" after it, the name cut short (at a character's start) so
// that the whole fits the longest name a folder holds.
std::string variant(const std::string& leaf, int n) {
  const std::string suffix = n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")";
  constexpr size_t kLongestName = 255;
  std::string kept = leaf;
  if (kept.size() + suffix.size() > kLongestName) {
    kept.resize(kLongestName - suffix.size());
    // Not inside a character: drop continuation bytes back to a start byte.
    while (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0xC0) == 0x80) kept.pop_back();
    if (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0x80)) kept.pop_back();
  }
  return kept + suffix;
}

// The box path of the variant `leaf` of `name`'s last part: beside it, in
// the same folder (a leaf cut short is no prefix of the variant).
std::string variantPath(const std::string& name, const std::string& leaf) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? leaf : name.substr(0, slash + 1) + leaf;
}

// Whether a name is the box's: a live row of the box has the path, its
// bytes here or not (yet). No entry set aside takes it: a folder pass would
// read the entry as that one's new state (a folder at a file's name as the
// file's removal).
bool theBoxNames(const std::string& boxName, const std::string& path) {
  bool named = false;
  if (sqlQuery("select 1 from files f join boxes b on b.id = f.boxId where b.name = ? and f.name = ? and 0 = f.perms & " +
                   numText(FILE_PERM_DELETED) + " limit 1",
               {boxName, path}, 1, 1) == 0)
    named = true;
  (void)sqlFinish();
  return named;
}

}  // namespace

std::string setAsideLocal(const std::string& boxName, const std::string& name, int64_t textId) {
  std::string full;
  HeldEntry at;
  // The entry itself moves, so a link there is fine; a link on the way there
  // is not, neither now nor after this check (the move is made in the folder held).
  if (name.empty() || !isValidBoxName(boxName) ||
      joinInsideRoot(getSetting("boxRoot") + boxName, name, &full, /*leafMayBeLink=*/true) != SP_OK ||
      holdEntry(getSetting("boxRoot") + boxName, name, false, &at) != 0) {
    VLOG(LL_CRIT, "Refusing to move aside [" + name + "] of box [" + boxName + "]");
    return "";
  }
  struct stat st {};
  if (::fstatat(at.folder.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    VLOG(LL_WARN, "Nothing to move aside at " + full);
    return "";
  }
  // Only names taken on disk use up a variant: what the box names is passed
  // over, however many of them a member made.
  for (int n = 1, taken = 0; taken < MAX_VARIANTS; ++n) {
    const std::string candidate = variant(at.leaf, n);
    const std::string moved = variantPath(name, candidate);
    if (theBoxNames(boxName, moved)) continue;
    // Never replacing: a name taken between the look and the move is skipped.
    const int err = moveEntryAt(at.folder.get(), at.leaf, at.folder.get(), candidate);
    if (err == EEXIST || err == ENOTEMPTY) {
      ++taken;
      continue;
    }
    if (err != 0) {
      VLOG(LL_CRIT, "Cannot move [" + full + "] aside to [" + candidate + "]: " + std::strerror(err));
      return "";
    }
    VLOG(LL_WARN, "Moved [" + full + "] to [" + candidate + "]: an entry from the box takes its place");
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(textId, {{"FILE", boxName + "/" + name}, {"NAME", boxName + "/" + moved}}));
    return moved;
  }
  VLOG(LL_CRIT, "No free conflict name beside [" + full + "]");
  return "";
}

std::string freeConflictName(const std::string& boxName, const std::string& name) {
  HeldEntry at;
  if (name.empty() || !isValidBoxName(boxName) || holdEntry(getSetting("boxRoot") + boxName, name, false, &at) != 0)
    return "";
  for (int n = 1, taken = 0; taken < MAX_VARIANTS; ++n) {
    const std::string candidate = variant(at.leaf, n);
    if (theBoxNames(boxName, variantPath(name, candidate))) continue;
    struct stat st {};
    if (::fstatat(at.folder.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return variantPath(name, candidate);
    ++taken;
  }
  return "";
}

bool diskFailureIsMachines(const std::string& boxName, int err) {
  if (appState.quitFlag.load()) return true;
  if (err == ENOSPC || err == EDQUOT) return true;  // no room yet
  const std::string root = getSetting("boxRoot");
  const WriteMark mark = dbWriteMark();
  const int64_t now = steadyMicros();
  const BoxFolderSeen& seen = boxFolderSeen;
  if (mark.db != nullptr && seen.mark == mark && seen.root == root && seen.boxName == boxName &&
      now - seen.at < kBoxFolderSeenMicros)
    return false;
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  if (!isValidBoxName(boxName) || ::lstat((root + boxName).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  if (mark.db != nullptr) boxFolderSeen = {mark, root, boxName, now};
  return false;
}

bool diskFailureHeals(const std::string& boxName, int err) {
  // A folder on the way that is not there yet (a later record or the user may make it).
  return err == ENOENT || diskFailureIsMachines(boxName, err);
}

void noticeLeftOut(const std::string& shownPath, int err) {
  static std::mutex toldMutex;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(toldMutex);
    if (!told.insert(shownPath).second) return;
  }
  aevPush(AEV_NOTIFICATION, 0,
          appTextFmt(TEXT_LEFT_OUT, {{"FILE", shownPath}, {"REASON", err != 0 ? std::strerror(err) : "?"}}));
}

void noticeNotPlaced(const std::string& shownPath, const std::string& reason) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(notPlacedMutex);
    first = notPlacedTold.insert(shownPath).second;
  }
  VLOG(first ? LL_WARN : LL_VERB, "Not placing " + shownPath + " for now: " + reason);
  if (first) aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_NOT_PLACED, {{"FILE", shownPath}, {"REASON", reason}}));
}

void forgetNotPlaced(const std::string& shownPath) {
  std::lock_guard<std::mutex> lock(notPlacedMutex);
  notPlacedTold.erase(shownPath);
}

void withdrawAlert(const std::string& text) {
  bool shown = false;
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    shown = appState.currentNotice == text || appState.pendingNotices.count(text) != 0;
  }
  if (shown) aevPush(AEV_ALERT, 2, text);
}

RecordFault recordFaultOf(const std::string& boxName, int err) {
  if (diskFailureIsMachines(boxName, err)) return RecordFault::Machine;
  // A link on the way is this computer's condition, as a read-only folder
  // is: the record waits until it goes (nothing is done through it meanwhile).
  switch (err) {
    case ENAMETOOLONG:  // names the file system refuses
    case EILSEQ:
    case EINVAL:
      return RecordFault::Never;
    default:
      return RecordFault::Heals;
  }
}

int64_t abortPull(const std::string& why, const std::string& alert) {
  VLOG(LL_CRIT, why);
  if (!alert.empty()) aevPush(AEV_ALERT, 3, alert);
  return PULL_ABORT;
}
