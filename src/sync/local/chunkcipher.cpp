#include "sync/local/chunkcipher.h"
#include "core/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/files.h"
#include "core/log.h"
#include "core/owners.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "protocol/filerequests.h"

namespace {

constexpr int64_t kFilePadScheme = 2;

std::atomic<bool> withoutProcHook{false};

// The path by which the crypto library's file cipher reaches a descriptor of
// ours; "" where /proc does not give one (then the callers fall back to files
// in the chunk folder).
std::string descriptorPath(int fd) {
  if (withoutProcHook.load()) return "";
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::access(path.c_str(), R_OK | W_OK) == 0 ? path : "";
}

// What the library's file cipher writes comes out of a pipe to a thread of
// ours in pieces of this size: small enough to stay in the core's own cache
// from the read through the digest to the writes.
constexpr int64_t kPiece = 256 << 10;
// How far the library may write ahead of its reader: a decryption's writer
// has more to do than the library and gains from the room.
constexpr int kDecryptPipeBytes = 1 << 20;

// One call of the library's file cipher writes its result into a pipe of its
// own, by the /proc path of the pipe's write end; the pipe ends when the call
// is over and the write end is closed, so the reader takes exactly what that
// call wrote. A pipe holds no file content by name and only a piece or two at
// a time.
struct ResultPipe {
  UniqueFd readEnd, writeEnd;
  std::string path;  // of the write end; "" when the library cannot reach it

  // false (logged) when no pipe can be made.
  bool open(int bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      VLOG(LL_CRIT, std::string("cannot make a pipe: ") + std::strerror(errno));
      return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // A bigger pipe costs fewer turns between the writer and the reader; the
    // default one works too.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, bytes);
    path = descriptorPath(fds[1]);
    return true;
  }
};

// Reads from a pipe or a file until `n` bytes are in or it ends: the count,
// or -1 on an error.
int64_t readPiece(int fd, char* buffer, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, static_cast<size_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

// The sources the writer of a decryption reads to their ends, one after the
// other in the order they were handed over: the read ends of the library's
// result pipes (or, without /proc, its result files, opened and already
// unlinked).
class JobQueue {
 public:
  void push(UniqueFd job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // No more jobs come.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next job; none once the queue is closed and empty.
  UniqueFd pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    UniqueFd job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    taken_ += job ? 1 : 0;
    lock.unlock();
    cv_.notify_all();
    return job;
  }
  // The taker is done with the job it took last.
  void done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
    }
    cv_.notify_all();
  }
  // Waits until at most `n` jobs handed over are not yet done.
  void awaitBelow(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return jobs_.size() + (taken_ - done_) <= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<UniqueFd> jobs_;
  size_t taken_ = 0, done_ = 0;
  bool closed_ = false;
};

// Aligned piece buffers that go round between the writer of a decryption and
// its digest thread: the digest alone costs as much as everything else on
// the way, so it runs beside the writes, on the very pieces written (no
// second read of the plain bytes). Few enough that what is held stays in the
// shared cache. Whatever plain bytes they held are wiped when they go.
class PieceRing {
 public:
  static constexpr size_t kSlots = 4;

  PieceRing() {
    store_ = static_cast<char*>(std::aligned_alloc(4096, kSlots * static_cast<size_t>(kPiece)));
    if (!store_) return;
    for (size_t i = 0; i < kSlots; ++i) free_.push_back(store_ + i * static_cast<size_t>(kPiece));
  }
  PieceRing(const PieceRing&) = delete;
  PieceRing& operator=(const PieceRing&) = delete;
  ~PieceRing() {
    if (store_) ::explicit_bzero(store_, kSlots * static_cast<size_t>(kPiece));
    std::free(store_);
  }
  bool ok() const { return store_ != nullptr; }

  // A free piece buffer (waits for the digest to give one back).
  char* acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    char* slot = free_.front();
    free_.pop_front();
    return slot;
  }
  void release(char* slot) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(slot);
    }
    cv_.notify_all();
  }
  // A written piece for the digest.
  void pass(char* slot, int64_t n) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back({slot, n});
    }
    cv_.notify_all();
  }
  // No more pieces come.
  void end() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  // The digest's next piece in order; false once every piece was taken.
  bool next(char** slot, int64_t* n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) return false;
    *slot = ready_.front().first;
    *n = ready_.front().second;
    ready_.pop_front();
    return true;
  }

 private:
  char* store_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<char*> free_;
  std::deque<std::pair<char*, int64_t>> ready_;
  bool ended_ = false;
};

// Joins a thread when it goes, whichever way the scope is left.
struct Joined {
  std::thread thread;
  ~Joined() {
    if (thread.joinable()) thread.join();
  }
};

// Decrypts one chunk file through the library's file cipher into a pipe the
// writer takes it from (without /proc: into "<entry>.dec", which the writer
// reads once it is whole and which is unlinked as soon as it is open).
int64_t decryptChunk(const std::string& entry, const std::string& algorithm, const std::string& keyHex,
                     const std::string& ivHex, JobQueue* jobs) {
  ResultPipe pipe;
  if (!pipe.open(kDecryptPipeBytes)) return CC_CANNOT_WRITE;
  int64_t rc = CC_OK;
  if (!pipe.path.empty()) {
    jobs->push(std::move(pipe.readEnd));
    (void)cipherFileDecrypt(algorithm, entry, keyHex, pipe.path, &rc, ivHex);
    // The write end closes with `pipe`: the writer then finds the chunk's end.
  } else {
    jobs->awaitBelow(1);  // at most one such file waits beside the one being read
    const std::string dec = entry + ".dec";
    (void)cipherFileDecrypt(algorithm, entry, keyHex, dec, &rc, ivHex);
    if (rc == CC_OK) {
      UniqueFd plain(::open(dec.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      ::unlink(dec.c_str());
      if (!plain) {
        VLOG(LL_CRIT, "failed to read " + dec);
        return CC_CANNOT_READ;
      }
      jobs->push(std::move(plain));
    }
  }
  if (rc != CC_OK) VLOG(LL_CRIT, "failed to decrypt " + entry + " EC: " + std::to_string(rc));
  return rc;
}

}  // namespace

void setChunkCipherWithoutProc(bool on) { withoutProcHook.store(on); }

int64_t ioReadFile(void* context, void* buffer, int64_t count, int64_t /*flags*/) {
  const int fd = *static_cast<int*>(context);
  auto* p = static_cast<char*>(buffer);
  int64_t got = 0;
  while (got < count) {
    const ssize_t r = ::read(fd, p + got, static_cast<size_t>(count - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  return got;
}

int64_t ioWriteFile(void* context, void* buffer, int64_t count, int64_t /*flags*/) {
  const int fd = *static_cast<int*>(context);
  const auto* p = static_cast<const char*>(buffer);
  int64_t put = 0;
  while (put < count) {
    const ssize_t w = ::write(fd, p + put, static_cast<size_t>(count - put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    put += w;
  }
  return put;
}

int64_t ioCopy(IoProc read, void* readContext, IoProc write, void* writeContext, int64_t length, int64_t bufferSize,
               const std::string& label, int64_t flags) {
  if (length <= 0) return CC_OK;
  const int64_t size = std::min(length, bufferSize > 0 ? bufferSize : length);
  std::unique_ptr<char[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    VLOG(LL_CRIT, label + ": Failed to allocate memory for " + std::to_string(size) + " bytes");
    return CC_NO_MEMORY;
  }
  int64_t remaining = length;
  while (remaining > 0) {
    const int64_t asked = std::min(remaining, size);
    const int64_t got = read(readContext, buffer.get(), asked, flags);
    if (got != asked) {
      VLOG(LL_CRIT, label + ": Should have read " + std::to_string(asked) + " bytes, but only read " +
                        std::to_string(got) + " bytes instead");
      return CC_SHORT_IO;
    }
    const int64_t put = write(writeContext, buffer.get(), asked, flags);
    if (put != asked) {
      VLOG(LL_CRIT, label + ": Should have written " + std::to_string(asked) + " bytes, but only wrote " +
                        std::to_string(put) + " bytes instead");
      return CC_SHORT_IO;
    }
    remaining -= asked;
  }
  return CC_OK;
}

std::string cipherFileEncrypt(const std::string& algorithm, const std::string& source, const std::string& keyHex,
                              const std::string& destination, int64_t* result, const std::string& ivHex) {
  int64_t rc = 0;
  std::string text = kelvox_CipherFile(1, algorithm, source, keyHex, destination, kFilePadScheme, ivHex, &rc);
  if (result) *result = rc;
  return text;
}

std::string cipherFileDecrypt(const std::string& algorithm, const std::string& source, const std::string& keyHex,
                              const std::string& destination, int64_t* result, const std::string& ivHex) {
  int64_t rc = 0;
  std::string text = kelvox_CipherFile(0, algorithm, source, keyHex, destination, kFilePadScheme, ivHex, &rc);
  if (result) *result = rc;
  return text;
}

int64_t decryptFromChunks(const std::string& chunkFolder, const std::string& output, const std::string& keyHex,
                          const std::string& algorithm, const std::string& ivHex, PlainDigest* digest) {
  if (chunkFolder.empty() || output.empty() || fileSizeQuery(chunkFolder) != -2) return CC_INVALID;
  const std::string folder = AddTrailingSlash(chunkFolder);
  VLOG(LL_VERB, "inDir: " + folder + " outFile: " + output);

  // Never written through a link; the content is the user's, so the file is the owner's alone.
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out || ::fchmod(out.get(), 0600) != 0) {
    VLOG(LL_CRIT, "failed to write " + output);
    return CC_CANNOT_WRITE;
  }
  PieceRing ring;
  JobQueue jobs;
  // Set by the writer or the digest when they fail: no further chunk is decrypted.
  std::atomic<bool> stopped{false};

  // The writer: the plain bytes out of each chunk's pipe, in order, into the output.
  int64_t writeRc = CC_OK;
  int64_t written = 0;
  auto writePieces = [&] {
    for (UniqueFd job = jobs.pop(); job; job = jobs.pop()) {
      for (;;) {
        char* slot = ring.acquire();
        const int64_t got = readPiece(job.get(), slot, kPiece);
        if (got < 0) {
          // The pipe's end is closed below: the library's write into it fails.
          ring.release(slot);
          if (writeRc == CC_OK) {
            VLOG(LL_CRIT, "failed to read the decrypted chunks: " + std::string(std::strerror(errno)));
            writeRc = CC_CANNOT_READ;
          }
          stopped.store(true);
          break;
        }
        if (got == 0 || writeRc != CC_OK) {
          // After a failure the rest is read and dropped, so that the library
          // is never left waiting on a full pipe.
          ring.release(slot);
          if (got == 0) break;
          continue;
        }
        const int64_t put = ioWriteFile(&out.fd, slot, got, 0);
        if (put != got) {
          VLOG(LL_CRIT, "decryptFromChunks: Should have written " + std::to_string(got) + " bytes, but only wrote " +
                            std::to_string(put) + " bytes instead");
          VLOG(LL_CRIT, "failed to copy the chunks into " + output);
          writeRc = CC_SHORT_IO;
          stopped.store(true);
          ring.release(slot);
          continue;
        }
        written += got;
        if (digest) ring.pass(slot, got);
        else ring.release(slot);
      }
      jobs.done();
      if (writeRc == CC_OK) crashPoint("decrypt.chunk");  // the output holds the chunks so far
    }
    ring.end();
  };
  // The digest, on a thread of its own (the running hash belongs to the
  // thread that made it), over the pieces the writer wrote.
  int64_t hashRc = CC_OK;
  int64_t hashed = 0;
  std::string sha1;
  auto hashPieces = [&] {
    int64_t hashError = 0;
    const int64_t handle = HashInit("sha-1", &hashError);
    if (handle == 0) {
      hashRc = hashError != 0 ? hashError : 99;
      stopped.store(true);
    }
    char* slot = nullptr;
    int64_t n = 0;
    while (ring.next(&slot, &n)) {
      if (hashRc == CC_OK && HashUpdate(handle, slot, n) != 0) {
        hashRc = 99;
        stopped.store(true);
      }
      hashed += n;
      ring.release(slot);
    }
    if (handle != 0) {
      sha1 = HashFinish(handle, &hashError);
      if (hashRc == CC_OK && (hashError != 0 || sha1.empty())) hashRc = hashError != 0 ? hashError : 99;
    }
  };

  int64_t rc = ring.ok() ? CC_OK : CC_NO_MEMORY;
  if (rc == CC_NO_MEMORY) VLOG(LL_CRIT, "decryptFromChunks: Failed to allocate memory for the pieces");
  {
    Joined writer, hasher;
    try {
      if (rc == CC_OK) writer.thread = std::thread(writePieces);
      if (rc == CC_OK && digest) hasher.thread = std::thread(hashPieces);
    } catch (const std::exception&) {
      rc = CC_NO_MEMORY;
    }
    // The library's file cipher stays on the calling thread.
    for (int64_t n = 1; rc == CC_OK && !stopped.load(); ++n) {
      int64_t listError = 0;
      const std::string name = findChunkFile(folder, n, &listError);
      if (listError != 0) {
        VLOG(LL_CRIT, "failed to open " + folder);
        rc = CC_CANNOT_READ;
        break;
      }
      if (name.empty()) break;  // chunks run from 1 without a gap: the first missing one is the end
      const std::string entry = folder + name;
      if (fileSizeQuery(entry) <= 0) {
        VLOG(LL_VERB, "Skipping empty file:" + entry);
        continue;
      }
      rc = decryptChunk(entry, algorithm, keyHex, ivHex, &jobs);
    }
    jobs.close();
    if (!writer.thread.joinable()) ring.end();  // the digest's only other way to learn the end
  }
  if (rc == CC_OK) rc = writeRc != CC_OK ? writeRc : hashRc;
  if (rc == CC_OK && digest && hashed != written) rc = CC_SHORT_IO;
  if (::close(out.release()) != 0 && rc == CC_OK) {
    VLOG(LL_CRIT, "failed to write " + output);
    rc = CC_CANNOT_WRITE;
  }
  VLOG(LL_VERB, "Closed outfile:" + output + " size:" + std::to_string(written));
  if (rc != CC_OK) {
    VLOG(LL_VERB, "Error code:" + std::to_string(rc) + " removing outfile:" + output);
    ::unlink(output.c_str());
    return rc;
  }
  if (digest) {
    digest->size = written;
    digest->sha1 = storedChkSum(sha1);
  }
  return CC_OK;
}
