// Chunk encryption and decryption of a whole file, each as a ratio against AES-256-CBC plus SHA-1 of the
// ciphertext over the same bytes in memory, in pieces of the chunk size.
//
//   build/release/bin/bench_chunks_bench [--size_mib=100] [benchmark flags]
//
// The files live on tmpfs (/dev/shm) so that the figure measures the chunk
// code, not a disk. Prints one "ratio" line per direction.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "crypto/kelvox.h"
#include "protocol/filerequests.h"
#include "sync/local/chunkcipher.h"
#include "ratio_reporter.h"

namespace {

size_t g_size = 100u << 20;
std::string g_dir, g_plain, g_chunks, g_out, g_readyChunks;
std::vector<unsigned char> g_data;
const std::string kKey = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
const std::string kIv = "000102030405060708090A0B0C0D0E0F";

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
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(kKey.substr(2 * i, 2), nullptr, 16));
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(std::stoi(kIv.substr(2 * i, 2), nullptr, 16));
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
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(kKey.substr(2 * i, 2), nullptr, 16));
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(std::stoi(kIv.substr(2 * i, 2), nullptr, 16));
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
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
    for (const auto& ct : cts) {
      int l1 = 0, l2 = 0;
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
      EVP_DecryptUpdate(ctx, pt.data(), &l1, ct.data(), static_cast<int>(ct.size()));
      EVP_DecryptFinal_ex(ctx, pt.data() + l1, &l2);
      EVP_DigestUpdate(md, pt.data(), static_cast<size_t>(l1 + l2));
    }
    EVP_DigestFinal_ex(md, digest, &dlen);
    EVP_MD_CTX_free(md);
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
  // Repetitions of the chunk and memory runs take turns, so that both meet the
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
  snprintf(templ, sizeof templ, "%s/chunks_bench_XXXXXX", g_dir.c_str());
  if (!mkdtemp(templ)) {
    perror("mkdtemp");
    return 1;
  }
  g_dir = templ;
  g_plain = g_dir + "/plain";
  g_chunks = g_dir + "/chunks";
  g_readyChunks = g_dir + "/ready";
  g_out = g_dir + "/out";
  g_data.resize(g_size);
  RAND_bytes(g_data.data(), static_cast<int>(g_size));
  FILE* f = fopen(g_plain.c_str(), "wb");
  if (!f || fwrite(g_data.data(), 1, g_size, f) != g_size) {
    fprintf(stderr, "cannot write %s\n", g_plain.c_str());
    return 1;
  }
  fclose(f);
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
