// AES-256 (OpenSSL) and Twofish-256 (libgcrypt) in ECB and CBC mode with PKCS#7
// padding, on byte buffers, texts and whole files.
#include <fcntl.h>
#include <gcrypt.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvox_internal.h"

namespace kx {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kKeyBytes = 32;

struct CipherSpec {
  bool twofish = false;
  bool cbc = false;
};

bool parseCipher(std::string_view alg, CipherSpec* spec) {
  if (sameName(alg, "cbc-aes-256")) *spec = {false, true};
  else if (sameName(alg, "ecb-aes-256") || sameName(alg, "AESECB")) *spec = {false, false};
  else if (sameName(alg, "cbc-tf-256")) *spec = {true, true};
  else if (sameName(alg, "ecb-tf-256")) *spec = {true, false};
  else return false;
  return true;
}

// Fetched once: an implicit fetch on every context set-up costs a lock in the
// provider store, which shows when many short texts are encrypted at once.
const EVP_CIPHER* aesCipher(bool cbc) {
  static EVP_CIPHER* const cbcCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  static EVP_CIPHER* const ecbCipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cbc ? cbcCipher : ecbCipher;
}

void initGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

// One cipher direction with its chaining state; processes whole blocks in place.
class BlockEngine {
 public:
  BlockEngine() = default;
  BlockEngine(const BlockEngine&) = delete;
  BlockEngine& operator=(const BlockEngine&) = delete;
  ~BlockEngine() {
    if (evp_) EVP_CIPHER_CTX_free(evp_);
    if (gc_) gcry_cipher_close(gc_);
    wipe(key_, sizeof key_);
  }

  // Checks the algorithm, key, IV and pad scheme; sets nothing up yet, so that
  // a size query costs no key schedule.
  int64_t parse(std::string_view alg, std::string_view keyHex, std::string_view ivHex, int64_t padScheme) {
    if (!parseCipher(alg, &spec_)) return fail(KX_INVALID, "unknown cipher '" + std::string(alg) + "'");
    if (padScheme != 1 && padScheme != 2)
      return fail(KX_INVALID, "unknown pad scheme " + std::to_string(padScheme));
    if (keyHex.size() != 2 * kKeyBytes || !decodeTo(KX_ENC_HEX, keyHex.data(), keyHex.size(), key_))
      return fail(KX_INVALID, "the key must be 64 hex digits (" + std::to_string(keyHex.size()) + " given)");
    if (spec_.cbc && (ivHex.size() != 2 * kBlock || !decodeTo(KX_ENC_HEX, ivHex.data(), ivHex.size(), iv_)))
      return fail(KX_INVALID, "the IV must be 32 hex digits (" + std::to_string(ivHex.size()) + " given)");
    return KX_OK;
  }

  // Hands the parsed algorithm, key and IV to another engine, which then
  // starts on its own (before this one starts: starting wipes the key).
  void shareParse(BlockEngine& other) const {
    other.spec_ = spec_;
    std::memcpy(other.key_, key_, sizeof key_);
    std::memcpy(other.iv_, iv_, sizeof iv_);
  }

  // Sets the cipher up for one direction (after a successful parse).
  int64_t start(bool encrypt) {
    int64_t rc = spec_.twofish ? initTwofish(encrypt) : initAes(encrypt);
    wipe(key_, sizeof key_);
    return rc;
  }

  // CBC: the chain goes on from `iv` (the block before the next one to be
  // run, or the file's IV at its start). ECB has no chain.
  bool restartAt(const uint8_t* iv) {
    if (!spec_.cbc) return true;
    if (gc_) return gcry_cipher_setiv(gc_, iv, kBlock) == 0;
    return EVP_CipherInit_ex2(evp_, nullptr, nullptr, iv, -1, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(evp_, 0) == 1;
  }
  const uint8_t* initialIv() const { return iv_; }

  // n is a multiple of the block size.
  bool run(uint8_t* buf, size_t n) {
    if (gc_) return runTwofish(buf, n);
    while (n > 0) {
      const size_t step = n > (1u << 30) ? (1u << 30) : n;
      int outl = 0;
      if (EVP_CipherUpdate(evp_, buf, &outl, buf, static_cast<int>(step)) != 1 ||
          static_cast<size_t>(outl) != step)
        return false;
      buf += step;
      n -= step;
    }
    return true;
  }

 private:
  int64_t initAes(bool encrypt) {
    const EVP_CIPHER* cipher = aesCipher(spec_.cbc);
    evp_ = EVP_CIPHER_CTX_new();
    if (!cipher || !evp_ ||
        EVP_CipherInit_ex2(evp_, cipher, key_, spec_.cbc ? iv_ : nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(evp_, 0) != 1)
      return fail(KX_FAILED, "AES-256 cannot be set up");
    return KX_OK;
  }

  int64_t initTwofish(bool encrypt) {
    initGcrypt();
    encrypt_ = encrypt;
    if (gcry_cipher_open(&gc_, GCRY_CIPHER_TWOFISH, spec_.cbc ? GCRY_CIPHER_MODE_CBC : GCRY_CIPHER_MODE_ECB,
                         0) != 0) {
      gc_ = nullptr;
      return fail(KX_FAILED, "Twofish-256 cannot be set up");
    }
    if (gcry_cipher_setkey(gc_, key_, kKeyBytes) != 0 || (spec_.cbc && gcry_cipher_setiv(gc_, iv_, kBlock) != 0))
      return fail(KX_FAILED, "Twofish-256 refused the key");
    return KX_OK;
  }

  bool runTwofish(uint8_t* buf, size_t n) {
    gcry_error_t e = encrypt_ ? gcry_cipher_encrypt(gc_, buf, n, nullptr, 0)
                              : gcry_cipher_decrypt(gc_, buf, n, nullptr, 0);
    return e == 0;
  }

  CipherSpec spec_;
  uint8_t key_[kKeyBytes] = {};
  uint8_t iv_[kBlock] = {};
  EVP_CIPHER_CTX* evp_ = nullptr;
  gcry_cipher_hd_t gc_ = nullptr;
  bool encrypt_ = true;
};

// PKCS#7: the number of pad bytes, or 0 when the last block does not end in a valid pad.
size_t padLength(const uint8_t* data, size_t n) {
  if (n < kBlock || n % kBlock) return 0;
  const uint8_t p = data[n - 1];
  if (p == 0 || p > kBlock) return 0;
  uint8_t diff = 0;
  for (size_t i = n - p; i < n; ++i) diff |= static_cast<uint8_t>(data[i] ^ p);
  return diff ? 0 : p;
}

size_t paddedSize(size_t n) { return (n / kBlock + 1) * kBlock; }

const char* kBadData = "the ciphertext does not decrypt under this key (padding does not check)";

// Encrypts or decrypts a whole buffer; on decryption `out` holds the plaintext without its pad.
int64_t cipherBuffer(BlockEngine& engine, bool encrypt, const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
  if (encrypt) {
    const size_t total = paddedSize(n);
    out->resize(total);
    if (n) std::memcpy(out->data(), in, n);
    std::memset(out->data() + n, static_cast<int>(total - n), total - n);
  } else {
    if (n == 0 || n % kBlock) {
      return fail(KX_BAD_DATA, "the ciphertext is " + std::to_string(n) + " bytes, not a positive multiple of 16");
    }
    out->assign(in, in + n);
  }
  if (!engine.run(out->data(), out->size())) {
    wipe(out->data(), out->size());
    return fail(KX_FAILED, "the cipher failed");
  }
  if (!encrypt) {
    size_t pad = padLength(out->data(), out->size());
    if (!pad) {
      wipe(out->data(), out->size());
      out->clear();
      return fail(KX_BAD_DATA, kBadData);
    }
    out->resize(out->size() - pad);
  }
  return KX_OK;
}

// Owns a vector whose content is wiped when it goes.
struct SecretBytes {
  std::vector<uint8_t> v;
  ~SecretBytes() { wipe(v.data(), v.size()); }
};

int64_t cipherBytes(bool encrypt, const char* alg, const void* data, int64_t len, const char* keyHex, char* out,
                    int64_t* outLen, int64_t padScheme, int64_t encoding, const char* ivHex) {
  clearError();
  if (len < 0 || (len > 0 && !data)) return fail(KX_INVALID, "no data or a negative length");
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  size_t inBytes = 0;
  if (!decodedSize(encoding, static_cast<size_t>(len), &inBytes))
    return fail(KX_INVALID, "odd number of hex digits");
  size_t outBytes;
  if (encrypt) {
    outBytes = paddedSize(inBytes);
  } else {
    if (inBytes == 0 || inBytes % kBlock)
      return fail(KX_BAD_DATA, "the ciphertext is " + std::to_string(inBytes) + " bytes, not a positive multiple of 16");
    outBytes = inBytes - 1;  // at most: the pad takes one byte or more
  }
  BlockEngine engine;
  int64_t rc = engine.parse(arg(alg), arg(keyHex), arg(ivHex), padScheme);
  if (rc) return rc;
  rc = checkOut(out, outLen, static_cast<int64_t>(encodedChars(encoding, outBytes) + 1));
  if (rc) return rc;
  rc = engine.start(encrypt);
  if (rc) return rc;
  SecretBytes in, result;
  in.v.resize(inBytes);
  if (!decodeTo(encoding, static_cast<const char*>(data), static_cast<size_t>(len), in.v.data()))
    return fail(KX_INVALID, "character outside the encoding's alphabet");
  rc = cipherBuffer(engine, encrypt, in.v.data(), in.v.size(), &result.v);
  if (rc) return rc;
  encodeTo(encoding, result.v.data(), result.v.size(), out);
  *outLen = static_cast<int64_t>(encodedChars(encoding, result.v.size()) + 1);
  return KX_OK;
}

int64_t cipherString(bool encrypt, const char* alg, const char* source, const char* keyHex, char* out,
                     int64_t* outLen, int64_t padScheme, const char* ivHex) {
  clearError();
  if (!source) return fail(KX_INVALID, "no source text");
  const std::string_view src(source);
  size_t outBytes;  // bytes of the result before the text form
  if (encrypt) {
    outBytes = 2 * paddedSize(src.size());
  } else {
    if (src.size() % 2) return fail(KX_INVALID, "odd number of hex digits");
    const size_t ct = src.size() / 2;
    if (ct == 0 || ct % kBlock)
      return fail(KX_BAD_DATA, "the ciphertext is " + std::to_string(ct) + " bytes, not a positive multiple of 16");
    outBytes = ct - 1;
  }
  BlockEngine engine;
  int64_t rc = engine.parse(arg(alg), arg(keyHex), arg(ivHex), padScheme);
  if (rc) return rc;
  rc = checkOut(out, outLen, static_cast<int64_t>(outBytes + 1));
  if (rc) return rc;
  rc = engine.start(encrypt);
  if (rc) return rc;
  SecretBytes result;
  if (encrypt) {
    rc = cipherBuffer(engine, true, reinterpret_cast<const uint8_t*>(src.data()), src.size(), &result.v);
    if (rc) return rc;
    encodeTo(KX_ENC_HEX, result.v.data(), result.v.size(), out);
    *outLen = static_cast<int64_t>(2 * result.v.size() + 1);
  } else {
    SecretBytes in;
    if (!decodeHex(src, &in.v)) return fail(KX_INVALID, "character outside the hex digits");
    rc = cipherBuffer(engine, false, in.v.data(), in.v.size(), &result.v);
    if (rc) return rc;
    if (!result.v.empty()) std::memcpy(out, result.v.data(), result.v.size());
    out[result.v.size()] = '\0';
    *outLen = static_cast<int64_t>(result.v.size() + 1);
  }
  return KX_OK;
}

// ---- files ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool writeFull(int fd, const uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Holds SIGPIPE back on the calling thread while a call writes into a pipe:
// a reader that went away then fails the write (EPIPE) instead of ending the
// process. A SIGPIPE the call itself raised is taken before the old mask
// comes back; one that was pending before stays.
class SigpipeHeld {
 public:
  explicit SigpipeHeld(bool hold) : held_(hold) {
    if (!held_) return;
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    if (!held_) return;
    if (!pendingBefore_) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      const timespec none{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  bool held_;
  bool pendingBefore_ = false;
  sigset_t old_{};
};

std::string sysError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// One piece of a file at a time, small enough to stay in the core's own cache
// from the read through the cipher to the write: the bytes then cross main
// memory once on the way in and once on the way out, as they do for the
// cipher on a buffer. A multiple of the block size.
constexpr size_t kFileChunk = 256u << 10;

// Streams the whole file on the calling thread. A regular destination is
// written over from its start and cut to the new length at the end (never
// emptied first): pages it already has are reused instead of being freed and
// allocated again, which for a big file costs more than the cipher. Any
// other destination (a pipe) takes the result as it comes.
int64_t streamFile(BlockEngine& engine, bool encrypt, int in, int outFd, const std::string& src,
                   const std::string& dst, bool regularOut) {
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct Aligned {
    uint8_t* p = nullptr;
    ~Aligned() {
      if (p) wipe(p, kFileChunk + 2 * kBlock);
      std::free(p);
    }
  } buf;
  buf.p = static_cast<uint8_t*>(std::aligned_alloc(4096, kFileChunk + 4096));
  if (!buf.p) return fail(KX_FAILED, "no memory for the file buffer");
  uint8_t* b = buf.p;
  off_t written = 0;
  auto put = [&](size_t n) {
    if (!writeFull(outFd, b, n)) return false;
    written += static_cast<off_t>(n);
    return true;
  };
  // A pipe or a device has no length to cut.
  auto finish = [&]() -> int64_t {
    if (regularOut && ::ftruncate(outFd, written) != 0) return fail(KX_WRITE_FAILED, sysError("cannot write", dst));
    return KX_OK;
  };
  size_t held = 0;  // decryption: the last block read so far, kept back for its pad
  for (;;) {
    ssize_t r = readFull(in, b + held, kFileChunk);
    if (r < 0) return fail(KX_OPEN_FAILED, sysError("cannot read", src));
    size_t have = held + static_cast<size_t>(r);
    const bool atEnd = static_cast<size_t>(r) < kFileChunk;
    if (encrypt) {
      if (atEnd) {
        const size_t total = paddedSize(have);
        std::memset(b + have, static_cast<int>(total - have), total - have);
        have = total;
      }
      if (!engine.run(b, have)) return fail(KX_FAILED, "the cipher failed");
      if (!put(have)) return fail(KX_WRITE_FAILED, sysError("cannot write", dst));
      if (atEnd) return finish();
      continue;
    }
    if (atEnd) {
      if (have % kBlock) return fail(KX_BAD_DATA, "the encrypted file's length is not a multiple of 16");
      if (have == 0) return fail(KX_BAD_DATA, "the encrypted file is empty");
      if (!engine.run(b, have)) return fail(KX_FAILED, "the cipher failed");
      size_t pad = padLength(b, have);
      if (!pad) return fail(KX_BAD_DATA, kBadData);
      if (!put(have - pad)) return fail(KX_WRITE_FAILED, sysError("cannot write", dst));
      return finish();
    }
    // Keep the last whole block back for the next round: it may be the one with the pad.
    const size_t keep = kBlock;  // `have` is whole blocks here: every read but the last fills the piece
    const size_t now = have - keep;
    if (!engine.run(b, now)) return fail(KX_FAILED, "the cipher failed");
    if (!put(now)) return fail(KX_WRITE_FAILED, sysError("cannot write", dst));
    std::memmove(b, b + now, keep);
    held = keep;
  }
}


// The big-file paths work on pieces of this size in page-aligned buffers:
// the kernel copies between the page cache and a buffer at about half speed
// when the two are not aligned alike, and that copy costs as much as the
// cipher. A multiple of the block size and of the page size.
constexpr size_t kPipelineFrom = 4u << 20;
constexpr size_t kPipeChunk = 1u << 20;
constexpr size_t kPage = 4096;

// The big-file paths' buffers, kept by the calling thread from one file to the
// next: allocating and clearing them for every file cost more than the
// cipher itself when many files of a few MiB are done one after another.
// Whatever a file left in them is wiped when that file is done.
class PipeBuffers {
 public:
  PipeBuffers() = default;
  PipeBuffers(const PipeBuffers&) = delete;
  PipeBuffers& operator=(const PipeBuffers&) = delete;
  ~PipeBuffers() { release(); }
  // At least n bytes, page-aligned, uninitialised; null when there is no memory.
  uint8_t* get(size_t n) {
    n = (n + kPage - 1) / kPage * kPage;
    if (n > cap_) {
      release();
      p_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, n));
      cap_ = p_ ? n : 0;
    }
    return p_;
  }

 private:
  void release() {
    if (p_) wipe(p_, cap_);
    std::free(p_);
    p_ = nullptr;
    cap_ = 0;
  }
  uint8_t* p_ = nullptr;
  size_t cap_ = 0;
};

// A pthread key rather than thread_local, as for the error text: this library
// is opened at run time, and its own thread-local block would be dynamic TLS,
// which the leak checker of the sanitizer builds misreads (its tracer crashed
// on it at exit). The key's destructor wipes and frees a thread's buffers
// when the thread ends.
pthread_key_t buffersKey;
std::once_flag buffersKeyOnce;

PipeBuffers& threadBuffers() {
  std::call_once(buffersKeyOnce, [] {
    pthread_key_create(&buffersKey, [](void* p) { std::unique_ptr<PipeBuffers> owned(static_cast<PipeBuffers*>(p)); });
  });
  auto* buffers = static_cast<PipeBuffers*>(pthread_getspecific(buffersKey));
  if (!buffers) {
    auto owned = std::make_unique<PipeBuffers>();
    pthread_setspecific(buffersKey, owned.get());
    buffers = owned.release();  // owned by the key from now on
  }
  return *buffers;
}

// Encrypting a bigger file goes through stages that run at once: two reader
// threads taking turns, the cipher on the calling thread and a writer thread
// (CBC encryption is one chain, so the cipher itself cannot be split). Copying
// a piece out of the page cache costs about as much as encrypting it, so with
// one reader the reads would set the pace; with two, the cipher does. Piece s
// of the file always goes through buffer s % count, so every stage simply
// takes the pieces in order and no piece waits in a queue behind another.
// Enough pieces in flight that a stage that is held up for a moment (a busy
// machine) does not stall the others, few enough to stay in the shared cache.
constexpr size_t kSlots = 8;
constexpr uint64_t kReaders = 2;

int64_t encryptFilePipelined(BlockEngine& engine, int in, int outFd, const std::string& src, const std::string& dst,
                             off_t sizeHint) {
  enum : int { kFree = 0, kRead = 1, kCiphered = 2 };
  struct Slot {
    uint8_t* data = nullptr;
    uint64_t seq = 0;  // the piece it holds, or is free for
    int state = kFree;
    size_t len = 0;
    bool last = false;  // the writer stops after it
  };
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const size_t stride = kPipeChunk + kPage;  // room for the pad, and the next slot starts on a page
  const size_t count = std::min(kSlots, static_cast<size_t>(sizeHint / kPipeChunk) + 3);
  uint8_t* const store = threadBuffers().get(count * stride);
  if (!store) return fail(KX_FAILED, "no memory for the file buffers");
  std::array<Slot, kSlots> slots;
  for (size_t i = 0; i < count; ++i) {
    slots[i].data = store + i * stride;
    slots[i].seq = i;
  }
  // Each slot is wiped as far as a piece filled it (the pad of the last
  // piece included), whichever way the file ends.
  std::array<size_t, kSlots> filled{};
  struct WipeFilled {
    std::array<Slot, kSlots>& slots;
    std::array<size_t, kSlots>& filled;
    size_t count;
    ~WipeFilled() {
      for (size_t i = 0; i < count; ++i)
        if (filled[i]) wipe(slots[i].data, filled[i]);
    }
  } wipeFilled{slots, filled, count};
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;  // an error, or the end: every stage leaves
  int readErrno = 0, writeErrno = 0;

  // Waits until the slot of piece `seq` is in `state`; false when stopped.
  auto await = [&](uint64_t seq, int state) {
    Slot& sl = slots[seq % count];
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return stopped || (sl.seq == seq && sl.state == state); });
    return !stopped;
  };
  auto advance = [&](Slot& sl, int state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sl.state = state;
      if (state == kFree) sl.seq += count;
    }
    cv.notify_all();
  };
  auto stopAll = [&](int* errnoSlot, int err) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (errnoSlot && *errnoSlot == 0) *errnoSlot = err ? err : EIO;
      stopped = true;
    }
    cv.notify_all();
  };

  auto readPieces = [&](uint64_t first) {
    for (uint64_t s = first;; s += kReaders) {
      if (!await(s, kFree)) return;
      Slot& sl = slots[s % count];
      const ssize_t r = readFull(in, sl.data, kPipeChunk, static_cast<long long>(s * kPipeChunk));
      size_t& mark = filled[s % count];  // the slot is this reader's until it advances
      mark = std::max(mark, r < 0 ? stride : std::min(stride, static_cast<size_t>(r) + 2 * kBlock));
      if (r < 0) {
        stopAll(&readErrno, errno);
        return;
      }
      sl.len = static_cast<size_t>(r);
      advance(sl, kRead);  // the slot is the cipher's from here on
      if (static_cast<size_t>(r) < kPipeChunk) return;  // the end of the file
    }
  };
  std::thread readers[kReaders];
  for (uint64_t r = 0; r < kReaders; ++r) readers[r] = std::thread(readPieces, r);
  std::thread writer([&] {
    // Written over from the start and cut to length at the end (see streamFile).
    off_t written = 0;
    for (uint64_t s = 0;; ++s) {
      if (!await(s, kCiphered)) return;
      Slot& sl = slots[s % count];
      if (!writeFull(outFd, sl.data, sl.len)) {
        stopAll(&writeErrno, errno);
        return;
      }
      written += static_cast<off_t>(sl.len);
      const bool last = sl.last;
      advance(sl, kFree);
      if (last) {
        if (::ftruncate(outFd, written) != 0) stopAll(&writeErrno, errno);
        return;
      }
    }
  });

  int64_t rc = KX_OK;
  bool done = false;
  for (uint64_t s = 0; !done; ++s) {
    if (!await(s, kRead)) break;  // a reader or writer failure; reported below
    Slot& sl = slots[s % count];
    const bool eof = sl.len < kPipeChunk;
    if (eof) {
      const size_t total = paddedSize(sl.len);
      std::memset(sl.data + sl.len, static_cast<int>(total - sl.len), total - sl.len);
      sl.len = total;
    }
    if (!engine.run(sl.data, sl.len)) {
      rc = fail(KX_FAILED, "the cipher failed");
      break;
    }
    sl.last = done = eof;
    advance(sl, kCiphered);
  }
  if (!done) stopAll(nullptr, 0);
  writer.join();
  stopAll(nullptr, 0);  // readers ahead of the end wait for slots that no longer come free
  for (auto& t : readers) t.join();
  if (readErrno) {
    errno = readErrno;
    return fail(KX_OPEN_FAILED, sysError("cannot read", src));
  }
  if (writeErrno) {
    errno = writeErrno;
    return fail(KX_WRITE_FAILED, sysError("cannot write", dst));
  }
  if (rc == KX_OK && !done) return fail(KX_FAILED, "the file cipher stopped early");
  return rc;
}

bool pwriteFull(int fd, const uint8_t* buf, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, buf, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// CBC decryption needs only the ciphertext block before a piece to decrypt
// that piece, so the pieces of a file are shared out among several threads
// (the calling one included), each reading its piece straight into its own
// buffer, decrypting it there while it is still in the core's cache and
// writing it to its place in the destination. A file of a few pieces gets one
// worker: starting threads would cost more than they bring.
constexpr size_t kMaxDecryptWorkers = 4;

size_t decryptWorkersFor(off_t size) {
  if (size < static_cast<off_t>(kPipelineFrom)) return 1;
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  const size_t pieces = static_cast<size_t>((size + static_cast<off_t>(kPipeChunk) - 1) / static_cast<off_t>(kPipeChunk));
  return std::max<size_t>(1, std::min({cpus, kMaxDecryptWorkers, pieces}));
}

// Decrypts a regular file of `size` bytes into a regular destination, written
// over in place and cut to the plaintext's length at the end (see streamFile).
// `engines` holds one started engine per worker.
int64_t decryptFilePieces(BlockEngine* const* engines, size_t workers, int in, int outFd, const std::string& src,
                          const std::string& dst, off_t size) {
  if (size == 0) return fail(KX_BAD_DATA, "the encrypted file is empty");
  if (size % static_cast<off_t>(kBlock)) return fail(KX_BAD_DATA, "the encrypted file's length is not a multiple of 16");
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Each worker's buffer: a page in front for the block before its piece,
  // then the piece, which starts on a page as its place in the file does.
  const size_t stride = kPage + std::min(kPipeChunk, static_cast<size_t>(size));
  uint8_t* const store = threadBuffers().get(workers * stride);
  if (!store) return fail(KX_FAILED, "no memory for the file buffers");
  const uint64_t pieces = (static_cast<uint64_t>(size) + kPipeChunk - 1) / kPipeChunk;
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards the first failure
  int64_t failCode = KX_OK;
  std::string failText;
  off_t plainSize = 0;  // set by the worker that checks the last piece's pad
  auto failWith = [&](int64_t code, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failCode == KX_OK) {
      failCode = code;
      failText = std::move(text);
    }
    stopped.store(true);
  };

  auto work = [&](size_t w) {
    BlockEngine& engine = *engines[w];
    uint8_t* const piece = store + w * stride + kPage;
    uint8_t* const before = piece - kBlock;
    size_t used = 0;  // from `before` on: wiped when the worker is done
    for (;;) {
      if (stopped.load(std::memory_order_relaxed)) break;
      const uint64_t k = next.fetch_add(1);
      if (k >= pieces) break;
      const off_t at = static_cast<off_t>(k * kPipeChunk);
      const size_t len = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kPipeChunk), size - at));
      // The first piece chains from the file's IV, every other one from the
      // ciphertext block in front of it, read in the same call.
      const size_t want = k == 0 ? len : len + kBlock;
      uint8_t* const to = k == 0 ? piece : before;
      const long r = readFull(in, to, want, static_cast<long long>(at) - static_cast<long long>(want - len));
      used = std::max(used, kBlock + len);
      if (r < 0) {
        failWith(KX_OPEN_FAILED, sysError("cannot read", src));
        break;
      }
      if (static_cast<size_t>(r) != want) {
        failWith(KX_OPEN_FAILED, "cannot read '" + src + "': the file changed while it was read");
        break;
      }
      if (!engine.restartAt(k == 0 ? engine.initialIv() : before) || !engine.run(piece, len)) {
        failWith(KX_FAILED, "the cipher failed");
        break;
      }
      size_t keep = len;
      if (k + 1 == pieces) {
        const size_t pad = padLength(piece, len);
        if (!pad) {
          failWith(KX_BAD_DATA, kBadData);
          break;
        }
        keep -= pad;
        std::lock_guard<std::mutex> lock(mutex);
        plainSize = at + static_cast<off_t>(keep);
      }
      if (!pwriteFull(outFd, piece, keep, at)) {
        failWith(KX_WRITE_FAILED, sysError("cannot write", dst));
        break;
      }
    }
    wipe(before, used);
  };

  std::vector<std::thread> helpers;
  helpers.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    try {
      helpers.emplace_back([&work, w] {
        work(w);
        scrubThread();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones running share out every piece all the same
    }
  }
  work(0);
  for (auto& t : helpers) t.join();
  if (failCode != KX_OK) return fail(failCode, failText);
  // A source that grew while it was read would end in a plaintext cut short.
  uint8_t probe;
  const ssize_t more = ::pread(in, &probe, 1, size);
  if (more < 0) return fail(KX_OPEN_FAILED, sysError("cannot read", src));
  if (more > 0) return fail(KX_OPEN_FAILED, "cannot read '" + src + "': the file changed while it was read");
  if (::ftruncate(outFd, plainSize) != 0) return fail(KX_WRITE_FAILED, sysError("cannot write", dst));
  return KX_OK;
}

int64_t cipherFile(bool encrypt, const char* alg, const char* srcPath, const char* keyHex, const char* dstPath,
                   int64_t padScheme, const char* ivHex) {
  clearError();
  if (!srcPath || !*srcPath || !dstPath || !*dstPath) return fail(KX_INVALID, "a file path is empty");
  std::array<BlockEngine, kMaxDecryptWorkers> engines;
  int64_t rc = engines[0].parse(arg(alg), arg(keyHex), arg(ivHex), padScheme);
  if (rc) return rc;
  const std::string src(srcPath), dst(dstPath);
  Fd in(::open(srcPath, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(KX_OPEN_FAILED, sysError("cannot open", src));
  struct stat sst{}, dstSt{};
  if (::fstat(in.get(), &sst) != 0) return fail(KX_OPEN_FAILED, sysError("cannot read", src));
  if (::stat(dstPath, &dstSt) == 0 && dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino)
    return fail(KX_INVALID, "source and destination are the same file '" + src + "'");
  // Not truncated on opening: the stream writes over the old content and cuts it to length.
  Fd out(::open(dstPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(KX_CREATE_FAILED, sysError("cannot create", dst));
  struct stat outSt{};
  if (::fstat(out.get(), &outSt) != 0) return fail(KX_CREATE_FAILED, sysError("cannot create", dst));
  const bool regularOut = S_ISREG(outSt.st_mode);
  // Writing into a pipe whose reader went away must fail this call, not end the process.
  SigpipeHeld sigpipe(!regularOut);
  // Pieces are read and written at their places, which needs regular files at both ends.
  const bool regular = S_ISREG(sst.st_mode) && regularOut;
  const size_t workers = !encrypt && regular ? decryptWorkersFor(sst.st_size) : 1;
  for (size_t w = 1; w < workers; ++w) engines[0].shareParse(engines[w]);
  for (size_t w = 0; w < workers && rc == KX_OK; ++w) rc = engines[w].start(encrypt);
  if (rc == KX_OK) {
    if (!encrypt && regular) {
      BlockEngine* ptrs[kMaxDecryptWorkers];
      for (size_t w = 0; w < workers; ++w) ptrs[w] = &engines[w];
      rc = decryptFilePieces(ptrs, workers, in.get(), out.get(), src, dst, sst.st_size);
    } else if (encrypt && regular && static_cast<size_t>(sst.st_size) >= kPipelineFrom) {
      rc = encryptFilePipelined(engines[0], in.get(), out.get(), src, dst, sst.st_size);
    } else {
      rc = streamFile(engines[0], encrypt, in.get(), out.get(), src, dst, regularOut);
    }
  }
  if (rc == KX_OK && ::close(out.release()) != 0) rc = fail(KX_WRITE_FAILED, sysError("cannot write", dst));
  if (rc != KX_OK && regularOut) {
    // A half-written result is worse than none: the caller sees the code
    // either way. (What went into a pipe is the reader's to drop.)
    out.reset();
    ::unlink(dstPath);
  }
  return rc;
}

}  // namespace
}  // namespace kx

using namespace kx;

extern "C" int64_t ccEncryptFile(const char* alg, const char* srcPath, const char* keyHex, const char* dstPath,
                                 int64_t padScheme, const char* ivHex) {
  const int64_t rc = cipherFile(true, alg, srcPath, keyHex, dstPath, padScheme, ivHex);
  scrubThread();
  return rc;
}

extern "C" int64_t ccDecryptFile(const char* alg, const char* srcPath, const char* keyHex, const char* dstPath,
                                 int64_t padScheme, const char* ivHex) {
  const int64_t rc = cipherFile(false, alg, srcPath, keyHex, dstPath, padScheme, ivHex);
  scrubThread();
  return rc;
}

extern "C" int64_t ccEncryptBytes(const char* alg, const void* data, int64_t len, const char* keyHex, char* out,
                                  int64_t* outLen, int64_t padScheme, int64_t encoding, const char* ivHex) {
  return cipherBytes(true, alg, data, len, keyHex, out, outLen, padScheme, encoding, ivHex);
}

extern "C" int64_t ccDecryptBytes(const char* alg, const void* data, int64_t len, const char* keyHex, char* out,
                                  int64_t* outLen, int64_t padScheme, int64_t encoding, const char* ivHex) {
  return cipherBytes(false, alg, data, len, keyHex, out, outLen, padScheme, encoding, ivHex);
}

extern "C" int64_t ccEncryptString(const char* alg, const char* text, const char* keyHex, char* out,
                                   int64_t* outLen, int64_t padScheme, const char* ivHex) {
  return cipherString(true, alg, text, keyHex, out, outLen, padScheme, ivHex);
}

extern "C" int64_t ccDecryptString(const char* alg, const char* cipherHex, const char* keyHex, char* out,
                                   int64_t* outLen, int64_t padScheme, const char* ivHex) {
  return cipherString(false, alg, cipherHex, keyHex, out, outLen, padScheme, ivHex);
}
