/*
 * Gives the postings of a folder pass their shared steps: taking apart names such as
 * "box/dir/file" and finding them on disk, replacing small text files, sending events to the GUI,
 * and reading a row again before it is written. The row checks build on one another:
 * postRowStillAt runs postWriteWhileRowIsAt with a write that does nothing, and that one calls
 * postRowIsAt inside its transaction.
 */
#include "sync/local/postcommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "sync/local/tFolder.h"

std::string postPathInBox(const std::string& name) {
  size_t slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

// Without a slash find gives npos, and substr then returns the whole name: "box" stays "box".
std::string postBoxOf(const std::string& name) { return name.substr(0, name.find('/')); }

void postNotifyReadOnly(const std::string& boxName, const std::string& fileName) {
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(104, {{"BOXNAME", boxName}, {"FILENAME", fileName}}));
}

void postSyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

int64_t postSaveText(const std::string& path, const std::string& text) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  // The temporary file sits in the target's own folder because rename replaces a file in one step
  // only within a single file system.
  std::string tmp = folder + ".text.tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return 0;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    // write may take only part of the text, so each round goes on from `done`.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write; its own error fails the save
  // too.
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  postSyncFolder(folder);
  return 1;
}

int64_t postClaimLost() {
  // Only a folder thread holds a claim; postings made elsewhere go on.
  if (threadBlock().folderId <= 0) return 0;
  return needWeQuit();
}

void postCountTransfer(int64_t delta) {
  aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, delta), "");
}

bool postLocalPath(const std::string& name, std::string* out) {
  out->clear();
  const std::string box = postBoxOf(name);
  const std::string rel = postPathInBox(name);
  if (rel.empty()) {
    const std::string root = getSetting("boxRoot");
    if (root.empty() || !isSinglePathComponent(box)) return false;
    *out = root + box;
    return true;
  }
  return boxLocalPath(box, rel, out);
}

bool postRowIsAt(int64_t id, const std::string& path) {
  bool same = false;
  // 8388608 is 0x800000, the trash bit. SQLite binds & tighter than =, so this tests (perms &
  // 8388608) = 0.
  if (sqlQuery("select name from files where id = ? and perms & 8388608 = 0", {id}, 1, 1) == 0)
    same = sqlText(0) == path;
  (void)sqlFinish();
  if (!same) VLOG(LL_VERB, "Row " + std::to_string(id) + " no longer is " + path + "; leaving it alone");
  return same;
}

bool postRowStillAt(int64_t id, const std::string& path) {
  bool same = false;
  (void)postWriteWhileRowIsAt(id, path, [] { return int64_t{0}; }, &same);
  // Also false when the commit failed, since `same` is reset then.
  return same;
}

int64_t postWriteWhileRowIsAt(int64_t id, const std::string& path, const std::function<int64_t()>& write,
                              bool* wrote) {
  // "begin immediate" commits the thread's batch first and takes the write
  // lock before the read, so no commit of another connection falls between
  // the read and the write.
  const bool own = sqlExec("begin immediate") == 0;
  *wrote = postRowIsAt(id, path);
  const int64_t rc = *wrote ? write() : 0;
  // When the begin was refused, as inside a transaction already open, the commit is left to
  // whoever opened that one. A non-zero code from `write` does not roll back by itself; it is
  // returned after the commit.
  if (own && sqlExec("commit") != 0) {
    (void)sqlExec("rollback");
    *wrote = false;
    return 99;
  }
  return rc;
}
