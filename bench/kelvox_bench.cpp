// File cipher and file digest of the crypto library, each as a ratio against
// the same primitive of the underlying library over the same bytes in memory.
//
//   build/release/bin/bench_kelvox_bench [--size_mib=256] [benchmark flags]
//
// The file lives on tmpfs (/dev/shm) so that the figure measures the
// library's file path, not a disk. Prints one "ratio" line per operation,
// with the CPU seconds per GB of each side (the whole process's CPU time, so
// work handed to helper threads is counted; the least of the repetitions).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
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
std::map<std::string, double> g_cpuPerGb;

// Wraps a benchmark body: counts the process's CPU time over the timed loop
// and reports it per GB, so that work moved to helper threads still shows.
template <typename Body>
void withCpu(benchmark::State& state, const char* name, Body body) {
  const double c = bench::processCpu();
  body();
  cryptobench::noteCpuPerGb(state, name, bench::processCpu() - c, g_size, g_cpuPerGb);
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
BENCHMARK(BM_MemAesCbcDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_CipherFileDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_HashOfFileSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int argc, char** argv) {
  cryptobench::initialize(argc, argv, g_size);
  g_dir = cryptobench::tmpfsFolder("kelvox_bench");
  if (g_dir.empty()) return 1;
  g_plain = g_dir + "/plain";
  g_enc = g_dir + "/enc";
  g_dec = g_dir + "/dec";
  if (!cryptobench::randomFile(g_plain, g_size, g_data)) return 1;
  int64_t err = 0;
  kelvox_CipherFile(1, "cbc-aes-256", g_plain, kKey, g_enc, 2, kIv, &err);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* what, const char* file, const char* mem) {
    if (!reporter.best.count(file) || !reporter.best.count(mem)) return;
    printf("ratio %-44s %.3f  (file %.1f ms, memory %.1f ms, %zu MiB on %s; CPU s/GB file %.3f, memory %.3f)\n",
           what, reporter.best[mem] / reporter.best[file], reporter.best[file], reporter.best[mem], g_size >> 20,
           g_dir.c_str(), g_cpuPerGb[file], g_cpuPerGb[mem]);
  };
  ratio("kelvox_CipherFile encrypt / AES-256-CBC in memory", "BM_CipherFileEncrypt", "BM_MemAesCbcEncrypt");
  ratio("kelvox_CipherFile decrypt / AES-256-CBC in memory", "BM_CipherFileDecrypt", "BM_MemAesCbcDecrypt");
  ratio("HashOfFile sha-1 / SHA-1 in memory", "BM_HashOfFileSha1", "BM_MemSha1");

  unlink(g_plain.c_str());
  unlink(g_enc.c_str());
  unlink(g_dec.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
