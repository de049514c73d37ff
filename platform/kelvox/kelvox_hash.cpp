// SHA-1 and SHA-256 (OpenSSL) of texts, memory, files and running hashes behind handles.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <unordered_map>

#include "kelvox_internal.h"

namespace kx {
namespace {

// Computes digests through OpenSSL and returns them as text. The one-shot calls resolve the hash
// name, check the encoding and settle the output size before any hashing, so a size query costs no
// digest work. Files go through digestFile, which reads small or non-regular ones in a plain loop
// and hands large regular ones to a second thread that reads ahead. Running hashes live in a table
// shared by all threads: init adds an entry, update feeds it, and finish removes it once the
// output buffer is known to be large enough.
struct HashAlg {
  const EVP_MD* md = nullptr;
  size_t size = 0;
};

// Hash names are matched without regard to case ("sha-256" and "SHA-256").
bool parseHash(std::string_view name, HashAlg* alg) {
  // Fetched once and kept for the life of the process. If a fetch fails, the pointer stays null
  // and the name is reported as unknown by the return below.
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (sameName(name, "sha-1") || sameName(name, "sha1")) *alg = {sha1, 20};
  else if (sameName(name, "sha-256") || sameName(name, "sha256")) *alg = {sha256, 32};
  else return false;
  return alg->md != nullptr;
}

int64_t badHash(std::string_view name) { return fail(KX_INVALID, "unknown hash '" + std::string(name) + "'"); }

// Owns one OpenSSL digest context. Copying is disabled because two owners would free the same
// context. Allocation can fail, so users test ctx before starting a digest.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdCtx() = default;
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

struct RunningHash {
  MdCtx md;
  // Kept so that finish can work out the output size before finalizing.
  HashAlg alg;
};

// Running hashes by handle. A handle is used by one thread at a time; the map
// itself is shared by all threads.
struct HashTable {
  // Guards the map and the counter, not the digests, which run outside the lock.
  std::mutex mutex;
  std::unordered_map<int64_t, std::shared_ptr<RunningHash>> byHandle;
  // Handles count up from 1, so a finished handle's number is not given to a later hash.
  int64_t next = 1;
};

HashTable& hashTable() {
  // Never deleted, so threads still running at process exit don't meet a destroyed map or mutex.
  static HashTable* const table = new HashTable;  // lives as long as the process
  return *table;
}

// Returns a shared owner, so the hash stays valid after the lock is released, even once its entry
// is erased. Unknown handles give null.
std::shared_ptr<RunningHash> findHash(int64_t handle) {
  HashTable& t = hashTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.byHandle.find(handle);
  return it == t.byHandle.end() ? nullptr : it->second;
}

// Digest of bytes in memory, written as text into `out` (size already checked).
int64_t digestInto(const HashAlg& alg, const void* data, size_t n, int64_t encoding, char* out, int64_t* outLen) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, n, digest, &len, alg.md, nullptr) != 1) return fail(KX_FAILED, "the digest failed");
  encodeTo(encoding, digest, len, out);
  *outLen = static_cast<int64_t>(encodedChars(encoding, len) + 1);
  return KX_OK;
}

// Uses the fixed digest size, so the answer is ready before hashing. With the terminator, SHA-256
// needs 65 characters in hex and 53 in z-base-32; SHA-1 needs 41 and 33.
int64_t digestNeed(const HashAlg& alg, int64_t encoding) {
  return static_cast<int64_t>(encodedChars(encoding, alg.size) + 1);
}

// Files are read in large blocks: fewer system calls, and the digest runs
// over long runs of memory.
constexpr size_t kHashChunk = 1u << 20;
// From this size on, a reader thread fills the next block while the digest
// runs over the last one, so the digest is the only thing the caller waits for.
constexpr size_t kOverlapFrom = 4u << 20;


// Two blocks in turn: the reader fills one while `consume` takes the other.
// Returns 0 or the errno of a failed read. `consume` returning false stops.
template <class Consume>
int readOverlapped(int fd, Consume consume) {
  std::vector<uint8_t> blocks[2] = {std::vector<uint8_t>(kHashChunk), std::vector<uint8_t>(kHashChunk)};
  ssize_t lengths[2] = {0, 0};
  // full[k] says who owns block k: the reader while false, the consumer while true. Both sides
  // start at block 0 and alternate, which keeps the data in file order.
  bool full[2] = {false, false};
  bool stop = false;
  int err = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::thread reader([&] {
    for (size_t k = 0;; k ^= 1) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stop || !full[k]; });
        // Lets the reader leave when the consumer has stopped early; otherwise join would wait
        // forever.
        if (stop) return;
      }
      // Runs without the lock, so the consumer can work on the other block meanwhile.
      ssize_t r = readFull(fd, blocks[k].data(), kHashChunk);
      std::lock_guard<std::mutex> lock(mutex);
      // Falls back to EIO so that a failed read can't be returned as 0, which means success.
      if (r < 0) err = errno ? errno : EIO;
      // A failure is passed on as an empty block, which the consumer treats as the end.
      lengths[k] = r < 0 ? 0 : r;
      full[k] = true;
      cv.notify_all();
      // A file of exactly 4 MiB gives four full blocks and then an empty fifth, which ends both
      // loops.
      if (r < static_cast<ssize_t>(kHashChunk)) return;  // the end (or a failure)
    }
  });
  for (size_t k = 0;; k ^= 1) {
    ssize_t n;
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return full[k]; });
      n = lengths[k];
    }
    bool goOn = n > 0 && consume(blocks[k].data(), static_cast<size_t>(n));
    bool last = n < static_cast<ssize_t>(kHashChunk);
    std::lock_guard<std::mutex> lock(mutex);
    // Hands the block back only after consume has finished with it.
    full[k] = false;
    if (last || !goOn) {
      stop = true;
      cv.notify_all();
      break;
    }
    cv.notify_all();
  }
  // The reader uses this function's locals by reference, so it must end before they go away. After
  // the join, err can be read without the lock.
  reader.join();
  return err;
}

int64_t digestFile(const HashAlg& alg, const char* path, uint8_t* digest, unsigned int* len) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(KX_OPEN_FAILED, std::string("cannot open '") + path + "': " + std::strerror(errno));
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return fail(KX_OPEN_FAILED, std::string("cannot read '") + path + "': " + std::strerror(errno));
  MdCtx md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, alg.md, nullptr) != 1) return fail(KX_FAILED, "the digest failed");
  // The kernel reads ahead further for a file read from start to end.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool ok = true;
  int readErr = 0;
  auto update = [&](const uint8_t* data, size_t n) {
    // Once an update fails, ok stays false, which stops the reading and lets the checks below tell
    // a digest failure from a read error.
    if (ok && EVP_DigestUpdate(md.ctx, data, n) != 1) ok = false;
    return ok;
  };
  // The size only picks the reading method; the end is found by a short read, so a file that
  // changes length meanwhile is still read to its end. Pipes and devices take the plain loop.
  if (S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kOverlapFrom)) {
    readErr = readOverlapped(fd, update);
  } else {
    std::vector<uint8_t> buf(kHashChunk);
    for (;;) {
      ssize_t r = readFull(fd, buf.data(), buf.size());
      if (r < 0) {
        readErr = errno ? errno : EIO;
        break;
      }
      if (r > 0 && !update(buf.data(), static_cast<size_t>(r))) break;
      // readFull comes back short only at the end of the input.
      if (static_cast<size_t>(r) < buf.size()) break;
    }
  }
  if (readErr) return fail(KX_OPEN_FAILED, std::string("cannot read '") + path + "': " + std::strerror(readErr));
  if (!ok) return fail(KX_FAILED, "the digest failed");
  if (EVP_DigestFinal_ex(md.ctx, digest, len) != 1) return fail(KX_FAILED, "the digest failed");
  return KX_OK;
}

}  // namespace

// A negative offset reads from the descriptor's current position and advances it; otherwise pread
// is used and the position stays put. Short reads are repeated until n bytes have arrived, so a
// smaller count means the end of the input. An error returns -1 with errno set, even if some bytes
// were already read.
long readFull(int fd, uint8_t* buf, size_t n, long long offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = offset < 0 ? ::read(fd, buf + got, n - got)
                           : ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      // A signal interrupted the call before it read anything, so it is tried again.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

}  // namespace kx

using namespace kx;

extern "C" int64_t ccHashInit(const char* alg, int64_t* handle) {
  clearError();
  if (!handle) return fail(KX_INVALID, "handle pointer is null");
  HashAlg a;
  if (!parseHash(arg(alg), &a)) return badHash(arg(alg));
  auto h = std::make_shared<RunningHash>();
  h->alg = a;
  // The context is made ready before the table is locked, so a failed start leaves no entry behind
  // and *handle unchanged.
  if (!h->md.ctx || EVP_DigestInit_ex(h->md.ctx, a.md, nullptr) != 1) return fail(KX_FAILED, "the digest failed");
  HashTable& t = hashTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  const int64_t id = t.next++;
  t.byHandle.emplace(id, std::move(h));
  *handle = id;
  return KX_OK;
}

extern "C" int64_t ccHashUpdate(int64_t handle, const void* data, int64_t len) {
  clearError();
  if (len < 0 || (len > 0 && !data)) return fail(KX_INVALID, "no data or a negative length");
  auto h = findHash(handle);
  if (!h) return fail(KX_INVALID, "unknown hash handle " + std::to_string(handle));
  // Runs outside the table lock, so long updates on different handles don't hold each other up. A
  // zero length changes nothing but still needs a known handle.
  if (len > 0 && EVP_DigestUpdate(h->md.ctx, data, static_cast<size_t>(len)) != 1)
    return fail(KX_FAILED, "the digest failed");
  return KX_OK;
}

extern "C" int64_t ccHashFinish(int64_t handle, int64_t encoding, char* out, int64_t* outLen) {
  clearError();
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  auto h = findHash(handle);
  if (!h) return fail(KX_INVALID, "unknown hash handle " + std::to_string(handle));
  int64_t rc = checkOut(out, outLen, digestNeed(h->alg, encoding));
  if (rc) return rc;  // a size query leaves the running hash as it was
  {
    HashTable& t = hashTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    // The handle is gone from here on, even if finalizing fails. The local `h` keeps the context
    // alive until return.
    t.byHandle.erase(handle);
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(h->md.ctx, digest, &len) != 1) return fail(KX_FAILED, "the digest failed");
  encodeTo(encoding, digest, len, out);
  *outLen = static_cast<int64_t>(encodedChars(encoding, len) + 1);
  return KX_OK;
}

extern "C" int64_t ccStringHash(const char* text, const char* alg, int64_t encoding, char* out, int64_t* outLen) {
  clearError();
  if (!text) return fail(KX_INVALID, "no text");
  HashAlg a;
  if (!parseHash(arg(alg), &a)) return badHash(arg(alg));
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  int64_t rc = checkOut(out, outLen, digestNeed(a, encoding));
  if (rc) return rc;
  // Hashes the bytes up to the terminating zero, which is not included.
  return digestInto(a, text, std::strlen(text), encoding, out, outLen);
}

extern "C" int64_t ccMemoryHash(const void* data, int64_t len, const char* alg, int64_t encoding, char* out,
                                int64_t* outLen) {
  clearError();
  if (len < 0 || (len > 0 && !data)) return fail(KX_INVALID, "no data or a negative length");
  HashAlg a;
  if (!parseHash(arg(alg), &a)) return badHash(arg(alg));
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  int64_t rc = checkOut(out, outLen, digestNeed(a, encoding));
  if (rc) return rc;
  // Empty input may come with a null pointer; the empty string stands in for it, and the result is
  // the digest of zero bytes.
  return digestInto(a, len > 0 ? data : "", static_cast<size_t>(len), encoding, out, outLen);
}

extern "C" int64_t ccFileHash(const char* path, const char* alg, int64_t encoding, char* out, int64_t* outLen) {
  clearError();
  if (!path || !*path) return fail(KX_INVALID, "the path is empty");
  HashAlg a;
  if (!parseHash(arg(alg), &a)) return badHash(arg(alg));
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  // Comes before the file is opened, so a size query succeeds in reporting the length even for a
  // missing file.
  int64_t rc = checkOut(out, outLen, digestNeed(a, encoding));
  if (rc) return rc;
  // The digest is held locally, so a failed read leaves the caller's buffer untouched.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  rc = digestFile(a, path, digest, &len);
  if (rc) return rc;
  encodeTo(encoding, digest, len, out);
  *outLen = static_cast<int64_t>(encodedChars(encoding, len) + 1);
  return KX_OK;
}
