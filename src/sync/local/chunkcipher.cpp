#include "sync/local/chunkcipher.h"
#include "core/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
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

  int* fdPtr() { return fd_.ptr(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  Fd fd_;
  std::string path_;
  bool inMemory_ = false;
};

// The plain bytes of a chunk go from the memory file to the output in pieces
// small enough to stay in the core's own cache from the read through the
// write to the digest, so that they cross main memory once each way.
constexpr int64_t kPiece = 256 << 10;

// The SHA-1 of the written plain bytes, taken on a thread of its own: after
// the cipher it is the costliest step, and so it runs beside the copying and
// the next chunk's decryption instead of after them. Pieces are handed over in
// a few buffers of kPiece bytes that go round between the two threads.
class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;
  ~BackgroundDigest() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // false when the buffers or the thread cannot be had.
  bool start() {
    try {
      store_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kSlots * kPiece));
      for (int64_t i = 0; i < kSlots; ++i) free_.push_back(store_.get() + i * kPiece);
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // A buffer to fill, waiting while all are with the digest; null when the digest failed.
  char* acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !free_.empty() || error_ != 0; });
    if (error_ != 0) return nullptr;
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  // Hands the first `count` bytes of an acquired buffer to the digest.
  void submit(char* buffer, int64_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back({buffer, count});
    }
    cv_.notify_all();
  }
  // Returns an acquired buffer unused.
  void giveBack(char* buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(buffer);
    }
    cv_.notify_all();
  }

  // Waits until every piece is in, ends the thread and gives the hex digest,
  // or "" with the code in *error.
  std::string finish(int64_t* error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    *error = error_;
    return sha1_;
  }

 private:
  static constexpr int64_t kSlots = 8;
  struct Piece {
    char* data;
    int64_t count;
  };

  void run() {
    int64_t err = 0;
    // Made on this thread: a running hash belongs to the thread that made it.
    const int64_t handle = HashInit("sha-1", &err);
    if (handle == 0) {
      setError(err != 0 ? err : 99);
      return;
    }
    bool ok = true;
    for (;;) {
      Piece piece{};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !work_.empty() || closing_ || abandoned_; });
        if (abandoned_ || work_.empty()) break;
        piece = work_.front();
        work_.pop_front();
      }
      ok = HashUpdate(handle, piece.data, piece.count) == 0;
      giveBack(piece.data);
      if (!ok) break;
    }
    const std::string sha1 = HashFinish(handle, &err);
    if (!ok || err != 0 || sha1.empty()) {
      setError(err != 0 ? err : 99);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sha1_ = sha1;
  }

  void setError(int64_t code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = code;
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::unique_ptr<char[]> store_;
  std::vector<char*> free_;
  std::deque<Piece> work_;
  bool closing_ = false;
  bool abandoned_ = false;
  int64_t error_ = 0;
  std::string sha1_;
  std::thread thread_;
};

// The output side of the decryption: the output file, the bytes written so
// far and, when the caller asked for it, the digest of them.
struct PlainWriter {
  int fd = -1;
  int64_t written = 0;
  BackgroundDigest* digest = nullptr;
  char* buffer = nullptr;  // the one piece buffer when there is no digest
};

// Copies exactly `length` bytes from `from` to the output, piece by piece.
int64_t copyPlain(int from, int64_t length, PlainWriter* w) {
  for (int64_t left = length; left > 0;) {
    const int64_t asked = std::min(left, kPiece);
    char* buffer = w->digest ? w->digest->acquire() : w->buffer;
    if (!buffer) return 99;  // the digest failed
    int fd = from;
    const int64_t got = ioReadFile(&fd, buffer, asked, 0);
    const int64_t put = got == asked ? ioWriteFile(&w->fd, buffer, asked, 0) : 0;
    if (got != asked || put != asked) {
      if (w->digest) w->digest->giveBack(buffer);
      VLOG(LL_CRIT, got != asked ? "decryptFromChunks: Should have read " + std::to_string(asked) +
                                       " bytes, but only read " + std::to_string(got) + " bytes instead"
                                 : "decryptFromChunks: Should have written " + std::to_string(asked) +
                                       " bytes, but only wrote " + std::to_string(put) + " bytes instead");
      return CC_SHORT_IO;
    }
    if (w->digest) w->digest->submit(buffer, asked);
    w->written += asked;
    left -= asked;
  }
  return CC_OK;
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
                          const std::function<bool(int64_t n, const std::string& name)>& made) {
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
  // Chunks made from another length would not be the version's chunks.
  if (st.st_size != size) {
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
    if (!plain.reset(stem + ".dec")) {
      VLOG(LL_CRIT, "failed to write " + stem);
      rc = CC_CANNOT_WRITE;
      break;
    }
    const int64_t length = std::min(remaining, CHUNK_SIZE);
    if (length > 0) {
      rc = ioCopy(ioReadFile, in.ptr(), ioWriteFile, plain.fdPtr(), length, CHUNK_SIZE, "encryptToChunks:ioCopy", 0);
      if (rc != CC_OK) break;
    }
    ::unlink(stem.c_str());  // a half-made chunk of an earlier run
    (void)cipherFileEncrypt(kChunkAlgorithm, plain.path(), keyHex, stem, &rc, ivHex);
    plain.clear();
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
                          const std::string& algorithm, const std::string& ivHex, PlainDigest* digest) {
  if (chunkFolder.empty() || output.empty() || fileSizeQuery(chunkFolder) != -2) return CC_INVALID;
  const std::string folder = AddTrailingSlash(chunkFolder);
  VLOG(LL_VERB, "inDir: " + folder + " outFile: " + output);

  // Never written through a link; the content is the user's, so the file is the owner's alone.
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0 || ::fchmod(out.get(), 0600) != 0) {
    VLOG(LL_CRIT, "failed to write " + output);
    return CC_CANNOT_WRITE;
  }

  PlainWriter writer;
  writer.fd = out.get();
  int64_t rc = CC_OK;
  BackgroundDigest background;
  std::unique_ptr<char[]> piece;
  if (digest) {
    if (background.start()) writer.digest = &background;
    else rc = CC_NO_MEMORY;
  } else {
    try {
      piece = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kPiece));
      writer.buffer = piece.get();
    } catch (const std::bad_alloc&) {
      rc = CC_NO_MEMORY;
    }
  }
  PlainHolder plain;
  for (int64_t n = 1; rc == CC_OK; ++n) {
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
    if (!plain.reuse(entry + ".dec")) {
      VLOG(LL_CRIT, "failed to write " + entry + ".dec");
      rc = CC_CANNOT_WRITE;
      break;
    }
    (void)cipherFileDecrypt(algorithm, entry, keyHex, plain.path(), &rc, ivHex);
    if (rc != CC_OK) {
      VLOG(LL_CRIT, "failed to decrypt " + entry + " EC: " + std::to_string(rc));
      break;
    }
    struct stat st {};
    if (::fstat(plain.fd(), &st) != 0 || ::lseek(plain.fd(), 0, SEEK_SET) != 0) {
      VLOG(LL_CRIT, "failed to read " + entry + ".dec");
      rc = CC_CANNOT_READ;
      break;
    }
    rc = copyPlain(plain.fd(), st.st_size, &writer);
    plain.doneWith();
    if (rc != CC_OK) {
      VLOG(LL_CRIT, "failed to copy the chunks into " + output);
      break;
    }
    crashPoint("decrypt.chunk");  // the output holds the chunks so far
  }
  plain.clear();
  if (!out.close() && rc == CC_OK) {
    VLOG(LL_CRIT, "failed to write " + output);
    rc = CC_CANNOT_WRITE;
  }
  VLOG(LL_VERB, "Closed outfile:" + output + " size:" + std::to_string(writer.written));
  std::string sha1;
  if (writer.digest) {
    int64_t hashError = 0;
    sha1 = background.finish(&hashError);
    if (rc == CC_OK && (hashError != 0 || sha1.empty())) rc = hashError != 0 ? hashError : 99;
  }
  if (rc != CC_OK) {
    VLOG(LL_VERB, "Error code:" + std::to_string(rc) + " removing outfile:" + output);
    ::unlink(output.c_str());
    return rc;
  }
  if (digest) {
    digest->size = writer.written;
    digest->sha1 = lowerAscii(sha1);
  }
  return CC_OK;
}
