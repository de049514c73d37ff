// Chunk encryption: the plain bytes of a file through the crypto library's byte cipher, piece by piece in memory,
// into chunk files named by their SHA-1.
#include "sync/local/chunkcipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/appstate.h"
#include "core/files.h"
#include "core/hexbytes.h"
#include "core/log.h"
#include "core/owners.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"

namespace {

constexpr const char* kChunkAlgorithm = "cbc-aes-256";
constexpr int64_t kChunkPadScheme = 2;  // as the file cipher pads: PKCS#7
constexpr int64_t kCipherBlock = 16;

std::mutex chunkHookMutex;
std::function<void(int64_t)> chunkDoneHook;

void runChunkDoneHook(int64_t n) {
  std::function<void(int64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(chunkHookMutex);
    hook = chunkDoneHook;
  }
  if (hook) hook(n);
}

// Plain bytes per call of the byte cipher: whole blocks, so that a chunk's CBC
// chain goes on across calls; small enough that a piece, its hex and the
// hex of its ciphertext stay in the core's own cache from the read to the write.
constexpr int64_t kRingPiece = 64 << 10;
// Pieces in flight between the two threads: enough that neither waits on the
// other for a moment's hold-up of a busy machine.
constexpr int64_t kRingSlots = 4;

// One piece of a chunk: where its plain bytes lie and what the cipher does at its ends.
struct RingPiece {
  int64_t chunk = 0;   // the chunk's number
  int64_t length = 0;  // plain bytes
  bool first = false;  // the chain starts at the version's IV
  bool last = false;   // the chunk's pad ends it
};

// The pieces of chunks `first` .. `count` of a file of `size` bytes: every
// chunk has at least one, so an empty chunk still gets its pad block.
std::vector<RingPiece> piecesOf(int64_t first, int64_t count, int64_t size) {
  std::vector<RingPiece> pieces;
  for (int64_t n = first; n <= count; ++n) {
    const int64_t length = std::min(CHUNK_SIZE, size - (n - 1) * CHUNK_SIZE);
    for (int64_t at = 0; at == 0 || at < length; at += kRingPiece)
      pieces.push_back({n, std::min(kRingPiece, length - at), at == 0, at + kRingPiece >= length});
  }
  return pieces;
}

// A slot of the ring: the plain piece (later its ciphertext, decoded), the
// piece in hex for the library and the library's hex ciphertext.
struct RingSlot {
  char* bytes = nullptr;     // kRingPiece + kCipherBlock
  char* hexIn = nullptr;     // 2 * kRingPiece
  char* hexOut = nullptr;    // kRingHexOut
  int64_t hexChars = 0;      // ciphertext digits kept: a piece that is not the chunk's last drops its pad block
};
constexpr int64_t kRingHexOut = 2 * (kRingPiece + kCipherBlock) + 1;
constexpr int64_t kRingSlotBytes = ((kRingPiece + kCipherBlock) + 2 * kRingPiece + kRingHexOut + 4095) / 4096 * 4096;  // page-aligned slots

// The pieces going round between the two threads of an encryption: the
// calling thread reads a piece and writes it in hex into a free slot; the
// cipher thread runs the chunk's CBC chain over it through the library's
// byte cipher (each piece's last cipher block is the next one's IV, so the
// chunk comes out as one call over all of it would make it); the calling
// thread decodes the ciphertext, hashes it and writes it into the chunk
// file. RingPiece k always goes through slot k % kRingSlots, so both threads take
// the pieces in order. Whatever the slots held is wiped when they go.
class CipherRing {
 public:
  CipherRing() {
    store_ = static_cast<char*>(std::aligned_alloc(4096, static_cast<size_t>(kRingSlots * kRingSlotBytes)));
    if (!store_) return;
    for (int64_t i = 0; i < kRingSlots; ++i) {
      char* base = store_ + i * kRingSlotBytes;
      slots_[i] = {base, base + kRingPiece + kCipherBlock, base + 3 * kRingPiece + kCipherBlock, 0};
    }
  }
  CipherRing(const CipherRing&) = delete;
  CipherRing& operator=(const CipherRing&) = delete;
  ~CipherRing() {
    if (store_) ::explicit_bzero(store_, static_cast<size_t>(kRingSlots * kRingSlotBytes));
    std::free(store_);
  }
  bool ok() const { return store_ != nullptr; }
  RingSlot& slot(int64_t k) { return slots_[k % kRingSlots]; }

  // The calling thread: piece k is in its slot for the cipher.
  void filled(int64_t k) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      filled_ = k + 1;
    }
    cv_.notify_all();
  }
  // The calling thread: waits until piece k is ciphered; false with the
  // library's code when the cipher stopped before it.
  bool awaitCiphered(int64_t k, int64_t* rc) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return ciphered_ > k || cipherRc_ != 0; });
    if (ciphered_ > k) return true;
    *rc = cipherRc_;
    return false;
  }
  // The calling thread: no piece comes after those filled.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The cipher thread: waits for piece k; false once none will come.
  bool awaitFilled(int64_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return filled_ > k || closed_; });
    return filled_ > k && !closed_;
  }
  // The cipher thread: the piece it had is done (0), or the chain failed.
  void ciphered(int64_t rc) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rc == 0) ++ciphered_;
      else cipherRc_ = rc;
    }
    cv_.notify_all();
  }

 private:
  char* store_ = nullptr;
  RingSlot slots_[kRingSlots];
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t filled_ = 0, ciphered_ = 0, cipherRc_ = 0;
  bool closed_ = false;
};

// The cipher thread: the pieces in order through the byte cipher, each chunk's
// chain from the version's IV, a piece's last cipher block the IV of the next.
void cipherPieces(CipherRing& ring, const std::vector<RingPiece>& pieces, const std::string& keyHex,
                  const std::string& ivHex) {
  char chainIv[2 * kCipherBlock + 1] = {};
  for (int64_t k = 0; k < static_cast<int64_t>(pieces.size()) && ring.awaitFilled(k); ++k) {
    const RingPiece& piece = pieces[static_cast<size_t>(k)];
    RingSlot& slot = ring.slot(k);
    const char* iv = piece.first ? ivHex.c_str() : chainIv;
    int64_t announced = 0;
    int64_t rc = kelvox_CipherBytesInto(1, kChunkAlgorithm, slot.hexIn, 2 * piece.length, keyHex.c_str(),
                                        slot.hexOut, kRingHexOut, &announced, iv, kChunkPadScheme, ENC_HEX);
    // Whole blocks in hex, the pad block among them, and the text's NUL.
    const int64_t digits = announced - 1;
    if (rc == 0 && (digits < 2 * kCipherBlock || digits % (2 * kCipherBlock) != 0 || digits > kRingHexOut - 1)) rc = 99;
    if (rc == 0) {
      // The pad block that ends every call stays only at the chunk's end.
      slot.hexChars = piece.last ? digits : digits - 2 * kCipherBlock;
      if (!piece.last) {
        std::memcpy(chainIv, slot.hexOut + slot.hexChars - 2 * kCipherBlock, 2 * kCipherBlock);
      }
    }
    ring.ciphered(rc);
    if (rc != 0) return;
  }
}

// What the calling thread keeps of the chunk it writes.
struct ChunkWriter {
  UniqueFd fd;
  std::string stem;
  int64_t hash = 0;  // the running SHA-1 of the ciphertext
  int64_t hashError = 0;

  ~ChunkWriter() { drop(); }
  // Starts chunk n's file (replacing a half-made one of an earlier run).
  int64_t open(const std::string& folder, int64_t n) {
    stem = folder + std::to_string(n) + "_";
    ::unlink(stem.c_str());
    fd.reset(::open(stem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
      VLOG(LL_CRIT, "failed to write " + stem);
      stem.clear();
      return CC_CANNOT_WRITE;
    }
    hash = HashInit("sha-1", &hashError);
    return hash != 0 ? CC_OK : (hashError != 0 ? hashError : 99);
  }
  // The ciphertext of a piece, hashed and written.
  int64_t put(const char* bytes, int64_t n) {
    if (HashUpdate(hash, bytes, n) != 0) return 99;
    int sink = fd.get();
    const int64_t wrote = ioWriteFile(&sink, const_cast<char*>(bytes), n, 0);
    if (wrote == n) return CC_OK;
    VLOG(LL_CRIT, "encryptToChunks: Should have written " + std::to_string(n) + " bytes, but only wrote " +
                      std::to_string(wrote) + " bytes instead");
    return CC_SHORT_IO;
  }
  // The chunk whole: its file closed and named by its SHA-1; the name, or "" with *rc set.
  std::string finish(int64_t* rc) {
    const std::string digest = HashFinish(hash, &hashError);
    hash = 0;
    if (hashError != 0 || digest.empty()) {
      *rc = hashError != 0 ? hashError : 99;
      return "";
    }
    if (::close(fd.release()) != 0) {
      VLOG(LL_CRIT, "failed to write " + stem);
      *rc = CC_CANNOT_WRITE;
      return "";
    }
    const std::string final = stem + digest;
    if (::rename(stem.c_str(), final.c_str()) != 0) {
      VLOG(LL_CRIT, "failed to rename " + stem + " to " + final);
      *rc = CC_CANNOT_WRITE;
      return "";
    }
    stem.clear();
    return digest;
  }
  // A half-made chunk goes.
  void drop() {
    if (hash != 0) (void)HashFinish(hash, &hashError);
    hash = 0;
    fd.reset();
    if (!stem.empty()) ::unlink(stem.c_str());
    stem.clear();
  }
};

// The next piece's plain bytes from the source into its slot, in hex.
int64_t fillPiece(int in, const RingPiece& piece, RingSlot& slot) {
  int source = in;
  const int64_t got = ioReadFile(&source, slot.bytes, piece.length, 0);
  if (got != piece.length) {
    VLOG(LL_CRIT, "encryptToChunks:ioCopy: Should have read " + std::to_string(piece.length) +
                      " bytes, but only read " + std::to_string(got) + " bytes instead");
    return CC_SHORT_IO;
  }
  hexFromBytes(slot.bytes, static_cast<size_t>(piece.length), slot.hexIn);
  return CC_OK;
}

// The calling thread's side of an encryption: reads and hands over the
// pieces, and takes each one's ciphertext into its chunk file; names each
// chunk and runs the callbacks after it. With `ready` a chunk's bytes are
// read only once it said they are there, and only after the chunk before was
// made: `ready` may wait for a copy, and nothing already read waits behind it.
int64_t takePieces(CipherRing& ring, const std::vector<RingPiece>& pieces, int in, const std::string& folder,
                   int64_t size, const std::function<bool(int64_t n, const std::string& name)>& made,
                   const std::function<bool(int64_t end)>& ready) {
  const auto total = static_cast<int64_t>(pieces.size());
  ChunkWriter chunk;
  int64_t fill = 0;
  for (int64_t take = 0; take < total; ++take) {
    const RingPiece& piece = pieces[static_cast<size_t>(take)];
    while (fill < total && fill - take < kRingSlots && (!ready || pieces[static_cast<size_t>(fill)].chunk == piece.chunk)) {
      const RingPiece& next = pieces[static_cast<size_t>(fill)];
      if (next.first && ready && !ready(std::min(size, next.chunk * CHUNK_SIZE))) return CC_QUIT;
      const int64_t rc = fillPiece(in, next, ring.slot(fill));
      if (rc != CC_OK) return rc;
      ring.filled(fill++);
    }
    int64_t rc = CC_OK;
    if (!ring.awaitCiphered(take, &rc)) return rc;
    if (piece.first && (rc = chunk.open(folder, piece.chunk)) != CC_OK) return rc;
    RingSlot& slot = ring.slot(take);
    const int64_t n = slot.hexChars / 2;
    if (!bytesFromHex(slot.hexOut, static_cast<size_t>(n), slot.bytes)) return 99;
    if ((rc = chunk.put(slot.bytes, n)) != CC_OK) return rc;
    if (!piece.last) continue;
    const std::string hash = chunk.finish(&rc);
    if (rc != CC_OK) return rc;
    runChunkDoneHook(piece.chunk);
    if (appState.quitFlag.load()) return CC_QUIT;
    if (made && !made(piece.chunk, std::to_string(piece.chunk) + "_" + hash)) return CC_QUIT;
  }
  return CC_OK;
}

// Joins a thread when it goes, whichever way the scope is left.
struct JoinedThread {
  std::thread thread;
  ~JoinedThread() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

void setChunkDoneHook(std::function<void(int64_t n)> hook) {
  std::lock_guard<std::mutex> lock(chunkHookMutex);
  chunkDoneHook = std::move(hook);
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
  if (first > count) return CC_OK;
  const int64_t skipped = std::min(size, (first - 1) * CHUNK_SIZE);
  if (skipped > 0 && ::lseek(in.get(), static_cast<off_t>(skipped), SEEK_SET) != static_cast<off_t>(skipped)) {
    VLOG(LL_CRIT, "failed to read " + source);
    return CC_CANNOT_READ;
  }
  CipherRing ring;
  if (!ring.ok()) {
    VLOG(LL_CRIT, "encryptToChunks: Failed to allocate memory for " + std::to_string(kRingSlots * kRingSlotBytes) + " bytes");
    return CC_NO_MEMORY;
  }
  const std::vector<RingPiece> pieces = piecesOf(first, count, size);
  int64_t rc = CC_OK;
  {
    JoinedThread cipher;
    try {
      cipher.thread = std::thread([&] { cipherPieces(ring, pieces, keyHex, ivHex); });
    } catch (const std::exception&) {
      VLOG(LL_CRIT, "encryptToChunks: cannot start a thread");
      return CC_NO_MEMORY;
    }
    rc = takePieces(ring, pieces, in.get(), folder, size, made, ready);
    ring.close();  // a cipher thread still waiting for a piece ends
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
