#include "sync/local/chunkcipher.h"
#include "core/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <vector>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>

#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/files.h"
#include "core/log.h"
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

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int* ptr() { return &fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports whether the last writes reached the file.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Where the plain bytes of one chunk stay while the library's file cipher
// reads or writes them: an anonymous memory file, handed to the library by its
// /proc path, so that plain content never gets a name in the data folder and
// vanishes with the process. Only where that is not available does it fall
// back to a 0600 file "<n>_.dec" in the chunk folder, removed with its chunk.
class PlainHolder {
 public:
  PlainHolder() {
    const int fd = ::memfd_create("vantoro-chunk", MFD_CLOEXEC);
    if (fd < 0) return;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
      ::close(fd);
      return;
    }
    fd_.reset(fd);
    path_ = std::move(path);
    inMemory_ = true;
  }
  PlainHolder(const PlainHolder&) = delete;
  PlainHolder& operator=(const PlainHolder&) = delete;
  ~PlainHolder() { clear(); }

  // An empty holder for the next chunk; `fallbackPath` names the file used
  // when there is no memory file. false when it cannot be made.
  bool reset(const std::string& fallbackPath) {
    clear();
    if (inMemory_) return ::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0;
    ::unlink(fallbackPath.c_str());
    fd_.reset(::open(fallbackPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd_.get() < 0) return false;
    path_ = fallbackPath;
    return true;
  }

  // A holder for the library's file cipher to write the next chunk into: the
  // memory file keeps its pages, as the library writes over them and cuts the
  // file to the new length; freeing and allocating them again for every chunk
  // costs more than the cipher. Other than reset, the old content is still
  // there until the library replaces it.
  bool reuse(const std::string& fallbackPath) {
    if (inMemory_) return ::lseek(fd_.get(), 0, SEEK_SET) == 0;
    return reset(fallbackPath);
  }

  // After a chunk went on: a file in the chunk folder goes at once, the memory
  // file keeps its pages for the next chunk (clear drops them at the end).
  void doneWith() {
    if (!inMemory_) clear();
  }

  // Drops the plain bytes at once.
  void clear() {
    if (inMemory_) {
      if (fd_.get() >= 0) {
        // A failed truncation only keeps the pages until the file is closed.
        const int truncated = ::ftruncate(fd_.get(), 0);
        (void)truncated;
      }
      return;
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
  }

  // The next `length` bytes of `in` (a regular file) as the holder's whole
  // content, copied in the kernel without a buffer of ours. A memory file is
  // written over and cut to the length, keeping its pages from the last
  // chunk; otherwise `fallbackPath` is made anew. CC_OK, CC_CANNOT_WRITE when
  // the holder cannot be made, CC_SHORT_IO when the bytes do not all arrive.
  int64_t fill(int in, int64_t length, const std::string& fallbackPath) {
    if (!(inMemory_ ? ::lseek(fd_.get(), 0, SEEK_SET) == 0 : reset(fallbackPath))) return CC_CANNOT_WRITE;
    int64_t remaining = length;
    while (remaining > 0) {
      const ssize_t n = ::sendfile(fd_.get(), in, nullptr, static_cast<size_t>(remaining));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && remaining == length) {
        // A kernel or file system that cannot: the same bytes through a buffer.
        int source = in;
        return finish(ioCopy(ioReadFile, &source, ioWriteFile, fd_.ptr(), length, CHUNK_SIZE, "encryptToChunks:ioCopy",
                             0), length);
      }
      if (n <= 0) {
        VLOG(LL_CRIT, "encryptToChunks: should have copied " + std::to_string(length) + " bytes, but only copied " +
                          std::to_string(length - remaining) + " bytes instead");
        return CC_SHORT_IO;
      }
      remaining -= n;
    }
    return finish(CC_OK, length);
  }

  int* fdPtr() { return fd_.ptr(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  // A memory file written over holds the last chunk's tail beyond `length`.
  int64_t finish(int64_t rc, int64_t length) {
    if (rc == CC_OK && inMemory_ && ::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) rc = CC_CANNOT_WRITE;
    return rc;
  }

  Fd fd_;
  std::string path_;
  bool inMemory_ = false;
};

// The plain bytes of a chunk go from the memory file to the digest in pieces
// small enough to stay in the core's own cache from the read to the hash.
constexpr int64_t kPiece = 256 << 10;

// Who takes each decrypted chunk from the holder it was decrypted into.
enum ChunkTaker : int { kWriterSide = 0, kDigestSide = 1 };

// A decryption runs on three threads: the library's file cipher decrypts
// chunk n + 1 on the calling thread while one thread copies chunk n into the
// output (and the second file) and another takes its digest. The digest alone
// costs as much as the library's whole file cipher, so it gets a thread of its
// own; the copies run in the kernel. Two plain holders go round between them,
// so at most two chunks of plain bytes are held at any time, whatever the
// size of the file; a holder comes free when every taker is done with it.
class ChunkHandOver {
 public:
  struct Ready {
    PlainHolder* holder = nullptr;
    std::string entry;  // the chunk file, for the failure lines
    int pending = 0;    // takers still to be done with it
  };

  explicit ChunkHandOver(int takers) : takers_(takers) {
    for (auto& h : holders_) free_.push_back(&h);
  }

  // A holder to decrypt into; null once a taker stopped.
  PlainHolder* acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !free_.empty() || stopped_; });
    if (stopped_) return nullptr;
    PlainHolder* h = free_.front();
    free_.pop_front();
    return h;
  }
  void giveBack(PlainHolder* h) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(h);
    }
    cv_.notify_all();
  }
  void push(PlainHolder* h, std::string entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back({h, std::move(entry), takers_});
    }
    cv_.notify_all();
  }
  // The decryption is over, with its result.
  void finish(int64_t rc) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      result_ = rc;
    }
    cv_.notify_all();
  }
  // The next decrypted chunk in order for `taker`; false when there is none
  // left or the decryption is given up.
  bool pop(int taker, Ready* r) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto have = [&] { return next_[taker] < firstSeq_ + ready_.size(); };
    cv_.wait(lock, [&] { return have() || finished_ || stopped_; });
    // A failed decryption ends the output: what is still queued is of no use.
    if (!have() || stopped_ || result_ != CC_OK) return false;
    *r = ready_[next_[taker]++ - firstSeq_];
    return true;
  }
  // `taker` is done with its oldest chunk; the holder goes back once every
  // taker is (a file holder loses its plain bytes then).
  void done(int taker) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Ready& r = ready_[done_[taker]++ - firstSeq_];
      if (--r.pending == 0) {
        // Takers go in order, so the oldest chunk is the first to come free.
        while (!ready_.empty() && ready_.front().pending == 0) {
          ready_.front().holder->doneWith();
          free_.push_back(ready_.front().holder);
          ready_.pop_front();
          ++firstSeq_;
        }
      }
    }
    cv_.notify_all();
  }
  // A taker gives up: the other one and the decryption end before their next chunk.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }
  int64_t result() {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
  }
  // Drops every plain byte still held (every thread is gone).
  void clearAll() {
    for (auto& h : holders_) h.clear();
  }

 private:
  PlainHolder holders_[2];
  const int takers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PlainHolder*> free_;
  std::deque<Ready> ready_;  // chunks firstSeq_, firstSeq_ + 1, ... not yet done by every taker
  size_t firstSeq_ = 0;
  size_t next_[2] = {0, 0};  // per taker: the next chunk to take
  size_t done_[2] = {0, 0};  // per taker: the next chunk to be done with
  bool finished_ = false;
  bool stopped_ = false;
  int64_t result_ = CC_OK;
};

// The decryption side: chunk files 1, 2, ... of the folder through the
// library's file cipher into the holders, in order.
int64_t decryptChunkFiles(const std::string& folder, const std::string& keyHex, const std::string& algorithm,
                          const std::string& ivHex, ChunkHandOver* hand) {
  for (int64_t n = 1; !hand->stopped(); ++n) {
    int64_t listError = 0;
    const std::string name = findChunkFile(folder, n, &listError);
    if (listError != 0) {
      VLOG(LL_CRIT, "failed to open " + folder);
      return CC_CANNOT_READ;
    }
    if (name.empty()) return CC_OK;  // chunks run from 1 without a gap: the first missing one is the end
    const std::string entry = folder + name;
    if (fileSizeQuery(entry) <= 0) {
      VLOG(LL_VERB, "Skipping empty file:" + entry);
      continue;
    }
    PlainHolder* plain = hand->acquire();
    if (!plain) return CC_OK;  // a taker stopped and reports why
    if (!plain->reuse(entry + ".dec")) {
      hand->giveBack(plain);
      VLOG(LL_CRIT, "failed to write " + entry + ".dec");
      return CC_CANNOT_WRITE;
    }
    int64_t rc = CC_OK;
    (void)cipherFileDecrypt(algorithm, entry, keyHex, plain->path(), &rc, ivHex);
    if (rc != CC_OK) {
      plain->doneWith();
      hand->giveBack(plain);
      VLOG(LL_CRIT, "failed to decrypt " + entry + " EC: " + std::to_string(rc));
      return rc;
    }
    hand->push(plain, entry);
  }
  return CC_OK;
}

// Appends the first `length` bytes of `from` to `to` at its position, copied in
// the kernel from page to page (no buffer of ours, one copy instead of a read
// and a write). Where the kernel cannot, through `buffer` (kPiece bytes).
// The bytes moved, short of `length` on a failure.
int64_t appendPlain(int from, int64_t length, int to, char* buffer) {
  off_t at = 0;
  while (at < length) {
    const ssize_t n = ::sendfile(to, from, &at, static_cast<size_t>(length - at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && at == 0) break;
    if (n <= 0) return at;
  }
  while (at < length) {
    const int64_t asked = std::min(length - at, kPiece);
    int64_t got = 0;
    while (got < asked) {
      const ssize_t n = ::pread(from, buffer + got, static_cast<size_t>(asked - got), at + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return at;
      got += n;
    }
    int fd = to;
    if (ioWriteFile(&fd, buffer, asked, 0) != asked) return at;
    at += asked;
  }
  return at;
}

// The length of a decrypted chunk in its holder; -1 (logged) when it cannot be read.
int64_t plainLength(const ChunkHandOver::Ready& r) {
  struct stat st {};
  if (::fstat(r.holder->fd(), &st) != 0) {
    VLOG(LL_CRIT, "failed to read " + r.entry + ".dec");
    return -1;
  }
  return st.st_size;
}

// Writes one decrypted chunk to the output and, while that copy is still
// whole, to the second file.
int64_t writePlainChunk(const ChunkHandOver::Ready& r, int outFd, char* buffer, int64_t* written, PlainCopy* copy) {
  const int64_t length = plainLength(r);
  if (length < 0) return CC_CANNOT_READ;
  const int64_t put = appendPlain(r.holder->fd(), length, outFd, buffer);
  if (put != length) {
    VLOG(LL_CRIT, "decryptFromChunks: Should have written " + std::to_string(length) + " bytes, but only wrote " +
                      std::to_string(put) + " bytes instead");
    return CC_SHORT_IO;
  }
  if (copy && copy->ok && appendPlain(r.holder->fd(), length, copy->fd, buffer) != length) copy->ok = false;
  *written += length;
  return CC_OK;
}

// Hashes one decrypted chunk, piece by piece through one buffer. (Mapping the
// memory file instead would save the read, but on virtual machines that
// shadow page tables, touching mapped pages costs far more than the copy.)
int64_t hashPlainChunk(const ChunkHandOver::Ready& r, int64_t hashHandle, char* buffer) {
  const int64_t length = plainLength(r);
  if (length < 0) return CC_CANNOT_READ;
  for (int64_t at = 0; at < length;) {
    const int64_t asked = std::min(length - at, kPiece);
    int64_t got = 0;
    while (got < asked) {
      const ssize_t n = ::pread(r.holder->fd(), buffer + got, static_cast<size_t>(asked - got), at + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    if (got != asked) {
      VLOG(LL_CRIT, "decryptFromChunks: Should have read " + std::to_string(asked) + " bytes, but only read " +
                        std::to_string(got) + " bytes instead");
      return CC_SHORT_IO;
    }
    if (HashUpdate(hashHandle, buffer, asked) != 0) return 99;
    at += asked;
  }
  return CC_OK;
}

// A piece buffer for one side of the decryption; null (and `rc` 68) without memory.
std::unique_ptr<char[]> pieceBuffer(int64_t* rc) {
  try {
    return std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kPiece));
  } catch (const std::bad_alloc&) {
    *rc = CC_NO_MEMORY;
    return nullptr;
  }
}

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void setChunkDoneHook(std::function<void(int64_t n)> hook) {
  std::lock_guard<std::mutex> lock(cipherHookMutex);
  chunkDoneHook = std::move(hook);
}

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
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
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
  PlainHolder plain;
  for (int64_t n = first; n <= count && rc == CC_OK; ++n) {
    const std::string stem = folder + std::to_string(n) + "_";
    const int64_t length = std::min(remaining, CHUNK_SIZE);
    if (ready && !ready(size - remaining + length)) {
      rc = CC_QUIT;
      break;
    }
    rc = plain.fill(in.get(), length, stem + ".dec");
    if (rc != CC_OK) {
      if (rc == CC_CANNOT_WRITE) VLOG(LL_CRIT, "failed to write " + stem);
      break;
    }
    ::unlink(stem.c_str());  // a half-made chunk of an earlier run
    (void)cipherFileEncrypt(kChunkAlgorithm, plain.path(), keyHex, stem, &rc, ivHex);
    plain.doneWith();  // a memory file keeps its pages for the next chunk; the destructor drops them
    if (rc != CC_OK) break;
    remaining -= length;

    int64_t hashError = 0;
    const std::string hash = HashOfFile(stem, "sha-1", &hashError);
    if (hashError != 0 || hash.empty()) {
      rc = hashError != 0 ? hashError : 99;
      break;
    }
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
                          const std::string& algorithm, const std::string& ivHex, PlainDigest* digest,
                          PlainCopy* copy) {
  if (chunkFolder.empty() || output.empty() || fileSizeQuery(chunkFolder) != -2) return CC_INVALID;
  const std::string folder = AddTrailingSlash(chunkFolder);
  VLOG(LL_VERB, "inDir: " + folder + " outFile: " + output);

  // Never written through a link; the content is the user's, so the file is the owner's alone.
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0 || ::fchmod(out.get(), 0600) != 0) {
    VLOG(LL_CRIT, "failed to write " + output);
    return CC_CANNOT_WRITE;
  }

  // The writer: the output and the second file, on a thread of its own.
  ChunkHandOver hand(digest ? 2 : 1);
  int64_t written = 0;
  int64_t writeRc = CC_OK;
  auto writeChunks = [&] {
    std::unique_ptr<char[]> buffer = pieceBuffer(&writeRc);
    ChunkHandOver::Ready ready;
    while (writeRc == CC_OK && hand.pop(kWriterSide, &ready)) {
      writeRc = writePlainChunk(ready, out.get(), buffer.get(), &written, copy);
      hand.done(kWriterSide);
      if (writeRc != CC_OK) {
        VLOG(LL_CRIT, "failed to copy the chunks into " + output);
        break;
      }
      crashPoint("decrypt.chunk");  // the output holds the chunks so far
    }
    // A failure here ends the decryption and the digest; at the end of the
    // chunks the digest still has its last ones to take.
    if (writeRc != CC_OK) hand.stop();
  };
  // The digest, on a thread of its own (the running hash belongs to the
  // thread that made it).
  int64_t hashRc = CC_OK;
  int64_t hashed = 0;
  std::string sha1;
  auto hashChunks = [&] {
    int64_t hashError = 0;
    const int64_t hashHandle = HashInit("sha-1", &hashError);
    if (hashHandle == 0) hashRc = hashError != 0 ? hashError : 99;
    std::unique_ptr<char[]> buffer;
    if (hashRc == CC_OK) buffer = pieceBuffer(&hashRc);
    ChunkHandOver::Ready ready;
    while (hashRc == CC_OK && hand.pop(kDigestSide, &ready)) {
      hashRc = hashPlainChunk(ready, hashHandle, buffer.get());
      if (hashRc == CC_OK) hashed += plainLength(ready);
      hand.done(kDigestSide);
    }
    if (hashRc != CC_OK) hand.stop();
    if (hashHandle != 0) {
      sha1 = HashFinish(hashHandle, &hashError);
      if (hashRc == CC_OK && (hashError != 0 || sha1.empty())) hashRc = hashError != 0 ? hashError : 99;
    }
  };
  std::thread writer, hasher;
  int64_t rc = CC_OK;
  try {
    writer = std::thread(writeChunks);
    if (digest) hasher = std::thread(hashChunks);
  } catch (const std::exception&) {
    rc = CC_NO_MEMORY;
    hand.stop();
  }
  if (rc == CC_OK) {
    // The library's file cipher stays on the calling thread, which keeps its
    // buffers warm from one chunk (and one object) to the next.
    hand.finish(decryptChunkFiles(folder, keyHex, algorithm, ivHex, &hand));
    rc = hand.result();
  }
  if (writer.joinable()) writer.join();
  if (hasher.joinable()) hasher.join();
  if (rc == CC_OK) rc = writeRc != CC_OK ? writeRc : hashRc;
  if (rc == CC_OK && digest && hashed != written) rc = CC_SHORT_IO;
  hand.clearAll();
  if (!out.close() && rc == CC_OK) {
    VLOG(LL_CRIT, "failed to write " + output);
    rc = CC_CANNOT_WRITE;
  }
  VLOG(LL_VERB, "Closed outfile:" + output + " size:" + std::to_string(written));
  if (copy && copy->fd < 0) copy->ok = false;
  if (rc != CC_OK) {
    if (copy) copy->ok = false;
    VLOG(LL_VERB, "Error code:" + std::to_string(rc) + " removing outfile:" + output);
    ::unlink(output.c_str());
    return rc;
  }
  if (digest) {
    digest->size = written;
    digest->sha1 = lowerAscii(sha1);
  }
  return CC_OK;
}
