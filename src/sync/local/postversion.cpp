#include "sync/local/postversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "box/cleanversions.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/randomhex.h"
#include "protocol/filerequests.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/local/chunkahead.h"
#include "sync/local/chunkcipher.h"
#include "sync/local/postcommon.h"
#include "sync/local/postingrecord.h"

namespace {

std::mutex postHookMutex;
std::function<void(const std::string&)> copyHook;


bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An entry of uploads/ that still carries its object name as its name and
// belongs to this file: the upload thread has yet to give it its version row.
bool uploadsHoldsUnnamed(int64_t fileId) {
  const std::string uploads = dataPaths().uploads;
  std::vector<std::string> names;
  (void)findFile(
      uploads,
      [&](const FindEntry& e, const std::string&, const std::string& name, void*) -> int64_t {
        if (!e.isLink && S_ISDIR(e.status.st_mode) && !allDigits(name)) names.push_back(name);
        return 0;
      },
      nullptr, nullptr, false);
  for (const std::string& name : names) {
    PostingRecord r;
    if (readPostingRecord(uploads + name + "/", r) == 0 && r.fileId == fileId) return true;
    bool ours = false;
    if (sqlQuery("select fileId from versions where objectName = ?", {name}, 1, 1) == 0) ours = sqlInt64(0) == fileId;
    (void)sqlFinish();
    if (ours) return true;
  }
  return false;
}

// The writing side of a post's copy, on a thread of its own: the calling
// thread reads the source and hashes each block while this one writes the
// blocks before it into the copy. Writing into fresh pages of the page cache
// costs more than reading and hashing the same bytes together, so the copy
// takes about as long as its writes alone. The blocks go round a small
// ring: at most kSlots MiB of the file are in memory, whatever its size.
class PostCopyWriter {
 public:
  static constexpr size_t kBlock = 1u << 20;
  static constexpr size_t kSlots = 4;

  // `progress` runs on the writing thread after each block with the bytes written so far.
  PostCopyWriter(int out, const std::function<void(int64_t written)>& progress) : out_(out), progress_(progress) {}
  PostCopyWriter(const PostCopyWriter&) = delete;
  PostCopyWriter& operator=(const PostCopyWriter&) = delete;
  ~PostCopyWriter() { (void)finish(); }

  // false when the buffers or the thread cannot be had.
  bool start() {
    try {
      for (auto& slot : slots_) slot.data = std::make_unique_for_overwrite<char[]>(kBlock);
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The next block to read into (kBlock bytes); null once the writing failed.
  char* nextFree() {
    Slot& slot = slots_[handed_ % kSlots];
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return failed_ || slot.length == 0; });
    return failed_ ? nullptr : slot.data.get();
  }

  // The block nextFree gave holds `length` (> 0) bytes to write.
  void hand(size_t length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[handed_ % kSlots].length = length;
      ++handed_;
    }
    cv_.notify_all();
  }

  // No more blocks: waits until those handed over are written. true when
  // every one of them was.
  bool finish() {
    if (!thread_.joinable()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return !failed_;
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    size_t length = 0;  // bytes waiting to be written; 0: free for the reader
  };

  void run() {
    int64_t written = 0;
    for (uint64_t next = 0;; ++next) {
      Slot& slot = slots_[next % kSlots];
      size_t length = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return slot.length != 0 || ended_; });
        if (slot.length == 0) return;  // ended, and every block handed over is written
        length = slot.length;
      }
      size_t done = 0;
      while (done < length) {
        const ssize_t w = ::write(out_, slot.data.get() + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done < length) failed_ = true;
        slot.length = 0;
      }
      cv_.notify_all();
      if (done < length) return;
      written += static_cast<int64_t>(length);
      progress_(written);
    }
  }

  const int out_;
  const std::function<void(int64_t)>& progress_;
  Slot slots_[kSlots];
  uint64_t handed_ = 0;  // blocks handed over so far (the reader's count)
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool failed_ = false;
  std::thread thread_;
};

// Copies the file at `source` to `target` (which must not exist) and hashes
// it on the way: each block is hashed as it was read, and that very block is
// what goes into the copy. The source is opened without following a link, and
// its identity, size and times must be the same before and after the copy and
// agree with the walk's size: 0; 73 the file changed; 70 it cannot be copied.
// `progress` hears the number of bytes written so far, 0 once the target
// exists; the bytes after 0 are reported from the copy's writing thread.
int64_t copyChecked(const std::string& source, const std::string& target, int64_t walkSize, std::string& sha1,
                    const std::function<void(int64_t written)>& progress) {
  // Non-blocking: a pipe swapped in since the scan must not hold this thread
  // waiting for a writer (the type check on the descriptor refuses it).
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    VLOG(LL_WARN, "Failed to copy file: " + source + " to " + target);
    return 70;
  }
  struct stat before {};
  if (::fstat(in, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(in);
    VLOG(LL_WARN, "Failed to copy file: " + source + " to " + target);
    return 70;
  }
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    VLOG(LL_WARN, "Failed to copy file: " + source + " to " + target);
    return 70;
  }
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  progress(0);
  int64_t hashError = 0;
  int64_t handle = HashInit("sha-1", &hashError);
  int64_t copied = 0;
  bool ok = handle != 0;
  {
    PostCopyWriter writer(out, progress);
    ok = ok && writer.start();
    while (ok) {
      char* block = writer.nextFree();
      if (!block) {
        ok = false;
        break;
      }
      const ssize_t n = ::read(in, block, PostCopyWriter::kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      if (HashUpdate(handle, block, n) != 0) ok = false;
      else writer.hand(static_cast<size_t>(n));
      copied += n;
    }
    ok = writer.finish() && ok;
  }
  std::string digest = handle != 0 ? HashFinish(handle, &hashError) : std::string();
  ok = (::close(out) == 0) && ok;
  if (!ok || digest.empty()) {
    ::close(in);
    VLOG(LL_WARN, "Failed to copy file: " + source + " to " + target);
    return 70;
  }
  {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(postHookMutex);
      hook = copyHook;
    }
    if (hook) hook(source);
  }
  struct stat after {};
  struct stat named {};
  bool same = ::fstat(in, &after) == 0 && ::lstat(source.c_str(), &named) == 0 && sameFile(before, after) &&
              sameFile(before, named) && copied == before.st_size && copied == walkSize;
  ::close(in);
  if (!same) {
    VLOG(LL_VERB, "File " + source + " changed while it was copied (" + std::to_string(copied) + " bytes, walk " +
                      std::to_string(walkSize) + ")");
    return 73;
  }
  sha1 = storedChkSum(digest);
  return 0;
}

bool makeEmptyMarker(const std::string& path) { return postSaveText(path, "") == 1; }

// Posts chunks 2 .. of the version from P as `ahead` makes them, each once it
// is made; the folder goes once all went out. On a failure the encryption is
// stopped first, so that P holds still when it is handed on.
int64_t postChunksAhead(const BoxCredentials& creds, const std::string& objectName, const std::string& P,
                        int64_t size, ChunkAhead& ahead) {
  const int64_t count = chunkCountOf(size);
  for (int64_t n = 2; n <= count; ++n) {
    int64_t rc = 0;
    const std::string chunk = ahead.await(n, &rc);
    if (chunk.empty() || (rc = postChunk(creds, objectName, P, chunk)) != 0) {
      (void)ahead.stop();
      return rc;
    }
    ahead.posted(n);
    if (appState.quitFlag && n < count) {
      (void)ahead.stop();
      return 98;
    }
  }
  if (int64_t rc = ahead.finish(); rc != 0) return rc;
  const std::optional<std::map<int64_t, std::string>> left = listChunkFiles(P);
  if (left && left->empty()) (void)whackFile(P);
  return 0;
}

// Steps after the provider named the version: its row, the object store, the
// file row, and the chunks after the first. `rec` holds what was posted;
// `ahead`, when given, is still making the chunks.
int64_t finishPosted(syncEntry& e, const BoxCredentials& creds, const std::string& P, const std::string& objectName,
                     const PostingRecord& rec, const std::string& cipher, ChunkAhead* ahead) {
  int64_t fileState = 0;
  if (sqlQuery("select state from files where id = ?", {e.id}) == 0) fileState = sqlInt64(0);
  (void)sqlFinish();
  const int64_t state = 0x100008 | (fileState & 0x100);
  if (sqlExec("insert into versions (fileId, serverId, parent, objectName, size, modDate, chkSum, userId, cipher, "
              "state) values(?, -1, ?, ?, ?, ?, ?, ?, ?, ?)",
              {e.id, rec.parent, objectName, rec.size, rec.modDate, rec.chkSum, creds.userId, cipher, state},
              1) != 0)
    (void)sqlExec("update versions set state = state | ? where objectName = ? and fileId = ?",
                  {state, objectName, e.id});
  crashPoint("post.versionRow");

  // The object store is a cache of what the provider holds: a copy that
  // cannot be put there is fetched again when wanted; the post goes on.
  const std::string cachePath = getCachePath(creds.uid, objectName);
  const std::string copy = P + "file";
  if (fileSizeQuery(copy) >= 0) {
    if (cachePath.empty() || std::rename(copy.c_str(), cachePath.c_str()) != 0) {
      if (!cachePath.empty() && sameChkSum(getFileChkSum(cachePath, true), rec.chkSum))
        VLOG(LL_VERB, "Download thread beat me to writing uploaded file to " + cachePath);
      else
        VLOG(LL_CRIT, "Failed to move file: " + copy + " to: " + cachePath);
    }
  }
  (void)sqlExec("update files set objectName = ? where id = ?", {objectName, e.id});
  (void)cleanFileVersions(e.boxId, e.id, objectName, 0);
  e.objectName = objectName;

  (void)whackFile(P + "cipher");
  (void)whackFile(P + rec.chkSum);
  const std::string first = findChunkFile(P, 1);
  if (!first.empty()) (void)whackFile(P + first);
  // The version row exists now: what the record was kept for is done.
  (void)whackFile(P + "posting");
  crashPoint("post.firstChunkGone");

  int64_t rc = 0;
  if (ahead) {
    rc = postChunksAhead(creds, objectName, P, rec.size, *ahead);
  } else {
    rc = completeCutChunks(P, creds, objectName);
    if (rc == 0) rc = postChunks(creds, objectName, P, rec.size);
  }
  if (rc != 0) {
    int64_t versionId = 0;
    if (sqlQuery("select id from versions where objectName = ? and fileId = ?", {objectName, e.id}) == 0)
      versionId = sqlInt64(0);
    (void)sqlFinish();
    const std::string target = dataPaths().uploads + std::to_string(versionId);
    std::string from = P;
    if (!from.empty() && from.back() == '/') from.pop_back();
    if (versionId <= 0 || std::rename(from.c_str(), target.c_str()) != 0) {
      // P keeps its object name: the next pass sends the chunks left, never
      // the first request again.
      VLOG(LL_VERB, "Moving " + P + " to " + target + " failed");
      return rc;
    }
    postSyncFolder(dataPaths().uploads);
  }
  (void)sqlExec("update files set state = state & ~ 384 where id = ?", {e.id}, 1);
  aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, e.boxName, postPathInBox(e.fs.name), 0), e.fs.name);
  if (rc == 0) VLOG(LL_INFO, "Sent " + e.fs.name + " (" + std::to_string(rec.size) + " bytes)");
  return rc;
}

}  // namespace

namespace {
// Guarded by pullStampMutex: box id -> start of its last complete pull pass.
std::mutex pullStampMutex;
std::map<int64_t, int64_t> completePulls;
}  // namespace

void noteCompletePull(int64_t boxId, int64_t startedSeconds) {
  std::lock_guard<std::mutex> lock(pullStampMutex);
  int64_t& at = completePulls[boxId];
  if (startedSeconds > at) at = startedSeconds;
}

int64_t lastCompletePullOf(int64_t boxId) {
  std::lock_guard<std::mutex> lock(pullStampMutex);
  auto it = completePulls.find(boxId);
  return it == completePulls.end() ? 0 : it->second;
}

void setPostCopyHook(std::function<void(const std::string& source)> hook) {
  std::lock_guard<std::mutex> lock(postHookMutex);
  copyHook = std::move(hook);
}

int64_t postVersion(syncEntry& e) {
  VLOG(LL_VERB, "boxId:" + std::to_string(e.boxId) + " boxPath:" + e.fs.name + " perms:0x" + hexTextUpper(e.fs.perms));
  if (e.readOnly) {
    postNotifyReadOnly(postBoxOf(e.fs.name), e.fs.name);
    return 0;
  }
  BoxCredentials creds;
  creds.boxId = e.boxId;
  if (loadBoxCredentials(creds) != 0) return 99;
  // A row the provider has not numbered yet cannot take a version.
  if (e.id == 0 || e.nodeId <= 0 || e.serverId <= 0) {
    VLOG(LL_VERB, "File record not yet posted");
    return 64;
  }
  if (uploadsHoldsUnnamed(e.id)) {
    VLOG(LL_VERB, "An earlier version of " + e.fs.name + " waits in the uploads for its version row");
    return 64;
  }
  const std::string P = dataPaths().post + std::to_string(e.id) + "/";
  const std::string name = postPathInBox(e.fs.name);

  // An earlier attempt that the provider may have taken.
  PostingRecord rec;
  const bool havePosting = readPostingRecord(P, rec) == 0;
  // Present only after an earlier attempt got its answer; reading a missing
  // file would log a failure for every first post.
  std::string posted = fileSizeQuery(P + "objectName") >= 0 ? Trim(LoadTextFile(P + "objectName")) : "";
  if (!posted.empty() && !isValidObjectName(posted)) posted.clear();
  if (!posted.empty() || havePosting) {
    const std::string cipher = Trim(LoadTextFile(P + "cipher"));
    if (posted.empty()) {
      // The pull brings the provider's record of a version it took; the
      // recipe is fresh for every attempt, so it names that version.
      if (isValidCipherRecipe(cipher) &&
          sqlQuery("select objectName from versions where fileId = ? and cipher = ?", {e.id, cipher}) == 0)
        posted = sqlText(0);
      (void)sqlFinish();
      if (!posted.empty() && isValidObjectName(posted)) {
        VLOG(LL_VERB, "The provider holds the version posted for " + e.fs.name + " as " + posted);
        if (postSaveText(P + "objectName", posted) != 1) VLOG(LL_CRIT, "failed to write objectName file");
      } else if (rec.ended > 0 && lastCompletePullOf(e.boxId) > rec.ended) {
        VLOG(LL_VERB, "The provider holds no version of the post of " + e.fs.name + ": posting it again");
        posted.clear();
        (void)whackFile(P + "posting");
      } else {
        VLOG(LL_VERB, "Waiting for a pull to tell whether the provider took the post of " + e.fs.name);
        // A pull of its own: a pull request leaves the box to its channel
        // while that is up, and the channel tells of nothing here, so the
        // post would wait for good after a pull that began with the attempt's
        // last second.
        (void)pullBox(creds.uid);
        return 64;
      }
    }
    if (!posted.empty()) {
      if (!havePosting) {
        // Only the version row can tell what was posted.
        if (sqlQuery("select parent, size, modDate, chkSum from versions where objectName = ? and fileId = ?",
                     {posted, e.id}) == 0) {
          rec.fileId = e.id;
          rec.parent = sqlText(0);
          rec.size = sqlInt64(1);
          rec.modDate = sqlText(2);
          rec.chkSum = sqlText(3);
        }
        (void)sqlFinish();
        if (rec.fileId != e.id) {
          VLOG(LL_CRIT, "The post in " + P + " names " + posted + " but tells nothing of it");
          return 64;
        }
      }
      (void)sqlExec("update files set state = state | 128 where id = ?", {e.id});
      int64_t rc = finishPosted(e, creds, P, posted, rec, cipher, nullptr);
      if (rc != 0) return rc;
      // The content may have changed since that post: the next pass compares it anew.
      return sameChkSum(rec.chkSum, e.fs.chkSum) ? 0 : 64;
    }
  }

  std::string cipher;
  // Set when this attempt encrypts: chunk n + 1 is made while chunk n is posted.
  ChunkAhead ahead;
  bool encrypting = false;
  const std::string marker = P + storedChkSum(e.fs.chkSum);
  if (!e.fs.chkSum.empty() && fileSizeQuery(marker) == 0 && fileSizeQuery(P + "done") == 0) {
    cipher = Trim(LoadTextFile(P + "cipher"));
    if (!isValidCipherRecipe(cipher)) {
      (void)whackFile(P + "done");
      VLOG(LL_CRIT, "failed to read cipher recipe");
      return 69;
    }
  } else {
    std::string source;
    if (!postLocalPath(e.fs.name, &source)) return 70;
    (void)whackFile(P);
    if (mkDir(P, false, 1) != 0) {
      VLOG(LL_CRIT, "Failed to create " + P);
      return 70;
    }
    ::chmod(P.c_str(), 0700);
    const std::string iv = GenerateRandomHEX(128);
    if (iv.size() != 32) {
      (void)whackFile(P);
      return 70;
    }
    cipher = "cbc-aes-256|" + iv;
    // The first chunks are encrypted from the copy as it is written (the
    // recipe saved before them); none goes out before the copy as a whole
    // has been checked.
    VLOG(LL_VERB, "Chunk " + P + "file");
    if (!ahead.start(P + "file", P, creds.boxKey, iv, e.fs.size, true, cipher)) {
      (void)whackFile(P);
      return 68;
    }
    encrypting = true;
    std::string sha1;
    int64_t rc = copyChecked(source, P + "file", e.fs.size, sha1, [&](int64_t written) { ahead.copiedUpTo(written); });
    if (rc == 0 && !sameChkSum(sha1, e.fs.chkSum)) {
      VLOG(LL_VERB, "chkSum of " + P + "file is " + sha1 + " and doesn't match files " + e.fs.name + "'s " +
                        e.fs.chkSum);
      rc = 73;
    }
    if (rc != 0) {
      (void)ahead.stop();
      (void)whackFile(P);
      return rc;
    }
    if (!makeEmptyMarker(P + sha1)) {
      VLOG(LL_CRIT, "Failed to create " + P + sha1);
      (void)ahead.stop();
      return 70;
    }
    crashPoint("post.copied");
    // The first request carries chunk 1; the others follow as they are made.
    if (ahead.await(1, &rc).empty()) {
      (void)ahead.stop();
      (void)whackFile(P);
      return rc;
    }
  }

  if (appState.quitFlag || postClaimLost()) {
    VLOG(LL_VERB, "User abort");
    // A complete folder lets the next attempt go on without copying again.
    (void)ahead.finish();
    return 98;
  }
  (void)sqlExec("update files set state = state | 128 where id = ?", {e.id});
  aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, e.boxName, name, 0), e.fs.name);

  rec = PostingRecord{e.id, e.objectName, e.fs.size, e.fs.date, storedChkSum(e.fs.chkSum), 0};
  if (writePostingRecord(P, rec) != 0) {
    (void)ahead.finish();
    (void)sqlExec("update files set state = state & ~ 128 where id = ?", {e.id});
    aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, e.boxName, name, 0), e.fs.name);
    return 70;
  }
  crashPoint("post.posting");

  int64_t error = 0;
  std::string objectName = postUpdateFile(creds, e.nodeId, e.serverId, e.objectName, e.fs.size, e.fs.date,
                                          rec.chkSum, P, cipher, error);
  if (objectName.empty()) {
    VLOG(LL_VERB, "aborting since return code was " + std::to_string(error) + " and objectName was empty.");
    // The next attempt posts the same chunks: all of them are made first.
    (void)ahead.finish();
    // No connection or no readable answer: the provider may have taken it.
    // Any other answer refused it, and the same chunks may go again.
    if (error == 58 || error == 59 || error == 0) {
      rec.ended = unixSeconds();
      (void)writePostingRecord(P, rec);
    } else {
      (void)whackFile(P + "posting");
    }
    (void)sqlExec("update files set state = state & ~ 128 where id = ?", {e.id});
    aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, e.boxName, name, 0), e.fs.name);
    return error != 0 ? error : 59;
  }
  if (postSaveText(P + "objectName", objectName) != 1) VLOG(LL_CRIT, "failed to write objectName file");
  crashPoint("post.objectName");
  ahead.posted(1);
  return finishPosted(e, creds, P, objectName, rec, cipher, encrypting ? &ahead : nullptr);
}
