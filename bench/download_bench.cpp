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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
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
#include "benchproc.h"
#include "cryptobench.h"
#include "ratio_reporter.h"

namespace fs = std::filesystem;

namespace {

size_t g_size = 100u << 20;
std::string g_dir, g_ready, g_chunkDir, g_objectPath, g_sha1;
std::vector<unsigned char> g_data;
BoxCredentials g_creds;
int64_t g_fileId = 0, g_versionId = 0;
using bench::processCpu;
using cryptobench::kIv;
using cryptobench::kKey;
const std::string kObject = "0123456789abcdef0123456789abcdef01234567";

// The least CPU seconds per GB seen per benchmark (timed part only), so that
// work handed to helper threads shows beside the wall time.
std::map<std::string, double> g_cpuPerGb;
void noteCpu(benchmark::State& state, const char* name, double seconds) {
  cryptobench::noteCpuPerGb(state, name, seconds, g_size, g_cpuPerGb);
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
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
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
    cryptobench::decryptPiecesSha1(ctx, key, iv, cts, pt, digest, &dlen);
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
  cryptobench::initialize(argc, argv, g_size);
  g_dir = cryptobench::tmpfsFolder("download_bench");
  if (g_dir.empty()) return 1;
  const std::string plain = g_dir + "/plain";
  if (!cryptobench::randomFile(plain, g_size, g_data)) {
    fs::remove_all(g_dir);
    return 1;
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
