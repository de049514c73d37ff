// What the benchmarks of the file cipher, the chunk files and the download
// share: the fixed key and IV, the size argument, the file systems their
// files are put on (tmpfs, the one under HOME where the program's data folder
// lives, and an XFS that shares blocks when one can be made), random data,
// the CPU time per GB beside the wall time, the in-memory yardsticks
// their ratios are taken against (in the shape of the code measured: the
// same work on the same number of threads) and the one line each ratio is
// printed as.
//
//   bench_<name> [--size_mib=N] [benchmark flags]
#pragma once
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chunkfiles.h"
#include "crypto/kelvox.h"
#include "benchproc.h"

namespace cryptobench {

inline const std::string kKey = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
inline const std::string kIv = "000102030405060708090A0B0C0D0E0F";

// The bytes of a hex text (two digits each) into out[0 .. count).
inline void hexBytes(const std::string& hex, unsigned char* out, int count) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
}

// Takes --size_mib=N into `size` (bytes) and hands the other arguments to
// the benchmark library, with random interleaving unless they name it:
// repetitions of the measured and the in-memory runs take turns, so that
// both meet the same load of a shared machine.
inline void initialize(int argc, char** argv, size_t& size) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static std::vector<char*> args;
  bool hasInterleave = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) hasInterleave = true;
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0)
      size = static_cast<size_t>(std::stoul(argv[i] + 11)) << 20;
    else
      args.push_back(argv[i]);
  }
  if (!hasInterleave) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

// A file system the file benchmarks run on: a fresh folder in it and what it is.
struct Place {
  std::string dir, label;
};

// The name of the file system a path lies on.
inline std::string fileSystemOf(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return "?";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994UL: return "tmpfs";
    case 0xEF53UL: return "ext4";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "fs 0x%lx", static_cast<unsigned long>(st.f_type));
      return hex;
    }
  }
}

// The places a file benchmark is run in, each in a process of its own (the
// benchmarks keep their files, settings and database in globals): tmpfs,
// where a page-cache read and write cost most; a folder under HOME, the file
// system of the program's data folder; and an XFS with reflink (blocks shared
// between files) on a loop image in that folder, where root may make one with
// mkfs.xfs, else a line says why there is none. Each place's folder is
// removed (and the XFS unmounted) when the places go.
class Places {
 public:
  explicit Places(const char* name) {
    if (InitCryptoDLL() != 1) {
      std::fprintf(stderr, "libkelvox.so cannot be loaded\n");
      return;
    }
    add(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp", name, "tmpfs");
    const char* home = std::getenv("HOME");
    if (!home || !*home || !add(home, name, "")) return;
    home_ = list_.back().dir;
    list_.pop_back();  // the home folder holds the others; its own benchmarks run in a sub-folder
    add(home_, "data", "home");
    std::string why;
    if (::geteuid() != 0) why = "not root, cannot mount a loop image";
    else if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) why = "mkfs.xfs is not installed (xfsprogs)";
    else {
      image_ = home_ + "/xfs.img";
      const std::string mount = home_ + "/xfs";
      std::filesystem::create_directory(mount);
      const std::string make = "truncate -s 4G '" + image_ + "' && mkfs.xfs -q -m reflink=1 '" + image_ +
                               "' && mount -o loop '" + image_ + "' '" + mount + "'";
      if (std::system(make.c_str()) == 0) {
        mount_ = mount;
        if (!add(mount_, name, "reflink")) why = "no folder can be made on it";
      } else {
        why = "the loop image cannot be made or mounted";
      }
    }
    if (!why.empty()) std::printf("reflink file system: skipped (%s)\n", why.c_str());
  }
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;
  ~Places() {
    for (const Place& p : list_)
      if (p.dir.rfind(home_, 0) != 0 || home_.empty()) std::filesystem::remove_all(p.dir);
    if (!mount_.empty() && std::system(("umount '" + mount_ + "'").c_str()) != 0)
      std::fprintf(stderr, "cannot unmount %s\n", mount_.c_str());
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  const std::vector<Place>& list() const { return list_; }

  // Runs `body` in a child process for each place, one after the other; the
  // number of places where it failed.
  int runEach(const std::function<int(const Place&)>& body) const {
    int failed = 0;
    for (const Place& place : list_) {
      std::printf("=== %s: %s\n", place.label.c_str(), place.dir.c_str());
      std::fflush(stdout);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int rc = body(place);
        std::fflush(stdout);
        std::_Exit(rc);
      }
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed;
  }

 private:
  // A fresh folder <name>_XXXXXX in `base`; false with the reason printed.
  bool add(const std::string& base, const char* name, const std::string& what) {
    char templ[512];
    std::snprintf(templ, sizeof templ, "%s/%s_XXXXXX", base.c_str(), name);
    if (!mkdtemp(templ)) {
      std::perror("mkdtemp");
      return false;
    }
    const std::string fs = fileSystemOf(templ);
    list_.push_back({templ, what.empty() || what == fs ? fs : what + " (" + fs + ")"});
    return true;
  }

  std::vector<Place> list_;
  std::string home_, image_, mount_;
};

// The main program of a file benchmark: the arguments taken, then `body`
// for each place in turn; 0 when it went well everywhere.
inline int runOverPlaces(int argc, char** argv, size_t& size, const char* name,
                         const std::function<int(const Place&)>& body) {
  initialize(argc, argv, size);
  const Places places(name);
  if (places.list().empty()) return 1;
  return places.runEach(body) == 0 ? 0 : 1;
}

// `size` random bytes, written to `path` as well; false with the reason
// printed when the file could not be written.
inline bool randomFile(const std::string& path, size_t size, std::vector<unsigned char>& data) {
  data.resize(size);
  RAND_bytes(data.data(), static_cast<int>(size));
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f && std::fwrite(data.data(), 1, size, f) == size;
  if (f) std::fclose(f);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return ok;
}

// The least CPU seconds per GB seen per benchmark: the CPU time of the whole
// process (helper threads counted) over its timed iterations, so that work
// handed to other threads shows beside the wall time.
class CpuLedger {
 public:
  // `seconds` spent by the benchmark over its iterations of `size` bytes: the
  // counter cpu_s_per_GB, and the least per benchmark.
  void note(benchmark::State& state, const std::string& name, double seconds, size_t size) {
    const double gb = static_cast<double>(state.iterations()) * static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0);
    if (gb <= 0) return;
    const double perGb = seconds / gb;
    state.counters["cpu_s_per_GB"] = perGb;
    auto it = least_.find(name);
    if (it == least_.end() || perGb < it->second) least_[name] = perGb;
  }
  // The benchmark's timed loop, `body`, with the process's CPU time around it.
  template <typename Body>
  void around(benchmark::State& state, const std::string& name, size_t size, Body body) {
    const double c = bench::processCpu();
    body();
    note(state, name, bench::processCpu() - c, size);
  }
  double operator[](const std::string& name) const {
    auto it = least_.find(name);
    return it == least_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> least_;
};

// One line per comparison: the wall ratio (yardstick time / ours: 1 is as
// fast) and the CPU ratio (our CPU per GB / the yardstick's: 1 is as cheap),
// with the figures they come from and the shape both ran in.
inline void printRatio(const std::string& what, double oursMs, double yardMs, double oursCpu, double yardCpu,
                       const std::string& shape) {
  if (oursMs <= 0 || yardMs <= 0) return;
  std::printf("ratio %-58s wall %.3f  CPU %.2f x  (%.1f ms against %.1f ms; CPU s/GB %.3f against %.3f; %s)\n",
              what.c_str(), yardMs / oursMs, yardCpu > 0 ? oursCpu / yardCpu : 0.0, oursMs, yardMs, oursCpu, yardCpu,
              shape.c_str());
}

// The CPUs this process may run on (a benchmark pinned with taskset sees its set).
inline size_t cpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The paths of a folder's chunk files 1, 2, ... in order, up to the first missing number.
inline std::vector<std::string> chunkPaths(const std::string& folder) {
  std::vector<std::string> paths;
  for (int64_t n = 1;; ++n) {
    const std::string name = findChunkFile(folder, n);
    if (name.empty()) return paths;
    paths.push_back(folder + "/" + name);
  }
}

// The floor of a file path: what the kernel and the primitive charge, on one
// thread, for bytes that must go from one file to another through the cipher
// (and the digest), with nothing of ours in between: `in` read from where it
// stands in pieces of 256 KiB (up to `length` bytes, or to its end with -1),
// each piece run through one CBC chain under the key and IV with PKCS#7, hashed
// in hand when `md` is given (the plain bytes of a decryption, the ciphertext
// of an encryption) and written to `out`. The bytes written, or -1. A path of
// ours set against its floor shows what our own code adds; the floor set
// against the in-memory primitive shows what moving the bytes through files
// costs on this machine whoever does it.
class FloorStream {
 public:
  FloorStream(const std::string& keyHex, const std::string& ivHex)
      : in_(kPiece), out_(kPiece + 32), ctx_(EVP_CIPHER_CTX_new()) {
    hexBytes(keyHex, key_, 32);
    hexBytes(ivHex, iv_, 16);
  }
  FloorStream(const FloorStream&) = delete;
  FloorStream& operator=(const FloorStream&) = delete;
  ~FloorStream() { EVP_CIPHER_CTX_free(ctx_); }

  long long run(bool encrypt, int in, long long length, int out, EVP_MD_CTX* md) {
    EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key_, iv_, encrypt ? 1 : 0);
    long long done = 0, written = 0;
    for (;;) {
      const size_t want = length < 0 ? kPiece : static_cast<size_t>(std::min<long long>(kPiece, length - done));
      ssize_t r = want == 0 ? 0 : ::read(in, in_.data(), want);
      if (r < 0) return -1;
      int n = 0;
      if (r > 0) {
        done += r;
        if (!EVP_CipherUpdate(ctx_, out_.data(), &n, in_.data(), static_cast<int>(r))) return -1;
      } else if (!EVP_CipherFinal_ex(ctx_, out_.data(), &n)) {
        return -1;
      }
      if (n > 0) {
        if (md) EVP_DigestUpdate(md, out_.data(), static_cast<size_t>(n));
        if (::write(out, out_.data(), static_cast<size_t>(n)) != n) return -1;
        written += n;
      }
      if (r == 0) return written;
    }
  }

 private:
  static constexpr size_t kPiece = 256u << 10;
  unsigned char key_[32], iv_[16];
  std::vector<unsigned char> in_, out_;
  EVP_CIPHER_CTX* ctx_;
};

// The SHA-1 of the plain bytes of `pieces`, each encrypted on its own with
// AES-256-CBC (PKCS#7) under the key and IV, memory to memory, on the calling
// thread alone; `plain` holds a piece and a block.
template <typename Pieces>
inline void decryptPiecesSha1(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv,
                              const Pieces& pieces, std::vector<unsigned char>& plain, unsigned char* digest,
                              unsigned int* digestLength) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  for (const auto& ct : pieces) {
    int l1 = 0, l2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, plain.data(), &l1, reinterpret_cast<const unsigned char*>(ct.data()),
                      static_cast<int>(ct.size()));
    EVP_DecryptFinal_ex(ctx, plain.data() + l1, &l2);
    EVP_DigestUpdate(md, plain.data(), static_cast<size_t>(l1 + l2));
  }
  EVP_DigestFinal_ex(md, digest, digestLength);
  EVP_MD_CTX_free(md);
}

// The in-memory yardstick in the chunk cipher's shape: AES-256-CBC (PKCS#7)
// over every chunk on the calling thread, each chunk under the same key and
// IV and cut into pieces of 256 KiB, and SHA-1 over the cipher's output on a
// second thread, the pieces handed over through a ring of four buffers (as
// ours go through a pipe to the digest). `perChunk`: one digest per chunk (the
// upload names each chunk by the SHA-1 of its ciphertext), else one over all
// of them (the download checks the whole plain file).
class TwoThreadChunks {
 public:
  static constexpr size_t kPiece = 256u << 10;
  static constexpr size_t kSlots = 4;

  TwoThreadChunks(const std::string& keyHex, const std::string& ivHex) : ring_(kSlots * (kPiece + 32)) {
    hexBytes(keyHex, key_, 32);
    hexBytes(ivHex, iv_, 16);
  }

  // The chunks are pointers and lengths into memory.
  void run(bool encrypt, const std::vector<std::pair<const unsigned char*, size_t>>& chunks, bool perChunk) {
    produced_ = consumed_ = 0;
    ended_ = false;
    std::thread digest([&] { hashPieces(perChunk); });
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (const auto& [data, size] : chunks) {
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_, iv_, encrypt ? 1 : 0);
      for (size_t at = 0;; at += kPiece) {
        const size_t n = std::min(kPiece, size - at);
        unsigned char* slot = acquire();
        int l1 = 0, l2 = 0;
        EVP_CipherUpdate(ctx, slot, &l1, data + at, static_cast<int>(n));
        const bool last = at + n >= size;
        if (last) EVP_CipherFinal_ex(ctx, slot + l1, &l2);
        pass(static_cast<size_t>(l1 + l2), last);
        if (last) break;
      }
    }
    EVP_CIPHER_CTX_free(ctx);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
    digest.join();
  }
  const unsigned char* lastDigest() const { return digest_; }

 private:
  unsigned char* acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return produced_ - consumed_ < kSlots; });
    return ring_.data() + (produced_ % kSlots) * (kPiece + 32);
  }
  void pass(size_t n, bool last) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lengths_[produced_ % kSlots] = {n, last};
      ++produced_;
    }
    cv_.notify_all();
  }
  void hashPieces(bool perChunk) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
    for (;;) {
      size_t k, n;
      bool last;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return consumed_ < produced_ || ended_; });
        if (consumed_ == produced_) break;
        k = consumed_ % kSlots;
        n = lengths_[k].first;
        last = lengths_[k].second;
      }
      EVP_DigestUpdate(md, ring_.data() + k * (kPiece + 32), n);
      if (last && perChunk) {
        unsigned int len = 0;
        EVP_DigestFinal_ex(md, digest_, &len);
        EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++consumed_;
      }
      cv_.notify_all();
    }
    unsigned int len = 0;
    if (!perChunk) EVP_DigestFinal_ex(md, digest_, &len);
    EVP_MD_CTX_free(md);
  }

  unsigned char key_[32], iv_[16];
  std::vector<unsigned char> ring_;
  std::pair<size_t, bool> lengths_[kSlots];
  size_t produced_ = 0, consumed_ = 0;
  bool ended_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned char digest_[EVP_MAX_MD_SIZE] = {};
};

}  // namespace cryptobench
