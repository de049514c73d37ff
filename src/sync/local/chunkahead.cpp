#include "sync/local/chunkahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/safepath.h"
#include "crypto/hash.h"
#include "protocol/filerequests.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/local/chunkcipher.h"
#include "sync/local/postcommon.h"

namespace {

// Writes the number of chunks made to folder + "made" through a temporary
// name, so a kill leaves the old number or the new one. Not synced: it only
// has to outlive the process, as the chunk files it counts do.
bool saveMadeCount(const std::string& folder, int64_t n) {
  const std::string tmp = folder + "made.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = std::to_string(n);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (written && closed && std::rename(tmp.c_str(), (folder + "made").c_str()) == 0) return true;
  VLOG(LL_CRIT, "failed to write " + folder + "made");
  ::unlink(tmp.c_str());
  return false;
}

// The number in folder + "made"; -1 when there is none.
int64_t madeCountOf(const std::string& folder) {
  if (fileSizeQuery(folder + "made") < 0) return -1;
  const std::string text = LoadTextFile(folder + "made", 32);
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool ChunkAhead::start(const std::string& source, const std::string& folder, const std::string& keyHex,
                       const std::string& ivHex, int64_t size, bool behindCopy, const std::string& recipe) {
  folder_ = folder;
  behindCopy_ = behindCopy;
  // What the copy reported before the start counts.
  if (!behindCopy) copied_ = INT64_MAX;
  try {
    thread_ = std::thread(
        [this, source, keyHex, ivHex, size, recipe] { run(source, keyHex, ivHex, size, recipe); });
  } catch (const std::exception&) {
    VLOG(LL_CRIT, "cannot start the encryption of " + source);
    return false;
  }
  return true;
}

void ChunkAhead::run(std::string source, std::string keyHex, std::string ivHex, int64_t size, std::string recipe) {
  bool uncounted = false;
  auto made = [&](int64_t n, const std::string& name) {
    // Counted on disk before anyone may post it: a post cut off later knows
    // which chunks were made, even when all of them went out.
    if (!saveMadeCount(folder_, n)) {
      uncounted = true;
      return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    names_[n] = name;
    made_ = n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || unbounded_ || n < madeLimit(size); });
    return !stopping_;
  };
  // Bytes the copy has not written yet are never read: a chunk waits for its
  // end, and a stop (the copy failed) ends the wait.
  std::function<bool(int64_t)> copiedTo;
  if (behindCopy_)
    copiedTo = [this](int64_t end) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || copied_ >= end; });
      return !stopping_;
    };
  int64_t rc = CC_OK;
  // The recipe must be there whenever a chunk is; synced here, its write
  // overlaps the copy instead of delaying the first request.
  if (!recipe.empty() && postSaveText(folder_ + "cipher", recipe) != 1) {
    VLOG(LL_CRIT, "failed to write cipher recipe");
    rc = 70;
  }
  // The source exists once the copy reports its first progress.
  if (rc == CC_OK && copiedTo && !copiedTo(0)) rc = CC_QUIT;
  if (rc == CC_OK) rc = encryptChunksFrom(source, folder_, keyHex, ivHex, 1, size, made, copiedTo);
  if (uncounted) rc = 70;
  if (rc == 0 && postSaveText(folder_ + "done", "") != 1) {
    VLOG(LL_CRIT, "Failed to create " + folder_ + "done");
    rc = 70;
  }
  if (rc == 0) crashPoint("post.done");
  std::lock_guard<std::mutex> lock(mutex_);
  rc_ = rc;
  ended_ = true;
  cv_.notify_all();
}

int64_t ChunkAhead::madeLimit(int64_t size) const {
  if (copied_ < size) return 1;
  if (posted_ == 0) return 2;
  return posted_ + kChunksAhead;
}

std::string ChunkAhead::await(int64_t n, int64_t* rc) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return made_ >= n || ended_; });
  auto it = names_.find(n);
  if (it != names_.end()) return it->second;
  *rc = rc_ != 0 ? rc_ : 69;
  return "";
}

void ChunkAhead::copiedUpTo(int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copied_ = bytes;
  }
  cv_.notify_all();
}

void ChunkAhead::posted(int64_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n > posted_) posted_ = n;
  }
  cv_.notify_all();
}

int64_t ChunkAhead::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unbounded_ = true;
  }
  cv_.notify_all();
  return join();
}

int64_t ChunkAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  return join();
}

int64_t ChunkAhead::join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return rc_;
}

int64_t completeCutChunks(const std::string& folder, const BoxCredentials& creds, const std::string& objectName) {
  if (fileSizeQuery(folder + "done") >= 0) return 0;
  const int64_t made = madeCountOf(folder);
  if (made < 0) return 0;  // not made chunk by chunk: what the folder holds is all there is
  std::string recipe, chkSum;
  int64_t size = -1;
  if (sqlQuery("select cipher, size, chkSum from versions where objectName = ? order by id desc limit 1",
               {objectName}) == 0) {
    recipe = sqlText(0);
    size = sqlInt64(1);
    chkSum = sqlText(2);
  }
  (void)sqlFinish();
  if (!isValidCipherRecipe(recipe) || size < 0 || chkSum.empty()) {
    VLOG(LL_CRIT, "no version row to make the chunks of " + folder + " from");
    return 69;
  }
  if (made < chunkCountOf(size)) {
    // Only the very bytes of the version give its chunks again.
    std::string source = folder + "file";
    if (fileSizeQuery(source) != size || !sameChkSum(getFileChkSum(source, true), chkSum)) {
      source = getCachePath(creds.uid, objectName);
      if (source.empty() || fileSizeQuery(source) != size || !sameChkSum(getFileChkSum(source, true), chkSum)) {
        VLOG(LL_CRIT, "no plain copy of " + objectName + " to make the chunks after chunk " + std::to_string(made) +
                          " of " + folder + " from");
        return 69;
      }
    }
    VLOG(LL_INFO, "making the chunks after chunk " + std::to_string(made) + " of " + folder + " again");
    const int64_t rc = encryptChunksFrom(source, folder, creds.boxKey, recipe.substr(12), made + 1, size,
                                         [&](int64_t n, const std::string&) { return saveMadeCount(folder, n); });
    if (rc != 0) return rc;
  }
  if (postSaveText(folder + "done", "") != 1) {
    VLOG(LL_CRIT, "Failed to create " + folder + "done");
    return 70;
  }
  return 0;
}
