/*
 * Lets one process at a time hold a lock file, and gives other processes two ways to reach the
 * holder through files. The lock is an exclusive flock on a descriptor that stays open until
 * release, so the kernel drops it when the process dies and a leftover file blocks nobody. A
 * process that gets 0 from the lock call can copy an invitation into the drops folder or create
 * the trigger file.
 */
#include "app/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/programs.h"

namespace {

std::mutex lockMutex;
// -1 while the lock is not held. Read and changed only under lockMutex.
int lockFd = -1;

std::string randomName() {
  static const char digits[] = "0123456789abcdef";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 16; ++i) s += digits[rd() % 16];
  return s;
}

// Copies source to a new file `target` that must not exist yet, readable by
// the user only. 0 on success, EEXIST when the name is taken, another errno
// value otherwise.
int copyToNew(const std::string& source, const std::string& target) { return copyFileToNew(source, target, 0600); }

}  // namespace

int64_t countOwnProcesses(const std::string& name) {
  const char* user = std::getenv("USER");
  // "h" drops the header line and "o comm" prints just the command name, so each output line is
  // one process.
  std::vector<std::string> args = {"ho", "comm"};
  if (user && *user) {
    args.push_back("-U");
    args.push_back(user);
  } else {
    args.push_back("xa");
  }
  std::string out = RunProgramOutputArgv("ps", args, "", "");
  int64_t count = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    // The whole line has to match; a longer name that merely starts with `name` is not counted.
    if (out.compare(start, end - start, name) == 0 && end - start == name.size()) ++count;
    start = end + 1;
  }
  return count;
}

int64_t acquireInstanceLock(const std::string& lockPath) {
  std::lock_guard<std::mutex> guard(lockMutex);
  // A second open of the file would get its own flock and collide with the first, making this
  // process look like another instance.
  if (lockFd >= 0) return 1;
  // A child that inherited the descriptor would keep the lock alive after this process ends, hence
  // O_CLOEXEC.
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    VLOG(LL_WARN, "Cannot open the instance lock [" + lockPath + "]: " + std::strerror(errno));
    return 1;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may change errno.
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return 0;
    VLOG(LL_WARN, "Cannot lock [" + lockPath + "]: " + std::strerror(e));
    return 1;
  }
  lockFd = fd;
  return 1;
}

void releaseInstanceLock() {
  std::lock_guard<std::mutex> guard(lockMutex);
  if (lockFd < 0) return;
  flock(lockFd, LOCK_UN);
  close(lockFd);
  lockFd = -1;
}

bool holdsInstanceLock() {
  std::lock_guard<std::mutex> guard(lockMutex);
  return lockFd >= 0;
}

int64_t handOverInvitation(const std::string& invitation, const std::string& dropsFolder, std::string* target) {
  if (fileSizeQuery(invitation) < 10) {
    VLOG(LL_WARN, "invalid or missing invitation.");
    return IR_BAD_INVITATION;
  }
  const std::string extension = PathExtension(invitation);
  const std::string ext = extension.empty() ? "" : "." + extension;
  std::string folder = dropsFolder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  std::string dest;
  // Starts as EEXIST so that the loop runs at all. Any other error ends it at once.
  int err = EEXIST;
  // A random name can only clash by chance; a few tries settle it.
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    dest = folder + "invitation-" + randomName() + ext;
    err = copyToNew(invitation, dest);
  }
  if (err != 0) {
    VLOG(LL_WARN, "failed to copy " + invitation + " to " + dest);
    return IR_COPY_FAILED;
  }
  if (target) *target = dest;
  return IR_OK;
}

int64_t writeRestoreTrigger(const std::string& triggerPath) {
  int fd = open(triggerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}
