#include "sync/local/chunkcipher.h"
#include "core/strings.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

constexpr const char* kChunkAlgorithm = "cbc-aes-256";
constexpr int64_t kFilePadScheme = 2;

std::mutex cipherHookMutex;
std::function<void(int64_t)> chunkDoneHook;

void runChunkDoneHook(int64_t n) {
  std::function<void(int64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(cipherHookMutex);
    hook = chunkDoneHook;
  }
  if (hook) hook(n);
}

std::atomic<bool> withoutProcHook{false};
std::atomic<bool> withoutSpliceHook{false};

// The path by which the crypto library's file cipher reaches a descriptor of
// ours; "" where /proc does not give one (then the callers fall back to files
// in the chunk folder).
std::string descriptorPath(int fd) {
  if (withoutProcHook.load()) return "";
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::access(path.c_str(), R_OK | W_OK) == 0 ? path : "";
}

// Whether the library can reach our pipes by their /proc paths.
bool pipesReachable() {
  if (withoutProcHook.load()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool reachable = !descriptorPath(fds[1]).empty();
  ::close(fds[0]);
  ::close(fds[1]);
  return reachable;
}

// Where /proc gives no path to our own descriptors, the plain bytes of one
// chunk go to the library's file cipher as a 0600 file "<n>_.dec" in the
// chunk folder, made for the chunk and removed as soon as it was encrypted.
class PlainFile {
 public:
  PlainFile() = default;
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;
  ~PlainFile() { clear(); }

  // Drops the plain bytes at once.
  void clear() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
  }

  // The next `length` bytes of `in` (a regular file) as the content of a new
  // `path`. CC_OK, CC_CANNOT_WRITE when the file cannot be made, CC_SHORT_IO
  // when the bytes do not all arrive.
  int64_t fill(int in, int64_t length, const std::string& path) {
    clear();
    ::unlink(path.c_str());
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return CC_CANNOT_WRITE;
    path_ = path;
    int source = in;
    return ioCopy(ioReadFile, &source, ioWriteFile, &fd_.fd, length, CHUNK_SIZE, "encryptToChunks:ioCopy", 0);
  }

  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

// What the library's file cipher writes comes out of a pipe to a thread of
// ours in pieces of this size: small enough to stay in the core's own cache
// from the read through the digest to the writes.
constexpr int64_t kPiece = 256 << 10;
// How far the library may write ahead of its reader: a decryption's writer
// has more to do than the library and gains from the room; an encryption's
// taker has less, and a small pipe leaves it less to finish after each chunk.
constexpr int kDecryptPipeBytes = 1 << 20;
constexpr int kEncryptPipeBytes = 2 * kPiece;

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

// The plain bytes of one chunk handed to the library's file cipher as a pipe
// it reads to its end: a thread of ours splices them into the pipe straight
// from the source's pages (the kernel passes the pages, it copies nothing),
// so the library's own read is the only copy of the bytes on their way in.
// Where the source cannot be spliced the thread copies them through a buffer.
// Either way the source's position moves on by the chunk, as when the bytes
// go through a file.
class SplicedPlain {
 public:
  SplicedPlain() = default;
  SplicedPlain(const SplicedPlain&) = delete;
  SplicedPlain& operator=(const SplicedPlain&) = delete;
  ~SplicedPlain() { (void)finish(); }

  // Starts feeding the next `length` bytes of `in` from its position; false
  // (logged) when no pipe or thread can be had.
  bool start(int in, int64_t length) {
    ResultPipe pipe;
    if (!pipe.open(kEncryptPipeBytes)) return false;
    path_ = descriptorPath(pipe.readEnd.get());
    if (path_.empty()) return false;
    readEnd_ = std::move(pipe.readEnd);
    try {
      feeder_ = std::thread([this, in, length, out = std::move(pipe.writeEnd)] { feed(in, length, out.get()); });
    } catch (const std::system_error&) {
      VLOG(LL_CRIT, "encryptToChunks: cannot start a thread");
      readEnd_.reset();
      return false;
    }
    return true;
  }

  // The read end's path for the library.
  const std::string& path() const { return path_; }

  // After the library's call: ends the feeding (a feeder still waiting on a
  // pipe nobody reads any more fails at once) and tells whether every byte
  // went in: CC_OK, CC_SHORT_IO when the source ended early, CC_CANNOT_READ.
  int64_t finish() {
    readEnd_.reset();
    if (feeder_.joinable()) feeder_.join();
    return result_;
  }

 private:
  void feed(int in, int64_t length, int out) {
    // A library that stopped reading must fail the feed, not end the process.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    int64_t remaining = length;
    bool spliced = !withoutSpliceHook.load();
    while (spliced && remaining > 0) {
      const ssize_t n = ::splice(in, nullptr, out, nullptr, static_cast<size_t>(std::min<int64_t>(remaining, 1 << 20)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && remaining == length) {
        spliced = false;
        break;
      }
      if (n < 0) {
        if (errno != EPIPE) VLOG(LL_CRIT, std::string("encryptToChunks: cannot read the source: ") + std::strerror(errno));
        result_ = CC_CANNOT_READ;
        return;
      }
      if (n == 0) {
        VLOG(LL_CRIT, "encryptToChunks: should have copied " + std::to_string(length) + " bytes, but only copied " +
                          std::to_string(length - remaining) + " bytes instead");
        result_ = CC_SHORT_IO;
        return;
      }
      remaining -= n;
    }
    if (!spliced) {
      int source = in, sink = out;
      result_ = ioCopy(ioReadFile, &source, ioWriteFile, &sink, length, kPiece, "encryptToChunks:ioCopy", 0);
    }
  }

  UniqueFd readEnd_;
  std::string path_;
  std::thread feeder_;
  int64_t result_ = CC_OK;
};

// Encrypts one chunk's plain bytes (`plainPath`) into the chunk file `stem`
// (made 0600) through a pipe: a thread of its own takes the ciphertext out of
// the pipe as the library writes it, hashes it while it is in the cache and
// writes it to the file, so the chunk is never read back for its name.
// `piece` is that thread's buffer (kPiece bytes). The chunk's SHA-1 in
// upper-case hex goes to *hash; on failure the chunk file is removed.
int64_t encryptChunkTaken(const std::string& plainPath, const std::string& stem, const std::string& keyHex,
                          const std::string& ivHex, char* piece, std::string* hash) {
  UniqueFd chunk(::open(stem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!chunk) {
    VLOG(LL_CRIT, "failed to write " + stem);
    return CC_CANNOT_WRITE;
  }
  ResultPipe pipe;
  int64_t rc = pipe.open(kEncryptPipeBytes) ? CC_OK : CC_CANNOT_WRITE;
  int64_t takeRc = CC_OK;
  std::string digest;
  auto take = [&, in = std::move(pipe.readEnd)] {
    int64_t hashError = 0;
    const int64_t handle = HashInit("sha-1", &hashError);
    if (handle == 0) takeRc = hashError != 0 ? hashError : 99;
    for (;;) {
      const int64_t got = readPiece(in.get(), piece, kPiece);
      if (got < 0 && takeRc == CC_OK) {
        VLOG(LL_CRIT, "failed to read the encrypted " + stem + ": " + std::strerror(errno));
        takeRc = CC_CANNOT_READ;
      }
      if (got <= 0) break;  // leaving closes the pipe: after a read error the library's write fails
      if (takeRc != CC_OK) continue;  // the rest is read and dropped, so the library is never held up
      if (HashUpdate(handle, piece, got) != 0) {
        takeRc = 99;
        continue;
      }
      const int64_t put = ioWriteFile(&chunk.fd, piece, got, 0);
      if (put != got) {
        VLOG(LL_CRIT, "encryptToChunks: Should have written " + std::to_string(got) + " bytes, but only wrote " +
                          std::to_string(put) + " bytes instead");
        takeRc = CC_SHORT_IO;
      }
    }
    if (handle != 0) {
      digest = HashFinish(handle, &hashError);
      if (takeRc == CC_OK && (hashError != 0 || digest.empty())) takeRc = hashError != 0 ? hashError : 99;
    }
  };
  if (rc == CC_OK) {
    Joined taker;
    try {
      taker.thread = std::thread(std::move(take));
    } catch (const std::system_error&) {
      rc = CC_NO_MEMORY;
    }
    if (rc == CC_OK) (void)cipherFileEncrypt(kChunkAlgorithm, plainPath, keyHex, pipe.path, &rc, ivHex);
    pipe.writeEnd.reset();  // the taker finds the chunk's end
  }
  if (rc == CC_OK) rc = takeRc;
  if (rc == CC_OK && ::close(chunk.release()) != 0) {
    VLOG(LL_CRIT, "failed to write " + stem);
    rc = CC_CANNOT_WRITE;
  }
  if (rc != CC_OK) {
    chunk.reset();
    ::unlink(stem.c_str());
    return rc;
  }
  *hash = digest;
  return CC_OK;
}

}  // namespace

void setChunkDoneHook(std::function<void(int64_t n)> hook) {
  std::lock_guard<std::mutex> lock(cipherHookMutex);
  chunkDoneHook = std::move(hook);
}

void setChunkCipherWithoutProc(bool on) { withoutProcHook.store(on); }

void setChunkCipherWithoutSplice(bool on) { withoutSpliceHook.store(on); }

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

int64_t encryptChunksFrom(const std::string& source, const std::string& chunkFolder, const std::string& keyHex,
                          const std::string& ivHex, int64_t first, int64_t size,
                          const std::function<bool(int64_t n, const std::string& name)>& made,
                          const std::function<bool(int64_t end)>& ready) {
  if (source.empty() || chunkFolder.empty() || first < 1 || size < 0) return CC_INVALID;
  const std::string folder = AddTrailingSlash(chunkFolder);
  const int64_t count = chunkCountOf(size);

  // Non-blocking, so that a pipe in the source's place cannot hold the thread.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VLOG(LL_CRIT, "failed to open " + source);
    return CC_CANNOT_READ;
  }
  // Chunks made from another length would not be the version's chunks. A
  // source still being written may be shorter for now, never longer.
  if (ready ? st.st_size > size : st.st_size != size) {
    VLOG(LL_CRIT, source + " holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size));
    return CC_SHORT_IO;
  }
  // The chunks are ciphertext of the user's content: the folder is the owner's alone.
  (void)::mkdir(withoutTrailingSlash(folder).c_str(), 0700);

  int64_t rc = CC_OK;
  const int64_t skipped = std::min(size, (first - 1) * CHUNK_SIZE);
  if (first > count) return CC_OK;
  if (skipped > 0 && ::lseek(in.get(), static_cast<off_t>(skipped), SEEK_SET) != static_cast<off_t>(skipped)) {
    VLOG(LL_CRIT, "failed to read " + source);
    return CC_CANNOT_READ;
  }
  int64_t remaining = size - skipped;
  // Each chunk's plain bytes reach the library through a pipe fed from the
  // source, and its ciphertext comes back through another; without /proc
  // both go through files in the chunk folder.
  const bool throughPipes = pipesReachable();
  PlainFile plain;
  std::unique_ptr<char, decltype(&std::free)> piece(nullptr, &std::free);
  if (throughPipes) {
    piece.reset(static_cast<char*>(std::aligned_alloc(4096, static_cast<size_t>(kPiece))));
    if (!piece) {
      VLOG(LL_CRIT, "encryptToChunks: Failed to allocate memory for " + std::to_string(kPiece) + " bytes");
      return CC_NO_MEMORY;
    }
  }
  for (int64_t n = first; n <= count && rc == CC_OK; ++n) {
    const std::string stem = folder + std::to_string(n) + "_";
    const int64_t length = std::min(remaining, CHUNK_SIZE);
    if (ready && !ready(size - remaining + length)) {
      rc = CC_QUIT;
      break;
    }
    if (!throughPipes) {
      rc = plain.fill(in.get(), length, stem + ".dec");
      if (rc != CC_OK) {
        if (rc == CC_CANNOT_WRITE) VLOG(LL_CRIT, "failed to write " + stem);
        break;
      }
    }
    ::unlink(stem.c_str());  // a half-made chunk of an earlier run
    std::string hash;
    if (throughPipes) {
      SplicedPlain fed;
      rc = fed.start(in.get(), length) ? CC_OK : CC_CANNOT_WRITE;
      if (rc == CC_OK) rc = encryptChunkTaken(fed.path(), stem, keyHex, ivHex, piece.get(), &hash);
      const int64_t feedRc = fed.finish();
      if (rc == CC_OK && feedRc != CC_OK) {
        ::unlink(stem.c_str());  // the ciphertext of bytes the source no longer held
        rc = feedRc;
      }
    } else {
      (void)cipherFileEncrypt(kChunkAlgorithm, plain.path(), keyHex, stem, &rc, ivHex);
      if (rc == CC_OK) {
        int64_t hashError = 0;
        hash = HashOfFile(stem, "sha-1", &hashError);
        if (hashError != 0 || hash.empty()) rc = hashError != 0 ? hashError : 99;
      }
      plain.clear();
    }
    if (rc != CC_OK) break;
    remaining -= length;

    const std::string final = stem + hash;
    if (::rename(stem.c_str(), final.c_str()) != 0) {
      VLOG(LL_CRIT, "failed to rename " + stem + " to " + final);
      rc = CC_CANNOT_WRITE;
      break;
    }
    runChunkDoneHook(n);
    if (appState.quitFlag.load()) rc = CC_QUIT;
    else if (made && !made(n, std::to_string(n) + "_" + hash)) rc = CC_QUIT;
  }
  return rc;
}

int64_t encryptToChunks(const std::string& source, const std::string& chunkFolder, const std::string& keyHex,
                        const std::string& ivHex) {
  if (source.empty() || chunkFolder.empty()) return CC_INVALID;
  const int64_t size = fileSizeQuery(source);
  if (size < 0) return CC_INVALID;  // missing, or a folder
  const int64_t rc = encryptChunksFrom(source, chunkFolder, keyHex, ivHex, 1, size, {});
  if (rc != CC_OK) (void)whackFile(withoutTrailingSlash(AddTrailingSlash(chunkFolder)));
  return rc;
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
