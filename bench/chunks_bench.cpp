// Chunk encryption and decryption of a whole file, each as a ratio against AES-256-CBC plus SHA-1 of the
// ciphertext over the same bytes in memory, in pieces of the chunk size.
//
//   build/release/bin/bench_chunks_bench [--size_mib=100] [benchmark flags]
//
// The files live on tmpfs (/dev/shm) so that the figure measures the chunk
// code, not a disk. Prints one "ratio" line per direction.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "crypto/kelvox.h"
#include "protocol/filerequests.h"
#include "sync/local/chunkcipher.h"
#include "cryptobench.h"
#include "ratio_reporter.h"

namespace {

size_t g_size = 100u << 20;
std::string g_dir, g_plain, g_chunks, g_out, g_readyChunks;
std::vector<unsigned char> g_data;
using cryptobench::kIv;
using cryptobench::kKey;

void BM_EncryptToChunks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(g_chunks);
    state.ResumeTiming();
    if (encryptToChunks(g_plain, g_chunks, kKey, kIv) != 0) state.SkipWithError("encryptToChunks failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

void BM_DecryptFromChunks(benchmark::State& state) {
  for (auto _ : state) {
    PlainDigest digest;
    if (decryptFromChunks(g_readyChunks, g_out, kKey, "cbc-aes-256", kIv, &digest) != 0)
      state.SkipWithError("decryptFromChunks failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The primitive: every piece of CHUNK_SIZE bytes encrypted with PKCS#7 under
// the same key and IV, and the SHA-1 of each ciphertext, memory to memory.
void BM_MemEncryptSha1(benchmark::State& state) {
  unsigned char key[32], iv[16];
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
  const size_t piece = static_cast<size_t>(CHUNK_SIZE);
  std::vector<unsigned char> ct(piece + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  for (auto _ : state) {
    for (size_t off = 0; off <= g_size; off += piece) {
      const size_t n = std::min(piece, g_size - off);
      int l1 = 0, l2 = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
      EVP_EncryptUpdate(ctx, ct.data(), &l1, g_data.data() + off, static_cast<int>(n));
      EVP_EncryptFinal_ex(ctx, ct.data() + l1, &l2);
      const size_t clen = static_cast<size_t>(l1 + l2);
      EVP_Digest(ct.data(), clen, digest, &dlen, EVP_sha1(), nullptr);
      benchmark::DoNotOptimize(digest);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// Decryption alone, from ciphertext prepared outside the timed loop.
void BM_MemDecryptSha1(benchmark::State& state) {
  unsigned char key[32], iv[16];
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
  const size_t piece = static_cast<size_t>(CHUNK_SIZE);
  std::vector<std::vector<unsigned char>> cts;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (size_t off = 0; off <= g_size; off += piece) {
    const size_t n = std::min(piece, g_size - off);
    std::vector<unsigned char> ct(n + 32);
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, ct.data(), &l1, g_data.data() + off, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, ct.data() + l1, &l2);
    ct.resize(static_cast<size_t>(l1 + l2));
    cts.push_back(std::move(ct));
  }
  std::vector<unsigned char> pt(piece + 32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  for (auto _ : state) {
    cryptobench::decryptPiecesSha1(ctx, key, iv, cts, pt, digest, &dlen);
    benchmark::DoNotOptimize(digest);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

}  // namespace

BENCHMARK(BM_MemEncryptSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_EncryptToChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemDecryptSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DecryptFromChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int argc, char** argv) {
  cryptobench::initialize(argc, argv, g_size);
  g_dir = cryptobench::tmpfsFolder("chunks_bench");
  if (g_dir.empty()) return 1;
  g_plain = g_dir + "/plain";
  g_chunks = g_dir + "/chunks";
  g_readyChunks = g_dir + "/ready";
  g_out = g_dir + "/out";
  if (!cryptobench::randomFile(g_plain, g_size, g_data)) return 1;
  if (encryptToChunks(g_plain, g_readyChunks, kKey, kIv) != 0) {
    fprintf(stderr, "cannot make the chunks\n");
    return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* what, const char* chunks, const char* mem) {
    if (!reporter.best.count(chunks) || !reporter.best.count(mem)) return;
    printf("ratio %-52s %.3f  (chunks %.1f ms, memory %.1f ms, %zu MiB on %s)\n", what,
           reporter.best[mem] / reporter.best[chunks], reporter.best[chunks], reporter.best[mem], g_size >> 20,
           g_dir.c_str());
  };
  ratio("encryptToChunks / AES-256-CBC + SHA-1 in memory", "BM_EncryptToChunks", "BM_MemEncryptSha1");
  ratio("decryptFromChunks / AES-256-CBC + SHA-1 in memory", "BM_DecryptFromChunks", "BM_MemDecryptSha1");

  std::filesystem::remove_all(g_dir);
  return 0;
}
