#include "sync/pull/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "core/clock.h"
#include "core/files.h"
#include "core/safepath.h"
#include "crypto/hash.h"
#include "store/boxcreds.h"
#include "sync/local/boxpath.h"

namespace {

// How long before the hash began the file's times must lie for the hash to be
// trusted later. A file's time stamps come from a clock that moves once per
// kernel tick (at most 10 ms), so a change made while the hash ran could carry
// the very stamp the file had when the hash began; a stamp older than a few
// ticks cannot. File systems that keep whole seconds (or two) get their own
// granularity on top.
constexpr int64_t kFineStampMarginUs = 50'000;
constexpr int64_t kCoarseStampMarginUs = 3'000'000;

int64_t stampMicros(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000; }
bool sameFileStamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

LocalSumAhead::~LocalSumAhead() {
  stop_ = true;
  join();
}

void LocalSumAhead::join() {
  if (thread_.joinable()) thread_.join();
}

void LocalSumAhead::start(const BoxCredentials& creds, const std::string& fileName, uint8_t cacheOnly) {
  if (thread_.joinable() || cacheOnly != 0) return;
  std::string path;
  if (!boxLocalPath(creds.name, fileName, &path)) return;
  path_ = path;
  try {
    thread_ = std::thread([this, path] {
      // The time first: any change after it gets a stamp no older than it, less a tick.
      startMicros_ = unixMicros();
      // The descriptor that was looked at is the one that is read; never through a link.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      if (fd < 0) return;
      struct stat before {}, after {};
      if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode)) {
        std::string sum = fdChkSum(fd, before.st_size, path, &stop_);
        // Changed while it was read: nothing to trust.
        if (!sum.empty() && ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
            sameFileStamp(after.st_mtim, before.st_mtim) && sameFileStamp(after.st_ctim, before.st_ctim)) {
          sha1_ = std::move(sum);
          dev_ = before.st_dev;
          ino_ = before.st_ino;
          size_ = before.st_size;
          mtime_ = before.st_mtim;
          ctime_ = before.st_ctim;
        }
      }
      ::close(fd);
    });
  } catch (const std::exception&) {
    path_.clear();
  }
}

std::string LocalSumAhead::trusted(const std::string& path) {
  join();
  if (sha1_.empty() || path != path_) return "";
  const bool coarse = mtime_.tv_nsec == 0 && ctime_.tv_nsec == 0;
  const int64_t settled = startMicros_ - (coarse ? kCoarseStampMarginUs : kFineStampMarginUs);
  if (stampMicros(mtime_) >= settled || stampMicros(ctime_) >= settled) return "";
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != dev_ || now.st_ino != ino_ ||
      now.st_size != size_ || !sameFileStamp(now.st_mtim, mtime_) || !sameFileStamp(now.st_ctim, ctime_))
    return "";
  return sha1_;
}
