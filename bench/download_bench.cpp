// The end of a download: decrypt a 100 MiB version from its chunk files (the plain size and SHA-1 taken on
// the way and written to the placement's temporary file as well), rename the object into the store, verify
// it and place it into the box folder (fsync, rename), as a ratio against AES-256-CBC decryption plus
// SHA-1 of the same bytes in memory. For a member who may write, the file it replaces is first hashed for the local-changes check: during the
// decryption, and, beside it, at the placement as before.
//
//   build/release/bin/bench_download_bench [--size_mib=100] [benchmark flags]
//
// Everything lives on tmpfs (/dev/shm) so that the figure measures the download code, not a disk.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "protocol/filerequests.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/chunkcipher.h"
#include "sync/pull/dlprocessor.h"
#include "sync/pull/placement.h"
#include "ratio_reporter.h"

namespace fs = std::filesystem;

namespace {

size_t g_size = 100u << 20;
std::string g_dir, g_ready, g_chunkDir, g_objectPath, g_sha1;
std::vector<unsigned char> g_data;
BoxCredentials g_creds;
int64_t g_fileId = 0, g_versionId = 0;
const std::string kKey = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
const std::string kIv = "000102030405060708090A0B0C0D0E0F";
const std::string kObject = "0123456789abcdef0123456789abcdef01234567";

// CPU seconds of the whole process (helper threads included), user + system.
double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The least CPU seconds per GB seen per benchmark (timed part only), so that
// work handed to helper threads shows beside the wall time.
std::map<std::string, double> g_cpuPerGb;
void noteCpu(benchmark::State& state, const char* name, double seconds) {
  const double gb = static_cast<double>(state.iterations()) * static_cast<double>(g_size) / (1024.0 * 1024.0 * 1024.0);
  if (gb <= 0) return;
  const double perGb = seconds / gb;
  state.counters["cpu_s_per_GB"] = perGb;
  auto it = g_cpuPerGb.find(name);
  if (it == g_cpuPerGb.end() || perGb < it->second) g_cpuPerGb[name] = perGb;
}

// One download of the version over the file of the last: `writer` is a
// member who may write, so the placement first checks that the local file
// holds no unposted work (its SHA-1 against the version rows), taken during
// the decryption (`ahead`) or at the placement as it was done before.
void downloadOnce(benchmark::State& state, const char* name, bool writer, bool ahead, bool prepare = true) {
  BoxCredentials creds = g_creds;
  if (writer) creds.perms = PERMS_READ_WRITE;
  const std::string local = getSetting("boxRoot") + "Box/big.bin";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(g_chunkDir);
    fs::copy(g_ready, g_chunkDir);
    fs::remove(g_objectPath);
    (void)sqlExec("update versions set state = 0 where id = " + std::to_string(g_versionId));
    (void)sqlExec("update files set objectName = 'before', state = 16 where id = " + std::to_string(g_fileId));
    if (writer) {
      if (!fs::exists(local)) {
        std::ofstream out(local, std::ios::binary);
        out.write(reinterpret_cast<const char*>(g_data.data()), static_cast<std::streamsize>(g_size));
      }
      // The file it replaces was last changed a moment before, not while the
      // download runs (a file changed just now is hashed again at the placement).
      struct stat st {};
      for (int i = 0; i < 100 && ::stat(local.c_str(), &st) == 0; ++i) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if ((now.tv_sec - st.st_ctim.tv_sec) * 1000000000LL + (now.tv_nsec - st.st_ctim.tv_nsec) > 100000000LL) break;
        usleep(5000);
      }
    }
    state.ResumeTiming();
    const double c = processCpu();
    PlainDigest digest;
    LocalSumAhead localSum;
    PreparedTemp temp;
    if (ahead) localSum.start(creds, "big.bin", 0);
    if (prepare) temp.start(creds, "big.bin", 0);
    if (dlDecryptObject(g_chunkDir, g_objectPath, kKey, "cbc-aes-256|" + kIv, &digest, temp.copy()) != 0) {
      state.SkipWithError("decryption failed");
      break;
    }
    if (dlPostProc(creds, g_chunkDir, g_objectPath, kObject, g_fileId, "big.bin", 0x2000, 16, g_versionId,
                   static_cast<int64_t>(g_size), g_sha1, 0, 0, "2026-01-02 03:04:05", &digest,
                   ahead ? &localSum : nullptr, &temp) != 0) {
      state.SkipWithError("placement failed");
      break;
    }
    cpu += processCpu() - c;
  }
  noteCpu(state, name, cpu);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// A member who may only read: no local-changes check.
void BM_DownloadFromChunks(benchmark::State& state) { downloadOnce(state, "BM_DownloadFromChunks", false, false); }
// The same with the object copied into the temporary file at the placement, as before.
void BM_DownloadCopyAtPlacement(benchmark::State& state) {
  downloadOnce(state, "BM_DownloadCopyAtPlacement", false, false, false);
}
// A member who may write, over the previous copy of the file.
void BM_DownloadOverOwnFile(benchmark::State& state) { downloadOnce(state, "BM_DownloadOverOwnFile", true, true); }
// The same with the local file hashed at the placement, as before.
void BM_DownloadOverOwnFileHashAtPlacement(benchmark::State& state) {
  downloadOnce(state, "BM_DownloadOverOwnFileHashAtPlacement", true, false);
}

// The decryption alone (into the chunk folder and renamed into the store), to
// show how the whole splits.
void BM_DecryptOnly(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(g_chunkDir);
    fs::copy(g_ready, g_chunkDir);
    fs::remove(g_objectPath);
    state.ResumeTiming();
    const double c = processCpu();
    PlainDigest digest;
    if (dlDecryptObject(g_chunkDir, g_objectPath, kKey, "cbc-aes-256|" + kIv, &digest) != 0) {
      state.SkipWithError("decryption failed");
      break;
    }
    cpu += processCpu() - c;
  }
  noteCpu(state, "BM_DecryptOnly", cpu);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The primitive: the chunk files' bytes, read into memory outside the timed
// loop, decrypted piece by piece, with the SHA-1 of the plain bytes.
void BM_MemDecryptSha1(benchmark::State& state) {
  unsigned char key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(kKey.substr(2 * i, 2), nullptr, 16));
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(std::stoi(kIv.substr(2 * i, 2), nullptr, 16));
  std::vector<std::string> cts;
  for (int64_t n = 1;; ++n) {
    std::string name = findChunkFile(g_ready, n);
    if (name.empty()) break;
    std::ifstream in(g_ready + "/" + name, std::ios::binary);
    cts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<unsigned char> pt(static_cast<size_t>(CHUNK_SIZE) + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  const double c = processCpu();
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
    for (const auto& ct : cts) {
      int l1 = 0, l2 = 0;
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
      EVP_DecryptUpdate(ctx, pt.data(), &l1, reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size()));
      EVP_DecryptFinal_ex(ctx, pt.data() + l1, &l2);
      EVP_DigestUpdate(md, pt.data(), static_cast<size_t>(l1 + l2));
    }
    EVP_DigestFinal_ex(md, digest, &dlen);
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(digest);
  }
  noteCpu(state, "BM_MemDecryptSha1", processCpu() - c);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

bool setUp() {
  const std::string data = g_dir + "/data/";
  const std::string root = g_dir + "/root/";
  fs::create_directories(data + "downloads");
  fs::create_directories(data + "cache");
  fs::create_directories(root + "Box");
  if (setDataPaths(data) != 0) return false;
  setSetting("boxRoot", root);
  setThreadName("main");
  if (openDb(threadBlock().db, "") != 0) return false;
  (void)sqlExec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                "accessCode, state) values ('https://127.0.0.1:9/', 1, 'uidbench', 'Box', '', 'o', ?, "
                "'me@example.com', '0123456789abcdef', 0)",
                {kKey});
  const int64_t boxId = getLastInsertId();
  (void)sqlExec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " +
                std::to_string(boxId) + ", 1, 1, 3, 'me@example.com', 'Me', '')");
  (void)sqlExec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values "
                "(1, " + std::to_string(boxId) + ", 1, 2, '', 16384, 'top', 0)");
  (void)sqlExec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values "
                "(1, " + std::to_string(boxId) + ", 1, 3, 'big.bin', 8192, 'before', 16)");
  g_fileId = getLastInsertId();
  (void)sqlExec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, "
                "objectName, cipher, state) values (1, " + std::to_string(g_fileId) + ", 1, 4, " +
                std::to_string(g_size) + ", '2026-01-02 03:04:05', ?, 1, ?, ?, 0)",
                {g_sha1, kObject, "cbc-aes-256|" + kIv});
  g_versionId = getLastInsertId();
  g_creds.boxId = boxId;
  if (loadBoxCredentials(g_creds) != 0) return false;
  g_chunkDir = data + "downloads/" + kObject + "/";
  g_objectPath = getCachePath(g_creds.uid, kObject);
  return !g_objectPath.empty();
}

}  // namespace

BENCHMARK(BM_MemDecryptSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DecryptOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadFromChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadCopyAtPlacement)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadOverOwnFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadOverOwnFileHashAtPlacement)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args;
  bool hasInterleave = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0) hasInterleave = true;
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0)
      g_size = static_cast<size_t>(std::stoul(argv[i] + 11)) << 20;
    else
      args.push_back(argv[i]);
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
  snprintf(templ, sizeof templ, "%s/download_bench_XXXXXX", g_dir.c_str());
  if (!mkdtemp(templ)) {
    perror("mkdtemp");
    return 1;
  }
  g_dir = templ;
  g_data.resize(g_size);
  RAND_bytes(g_data.data(), static_cast<int>(g_size));
  const std::string plain = g_dir + "/plain";
  {
    std::ofstream out(plain, std::ios::binary);
    out.write(reinterpret_cast<const char*>(g_data.data()), static_cast<std::streamsize>(g_size));
  }
  g_sha1 = getFileChkSum(plain, true);
  g_ready = g_dir + "/ready";
  if (encryptToChunks(plain, g_ready, kKey, kIv) != 0 || !setUp()) {
    fprintf(stderr, "cannot prepare the chunks and the database\n");
    fs::remove_all(g_dir);
    return 1;
  }
  fs::remove(plain);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.best.count("BM_DownloadFromChunks") && reporter.best.count("BM_MemDecryptSha1"))
    printf("ratio %-60s %.3f  (download %.1f ms, memory %.1f ms, %zu MiB on %s; CPU s/GB download %.3f, "
           "memory %.3f)\n",
           "decrypt+verify+place / AES-256-CBC + SHA-1 in memory",
           reporter.best["BM_MemDecryptSha1"] / reporter.best["BM_DownloadFromChunks"],
           reporter.best["BM_DownloadFromChunks"], reporter.best["BM_MemDecryptSha1"], g_size >> 20, g_dir.c_str(),
           g_cpuPerGb["BM_DownloadFromChunks"], g_cpuPerGb["BM_MemDecryptSha1"]);
  const std::pair<const char*, const char*> variants[] = {
      {"BM_DownloadCopyAtPlacement", "reader, object copied at the placement / in memory"},
      {"BM_DownloadOverOwnFile", "writer: local hash during decryption / in memory"},
      {"BM_DownloadOverOwnFileHashAtPlacement", "writer: local hash at the placement / in memory"}};
  for (const auto& [name, label] : variants)
    if (reporter.best.count(name) && reporter.best.count("BM_MemDecryptSha1"))
      printf("ratio %-60s %.3f  (%.1f ms, CPU s/GB %.3f)\n", label,
             reporter.best["BM_MemDecryptSha1"] / reporter.best[name], reporter.best[name], g_cpuPerGb[name]);
  if (reporter.best.count("BM_DecryptOnly"))
    printf("      of which decryption (decryptFromChunks and the rename into the store) %.1f ms, CPU s/GB %.3f\n",
           reporter.best["BM_DecryptOnly"], g_cpuPerGb["BM_DecryptOnly"]);
  (void)closeDb(threadBlock().db);
  fs::remove_all(g_dir);
  return 0;
}
