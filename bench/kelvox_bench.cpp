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
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "ratio_reporter.h"

namespace {

size_t g_size = 256u << 20;
std::string g_dir;
std::string g_plain, g_enc, g_dec;
std::vector<unsigned char> g_data;
const std::string kKey = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
const std::string kIv = "000102030405060708090A0B0C0D0E0F";

// CPU seconds of the whole process (helper threads included), user + system.
double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The least CPU seconds per GB seen per benchmark, for the summary lines.
std::map<std::string, double> g_cpuPerGb;

// Wraps a benchmark body: counts the process's CPU time over the timed loop
// and reports it per GB, so that work moved to helper threads still shows.
template <typename Body>
void withCpu(benchmark::State& state, const char* name, Body body) {
  const double c = processCpu();
  body();
  const double gb = static_cast<double>(state.iterations()) * static_cast<double>(g_size) / (1024.0 * 1024.0 * 1024.0);
  if (gb <= 0) return;
  const double perGb = (processCpu() - c) / gb;
  state.counters["cpu_s_per_GB"] = perGb;
  auto it = g_cpuPerGb.find(name);
  if (it == g_cpuPerGb.end() || perGb < it->second) g_cpuPerGb[name] = perGb;
}

void writeAll(const std::string& path, const std::vector<unsigned char>& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(1);
  }
  fclose(f);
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
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(kKey.substr(2 * i, 2), nullptr, 16));
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(std::stoi(kIv.substr(2 * i, 2), nullptr, 16));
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
  // Repetitions of the file and memory runs take turns, so that both meet the
  // same load of a shared machine.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args;
  bool hasInterleave = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) hasInterleave = true;
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0) {
      g_size = static_cast<size_t>(std::stoul(argv[i] + 11)) << 20;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!hasInterleave) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (InitCryptoDLL() != 1) {
    fprintf(stderr, "libkelvox.so cannot be loaded\n");
    return 1;
  }
  g_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  char templ[256];
  snprintf(templ, sizeof templ, "%s/kelvox_bench_XXXXXX", g_dir.c_str());
  if (!mkdtemp(templ)) {
    perror("mkdtemp");
    return 1;
  }
  g_dir = templ;
  g_plain = g_dir + "/plain";
  g_enc = g_dir + "/enc";
  g_dec = g_dir + "/dec";
  g_data.resize(g_size);
  RAND_bytes(g_data.data(), static_cast<int>(g_size));
  writeAll(g_plain, g_data);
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
