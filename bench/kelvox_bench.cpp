// File cipher and file digest of the crypto library, each against the same
// primitive of the underlying library over the same bytes in memory, with the
// CPU seconds per GB of each side (the whole process's CPU time, so work
// handed to helper threads is counted; the least of the repetitions) beside
// the wall time.
//
//   build/release/bin/bench_kelvox_bench [--size_mib=256] [benchmark flags]
//
// The yardsticks run in the library's shape where the work can be split: a
// big file's decryption is shared out in pieces of 1 MiB among as many
// threads as the process may use cores (four at most), and so is the
// in-memory decryption of the same pieces. CBC encryption and SHA-1 are one
// chain each: their yardsticks run on one thread, while the library reads and
// writes on threads beside the chain; each line says so. The whole set runs
// once for each file system of cryptobench::Places (tmpfs, the one under
// HOME, an XFS with reflink when one can be made). Beside each cipher line stands its floor: the same bytes read,
// ciphered and written on one thread with nothing else, set against the
// primitive (what files cost here) and the library against it (what the
// library adds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "benchproc.h"
#include "cryptobench.h"
#include "ratio_reporter.h"

namespace {

size_t g_size = 256u << 20;
std::string g_dir;
std::string g_plain, g_enc, g_dec;
std::vector<unsigned char> g_data;
using cryptobench::kIv;
using cryptobench::kKey;

// The least CPU seconds per GB seen per benchmark, for the summary lines.
cryptobench::CpuLedger g_cpu;

// Threads that share out a big file's decryption in the library, and the
// in-memory decryption of the same pieces here: one per core the process may
// use, four at most.
size_t decryptThreads() { return std::min<size_t>(4, cryptobench::cpusAllowed()); }

// Wraps a benchmark body: counts the process's CPU time over the timed loop
// and reports it per GB, so that work moved to helper threads still shows.
template <typename Body>
void withCpu(benchmark::State& state, const char* name, Body body) {
  g_cpu.around(state, name, g_size, body);
}

void BM_CipherFileEncrypt(benchmark::State& state) {
  withCpu(state, "BM_CipherFileEncrypt", [&] {
    for (auto _ : state) {
      int64_t err = 0;
      std::string text = kelvox_CipherFile(1, "cbc-aes-256", g_plain, kKey, g_enc, 2, kIv, &err);
      if (err) state.SkipWithError(text.c_str());
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

void BM_CipherFileDecrypt(benchmark::State& state) {
  withCpu(state, "BM_CipherFileDecrypt", [&] {
    for (auto _ : state) {
      int64_t err = 0;
      std::string text = kelvox_CipherFile(0, "cbc-aes-256", g_enc, kKey, g_dec, 2, kIv, &err);
      if (err) state.SkipWithError(text.c_str());
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The primitive: AES-256-CBC of the same bytes, memory to memory.
void aesInMemory(benchmark::State& state, bool encrypt) {
  unsigned char key[32], iv[16];
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
  std::vector<unsigned char> out(g_size + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  withCpu(state, encrypt ? "BM_MemAesCbcEncrypt" : "BM_MemAesCbcDecrypt", [&] {
    for (auto _ : state) {
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      int outl = 0;
      EVP_CipherUpdate(ctx, out.data(), &outl, g_data.data(), static_cast<int>(g_size));
      benchmark::DoNotOptimize(out.data());
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}
void BM_MemAesCbcEncrypt(benchmark::State& state) { aesInMemory(state, true); }
void BM_MemAesCbcDecrypt(benchmark::State& state) { aesInMemory(state, false); }

// The decryption in the library's shape: pieces of 1 MiB taken in turn by
// decryptThreads() threads, each chained from the ciphertext block in front
// of its piece, memory to memory.
void BM_MemAesCbcDecryptThreads(benchmark::State& state) {
  unsigned char key[32], iv[16];
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
  std::vector<unsigned char> out(g_size + 32);
  const size_t piece = 1u << 20, threads = decryptThreads();
  const size_t pieces = (g_size + piece - 1) / piece;
  withCpu(state, "BM_MemAesCbcDecryptThreads", [&] {
    for (auto _ : state) {
      std::atomic<size_t> next{0};
      auto work = [&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        for (size_t k; (k = next.fetch_add(1)) < pieces;) {
          const size_t at = k * piece, n = std::min(piece, g_size - at);
          EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, k == 0 ? iv : g_data.data() + at - 16);
          EVP_CIPHER_CTX_set_padding(ctx, 0);
          int outl = 0;
          EVP_DecryptUpdate(ctx, out.data() + at, &outl, g_data.data() + at, static_cast<int>(n));
        }
        EVP_CIPHER_CTX_free(ctx);
      };
      std::vector<std::thread> helpers;
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
      work();
      for (auto& t : helpers) t.join();
      benchmark::DoNotOptimize(out.data());
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The floor of the file cipher on this machine: the same file read, run
// through one CBC chain and written over the destination in place (cut to
// length at the end, as the library writes a regular file), on one thread,
// nothing else: what moving the bytes through files costs here.
void floorCipher(benchmark::State& state, bool encrypt) {
  cryptobench::FloorStream stream(kKey, kIv);
  const char* name = encrypt ? "BM_FloorFileEncrypt" : "BM_FloorFileDecrypt";
  const std::string& from = encrypt ? g_plain : g_enc;
  const std::string to = g_dir + "/floor";
  withCpu(state, name, [&] {
    for (auto _ : state) {
      const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const long long n = in < 0 || out < 0 ? -1 : stream.run(encrypt, in, -1, out, nullptr);
      if (n < 0 || ::ftruncate(out, n) != 0) state.SkipWithError("the floor's pass failed");
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    }
  });
  ::unlink(to.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}
void BM_FloorFileEncrypt(benchmark::State& state) { floorCipher(state, true); }
void BM_FloorFileDecrypt(benchmark::State& state) { floorCipher(state, false); }

void BM_HashOfFileSha1(benchmark::State& state) {
  withCpu(state, "BM_HashOfFileSha1", [&] {
    for (auto _ : state) {
      int64_t err = 0;
      std::string digest = HashOfFile(g_plain, "sha-1", &err, 20);
      if (err) state.SkipWithError("HashOfFile failed");
      benchmark::DoNotOptimize(digest);
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

void BM_MemSha1(benchmark::State& state) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  withCpu(state, "BM_MemSha1", [&] {
    for (auto _ : state) {
      EVP_Digest(g_data.data(), g_size, digest, &len, EVP_sha1(), nullptr);
      benchmark::DoNotOptimize(digest);
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

}  // namespace

BENCHMARK(BM_MemAesCbcEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CipherFileEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FloorFileEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemAesCbcDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemAesCbcDecryptThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CipherFileDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FloorFileDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_HashOfFileSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

namespace {

// The benchmarks with their files in one place, and the ratios they give.
int runIn(const cryptobench::Place& place) {
  g_dir = place.dir;
  g_plain = g_dir + "/plain";
  g_enc = g_dir + "/enc";
  g_dec = g_dir + "/dec";
  if (!cryptobench::randomFile(g_plain, g_size, g_data)) return 1;
  int64_t err = 0;
  kelvox_CipherFile(1, "cbc-aes-256", g_plain, kKey, g_enc, 2, kIv, &err);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const std::string where = std::to_string(g_size >> 20) + " MiB on " + place.label;
  auto ratio = [&](const std::string& what, const char* file, const char* mem, const std::string& shape) {
    if (!reporter.best.count(file) || !reporter.best.count(mem)) return;
    cryptobench::printRatio(what, reporter.best[file], reporter.best[mem], g_cpu[file], g_cpu[mem],
                            shape + ", " + where);
  };
  const std::string n = std::to_string(decryptThreads());
  ratio("kelvox_CipherFile encrypt / AES-256-CBC in memory", "BM_CipherFileEncrypt", "BM_MemAesCbcEncrypt",
        "one CBC chain on one thread both; the library reads and writes on threads beside it");
  ratio("kelvox_CipherFile decrypt / AES-256-CBC in memory", "BM_CipherFileDecrypt", "BM_MemAesCbcDecryptThreads",
        "threads against threads: pieces of 1 MiB on " + n + " both");
  ratio("  the same / one thread in memory", "BM_CipherFileDecrypt", "BM_MemAesCbcDecrypt",
        "the library on " + n + " threads, memory on one");
  // What the file system charges for the bytes, whoever moves them, and what the library adds to that.
  ratio("floor: file encrypt through files / in memory", "BM_FloorFileEncrypt", "BM_MemAesCbcEncrypt",
        "both on one thread; the floor reads the file and writes the destination over in place");
  ratio("kelvox_CipherFile encrypt / its floor", "BM_CipherFileEncrypt", "BM_FloorFileEncrypt",
        "the library's chain on one thread with reads and writes beside it, the floor on one");
  ratio("floor: file decrypt through files / in memory", "BM_FloorFileDecrypt", "BM_MemAesCbcDecrypt",
        "both on one thread; the floor reads the file and writes the destination over in place");
  ratio("kelvox_CipherFile decrypt / its floor", "BM_CipherFileDecrypt", "BM_FloorFileDecrypt",
        "the library on " + n + " threads, the floor on one");
  ratio("HashOfFile sha-1 / SHA-1 in memory", "BM_HashOfFileSha1", "BM_MemSha1",
        "one SHA-1 chain on one thread both; the library reads on a thread beside it");

  return 0;
}

}  // namespace

int main(int argc, char** argv) { return cryptobench::runOverPlaces(argc, argv, g_size, "kelvox_bench", runIn); }
