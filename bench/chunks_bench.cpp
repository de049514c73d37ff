// Chunk encryption and decryption of a whole file, each against AES-256-CBC plus SHA-1 (of the ciphertext
// on the way up, of the plain bytes on the way down) over the same bytes in memory, in pieces of the chunk
// size, with the CPU time of each side beside the wall time.
//
//   build/release/bin/bench_chunks_bench [--size_mib=100] [benchmark flags]
//
// The yardstick runs in the shape of the chunk cipher: the cipher on one thread and the digest on a second
// (the chunk cipher's decryption also writes on a third, which has no counterpart in memory); the one-thread
// figures of the same work are printed beside them. The whole set runs once for each file system of
// cryptobench::Places (tmpfs, the one under HOME, an XFS with reflink when one can be made), each in a
// process of its own, so every ratio is printed per file system. Beside each direction stands its floor: the same bytes through the
// same files with the cipher and the digest in hand on one thread and nothing else, set against the
// primitive (what files cost here) and ours against it (what our code adds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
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
std::vector<std::vector<unsigned char>> g_cts;  // the chunks' ciphertext, for the in-memory decryption
cryptobench::CpuLedger g_cpu;
using cryptobench::kIv;
using cryptobench::kKey;

void BM_EncryptToChunks(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(g_chunks);
    state.ResumeTiming();
    const double c = bench::processCpu();
    if (encryptToChunks(g_plain, g_chunks, kKey, kIv) != 0) state.SkipWithError("encryptToChunks failed");
    cpu += bench::processCpu() - c;
  }
  g_cpu.note(state, "BM_EncryptToChunks", cpu, g_size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

void BM_DecryptFromChunks(benchmark::State& state) {
  g_cpu.around(state, "BM_DecryptFromChunks", g_size, [&] {
    for (auto _ : state) {
      PlainDigest digest;
      if (decryptFromChunks(g_readyChunks, g_out, kKey, "cbc-aes-256", kIv, &digest) != 0)
        state.SkipWithError("decryptFromChunks failed");
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The plain file as chunks: pointers into the bytes, CHUNK_SIZE each (the last shorter, maybe empty).
std::vector<std::pair<const unsigned char*, size_t>> plainChunks() {
  std::vector<std::pair<const unsigned char*, size_t>> out;
  const size_t piece = static_cast<size_t>(CHUNK_SIZE);
  for (size_t off = 0; off <= g_size; off += piece) out.emplace_back(g_data.data() + off, std::min(piece, g_size - off));
  return out;
}

std::vector<std::pair<const unsigned char*, size_t>> cipherChunks() {
  std::vector<std::pair<const unsigned char*, size_t>> out;
  for (const auto& ct : g_cts) out.emplace_back(ct.data(), ct.size());
  return out;
}

// The primitive on one thread: every piece of CHUNK_SIZE bytes encrypted with
// PKCS#7 under the same key and IV, and the SHA-1 of each ciphertext.
void BM_MemEncryptSha1(benchmark::State& state) {
  unsigned char key[32], iv[16];
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
  std::vector<unsigned char> ct(static_cast<size_t>(CHUNK_SIZE) + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  const auto chunks = plainChunks();
  g_cpu.around(state, "BM_MemEncryptSha1", g_size, [&] {
    for (auto _ : state) {
      for (const auto& [data, n] : chunks) {
        int l1 = 0, l2 = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, ct.data(), &l1, data, static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx, ct.data() + l1, &l2);
        EVP_Digest(ct.data(), static_cast<size_t>(l1 + l2), digest, &dlen, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
      }
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The same work in the chunk cipher's shape: the cipher on this thread, the digest of each chunk on a second.
void BM_MemEncryptSha1TwoThreads(benchmark::State& state) {
  cryptobench::TwoThreadChunks yard(kKey, kIv);
  const auto chunks = plainChunks();
  g_cpu.around(state, "BM_MemEncryptSha1TwoThreads", g_size, [&] {
    for (auto _ : state) {
      yard.run(true, chunks, true);
      benchmark::DoNotOptimize(yard.lastDigest());
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// Decryption alone, from ciphertext prepared outside the timed loop, on one thread.
void BM_MemDecryptSha1(benchmark::State& state) {
  unsigned char key[32], iv[16];
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> pt(static_cast<size_t>(CHUNK_SIZE) + 32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  g_cpu.around(state, "BM_MemDecryptSha1", g_size, [&] {
    for (auto _ : state) {
      cryptobench::decryptPiecesSha1(ctx, key, iv, g_cts, pt, digest, &dlen);
      benchmark::DoNotOptimize(digest);
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The same work with the digest of the plain bytes on a second thread.
void BM_MemDecryptSha1TwoThreads(benchmark::State& state) {
  cryptobench::TwoThreadChunks yard(kKey, kIv);
  const auto chunks = cipherChunks();
  g_cpu.around(state, "BM_MemDecryptSha1TwoThreads", g_size, [&] {
    for (auto _ : state) {
      yard.run(false, chunks, false);
      benchmark::DoNotOptimize(yard.lastDigest());
    }
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The floors on this machine: the same bytes through the same files as the
// chunk cipher must move them, the cipher and the digest on the pieces in
// hand, one thread, nothing else. Encryption: each chunk's bytes read from
// the source, encrypted, hashed and written into a new chunk file that then
// takes its hash as its name. Decryption: every chunk file read, decrypted,
// hashed and written into the new output.
void BM_FloorEncryptToChunks(benchmark::State& state) {
  cryptobench::FloorStream stream(kKey, kIv);
  const std::string folder = g_dir + "/floorchunks/";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    state.ResumeTiming();
    const double c = bench::processCpu();
    const int in = ::open(g_plain.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    const auto count = static_cast<long long>(g_size) / CHUNK_SIZE + 1;
    for (long long n = 1; ok && n <= count; ++n) {
      const long long length = std::min<long long>(CHUNK_SIZE, static_cast<long long>(g_size) - (n - 1) * CHUNK_SIZE);
      const std::string stem = folder + std::to_string(n) + "_";
      const int out = ::open(stem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
      ok = out >= 0 && stream.run(true, in, length, out, md) >= 0;
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int dlen = 0;
      EVP_DigestFinal_ex(md, digest, &dlen);
      std::string hex;
      for (unsigned int i = 0; i < dlen; ++i) hex += "0123456789ABCDEF"[digest[i] >> 4], hex += "0123456789ABCDEF"[digest[i] & 15];
      if (out >= 0) ::close(out);
      ok = ok && ::rename(stem.c_str(), (stem + hex).c_str()) == 0;
    }
    if (in >= 0) ::close(in);
    cpu += bench::processCpu() - c;
    if (!ok) {
      state.SkipWithError("the floor's pass failed");
      break;
    }
  }
  EVP_MD_CTX_free(md);
  std::filesystem::remove_all(folder);
  g_cpu.note(state, "BM_FloorEncryptToChunks", cpu, g_size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

void BM_FloorDecryptFromChunks(benchmark::State& state) {
  cryptobench::FloorStream stream(kKey, kIv);
  const std::vector<std::string> chunks = cryptobench::chunkPaths(g_readyChunks);
  const std::string output = g_dir + "/floorout";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  g_cpu.around(state, "BM_FloorDecryptFromChunks", g_size, [&] {
    for (auto _ : state) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
      bool ok = out >= 0;
      for (const std::string& chunk : chunks) {
        const int in = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
        ok = ok && in >= 0 && stream.run(false, in, -1, out, md) >= 0;
        if (in >= 0) ::close(in);
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int dlen = 0;
      EVP_DigestFinal_ex(md, digest, &dlen);
      benchmark::DoNotOptimize(digest);
      if (out >= 0) ::close(out);
      if (!ok) state.SkipWithError("the floor's pass failed");
    }
  });
  EVP_MD_CTX_free(md);
  ::unlink(output.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

BENCHMARK(BM_MemEncryptSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemEncryptSha1TwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_EncryptToChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FloorEncryptToChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemDecryptSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemDecryptSha1TwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DecryptFromChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FloorDecryptFromChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The benchmarks with their files in one place, and the ratios they give.
int runIn(const cryptobench::Place& place) {
  g_dir = place.dir;
  g_plain = g_dir + "/plain";
  g_chunks = g_dir + "/chunks";
  g_readyChunks = g_dir + "/ready";
  g_out = g_dir + "/out";
  if (!cryptobench::randomFile(g_plain, g_size, g_data)) return 1;
  if (encryptToChunks(g_plain, g_readyChunks, kKey, kIv) != 0) {
    fprintf(stderr, "cannot make the chunks\n");
    return 1;
  }
  for (const std::string& chunk : cryptobench::chunkPaths(g_readyChunks)) {
    const std::string bytes = bench::readAll(chunk);
    g_cts.emplace_back(bytes.begin(), bytes.end());
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const std::string& what, const char* ours, const char* yard, const std::string& shape) {
    if (!reporter.best.count(ours) || !reporter.best.count(yard)) return;
    cryptobench::printRatio(what, reporter.best[ours], reporter.best[yard], g_cpu[ours], g_cpu[yard],
                            shape + ", " + std::to_string(g_size >> 20) + " MiB on " + place.label);
  };
  ratio("encryptToChunks / AES-256-CBC + SHA-1 in memory", "BM_EncryptToChunks", "BM_MemEncryptSha1TwoThreads",
        "threads against threads: cipher | digest and writes; memory cipher | digest");
  ratio("  the same / one thread in memory", "BM_EncryptToChunks", "BM_MemEncryptSha1",
        "ours on two threads, memory on one");
  ratio("decryptFromChunks / AES-256-CBC + SHA-1 in memory", "BM_DecryptFromChunks", "BM_MemDecryptSha1TwoThreads",
        "threads against threads: cipher | writes | digest; memory cipher | digest");
  ratio("  the same / one thread in memory", "BM_DecryptFromChunks", "BM_MemDecryptSha1",
        "ours on three threads, memory on one");

  // What the file system charges for the bytes, whoever moves them, and what our code adds to that.
  ratio("floor: chunk encryption through files / in memory", "BM_FloorEncryptToChunks", "BM_MemEncryptSha1",
        "both on one thread; the floor reads the source and writes and names each chunk file");
  ratio("encryptToChunks / its floor", "BM_EncryptToChunks", "BM_FloorEncryptToChunks",
        "ours on two threads, the floor on one");
  ratio("floor: chunk decryption through files / in memory", "BM_FloorDecryptFromChunks", "BM_MemDecryptSha1",
        "both on one thread; the floor reads every chunk file and writes the output");
  ratio("decryptFromChunks / its floor", "BM_DecryptFromChunks", "BM_FloorDecryptFromChunks",
        "ours on three threads, the floor on one");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return cryptobench::runOverPlaces(argc, argv, g_size, "chunks_bench", runIn); }
