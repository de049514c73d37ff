// What the benchmarks of the file cipher, the chunk files and the download
// share: the fixed key and IV, the size argument, random data in a folder on
// tmpfs, the CPU time per GB beside the wall time, and the in-memory
// AES-256-CBC decryption with SHA-1 that their ratios are taken against.
//
//   bench_<name> [--size_mib=N] [benchmark flags]
#pragma once
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/kelvox.h"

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

// The crypto library loaded and a fresh folder <name>_XXXXXX on tmpfs
// (/dev/shm, else /tmp), so that the figures measure the code, not a disk;
// "" with the reason printed when either fails.
inline std::string tmpfsFolder(const char* name) {
  if (InitCryptoDLL() != 1) {
    std::fprintf(stderr, "libkelvox.so cannot be loaded\n");
    return "";
  }
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  char templ[256];
  std::snprintf(templ, sizeof templ, "%s/%s_XXXXXX", base.c_str(), name);
  if (!mkdtemp(templ)) {
    std::perror("mkdtemp");
    return "";
  }
  return templ;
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

// The CPU seconds a benchmark spent over its iterations of `size` bytes, per
// GB: the counter cpu_s_per_GB, and the least per benchmark in `least`.
inline void noteCpuPerGb(benchmark::State& state, const char* name, double seconds, size_t size,
                         std::map<std::string, double>& least) {
  const double gb = static_cast<double>(state.iterations()) * static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0);
  if (gb <= 0) return;
  const double perGb = seconds / gb;
  state.counters["cpu_s_per_GB"] = perGb;
  auto it = least.find(name);
  if (it == least.end() || perGb < it->second) least[name] = perGb;
}

// The SHA-1 of the plain bytes of `pieces`, each encrypted on its own with
// AES-256-CBC (PKCS#7) under the key and IV, memory to memory; `plain` holds
// a piece and a block.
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

}  // namespace cryptobench
