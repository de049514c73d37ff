// The end of a download: decrypt a 100 MiB version from its chunk files (the plain size and SHA-1 taken on
// the way), rename the object into the store, verify it and place it into the box folder (a copy-on-write
// clone of the object where the file system shares blocks, else a copy in the kernel; fsync, rename), against AES-256-CBC decryption plus SHA-1 of the same
// bytes in memory, with the CPU seconds per GB of each side (the whole process, helper threads counted)
// beside the wall time. The yardstick runs in the download's shape: the cipher on one thread and the digest
// on a second (the download also writes on a third, which has no counterpart in memory); the one-thread
// figures of the same work are printed beside them. For a member who may write, the file it replaces is
// first hashed for the local-changes check: during the decryption, and, beside it, at the placement as
// before. The floor beside them moves the same bytes through the same files on one thread with the cipher
// and the digest in hand and nothing else: what moving them costs here, set apart from what our code adds.
//
//   build/release/bin/bench_download_bench [--size_mib=100] [benchmark flags]
//
// The whole set runs once for each file system of cryptobench::Places (tmpfs, the one under HOME, an XFS
// with reflink when one can be made), the data folder and the box root both on it, each in a process of its
// own, so every ratio is printed per file system.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <fcntl.h>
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
cryptobench::CpuLedger g_cpu;
void noteCpu(benchmark::State& state, const char* name, double seconds) { g_cpu.note(state, name, seconds, g_size); }

// One download of the version over the file of the last: `writer` is a
// member who may write, so the placement first checks that the local file
// holds no unposted work (its SHA-1 against the version rows), taken during
// the decryption (`ahead`) or at the placement as it was done before.
void downloadOnce(benchmark::State& state, const char* name, bool writer, bool ahead) {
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
    if (ahead) localSum.start(creds, "big.bin", 0);
    if (dlDecryptObject(g_chunkDir, g_objectPath, kKey, "cbc-aes-256|" + kIv, &digest) != 0) {
      state.SkipWithError("decryption failed");
      break;
    }
    if (dlPostProc(creds, g_chunkDir, g_objectPath, kObject, g_fileId, "big.bin", 0x2000, 16, g_versionId,
                   static_cast<int64_t>(g_size), g_sha1, 0, 0, "2026-01-02 03:04:05", &digest,
                   ahead ? &localSum : nullptr) != 0) {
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

// The chunk files' bytes, read into memory once, outside every timed loop.
std::vector<std::string> g_cts;

// The primitive: the chunks decrypted piece by piece, with the SHA-1 of the
// plain bytes, on one thread.
void BM_MemDecryptSha1(benchmark::State& state) {
  unsigned char key[32], iv[16];
  cryptobench::hexBytes(kKey, key, 32);
  cryptobench::hexBytes(kIv, iv, 16);
  std::vector<unsigned char> pt(static_cast<size_t>(CHUNK_SIZE) + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  const double c = processCpu();
  for (auto _ : state) {
    cryptobench::decryptPiecesSha1(ctx, key, iv, g_cts, pt, digest, &dlen);
    benchmark::DoNotOptimize(digest);
  }
  noteCpu(state, "BM_MemDecryptSha1", processCpu() - c);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The same work in the download's shape: the cipher on this thread, the
// digest of the plain bytes on a second.
void BM_MemDecryptSha1TwoThreads(benchmark::State& state) {
  cryptobench::TwoThreadChunks yard(kKey, kIv);
  std::vector<std::pair<const unsigned char*, size_t>> chunks;
  for (const std::string& ct : g_cts) chunks.emplace_back(reinterpret_cast<const unsigned char*>(ct.data()), ct.size());
  const double c = processCpu();
  for (auto _ : state) {
    yard.run(false, chunks, false);
    benchmark::DoNotOptimize(yard.lastDigest());
  }
  noteCpu(state, "BM_MemDecryptSha1TwoThreads", processCpu() - c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

// The floor of the download on this machine: the same bytes through the
// kernel as the download must move them (every chunk file read, the plain
// bytes written once into a new object, the object copied into a new file
// that replaces the last one in the box folder, fsync and rename), the cipher
// and the digest done on the pieces in hand, one thread, no hand-over.
void BM_FloorDownload(benchmark::State& state) {
  cryptobench::FloorStream stream(kKey, kIv);
  const std::vector<std::string> chunks = cryptobench::chunkPaths(g_ready);
  const std::string object = g_dir + "/floor.object", placed = getSetting("boxRoot") + "Box/floor.bin",
                    temp = placed + ".new";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(object.c_str());
    state.ResumeTiming();
    const double c = processCpu();
    const int out = ::open(object.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
    long long total = 0;
    for (const std::string& chunk : chunks) {
      const int in = ::open(chunk.c_str(), O_RDONLY | O_CLOEXEC);
      const long long n = in < 0 ? -1 : stream.run(false, in, -1, out, md);
      if (in >= 0) ::close(in);
      if (n < 0) break;
      total += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, digest, &dlen);
    benchmark::DoNotOptimize(digest);
    ::close(out);
    const int from = ::open(object.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    long long left = total;
    while (left > 0) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) break;
      left -= n;
    }
    (void)::fsync(to);
    ::close(to);
    ::close(from);
    const bool ok = left == 0 && total == static_cast<long long>(g_size) && ::rename(temp.c_str(), placed.c_str()) == 0;
    cpu += processCpu() - c;
    if (!ok) {
      state.SkipWithError("the floor's copy failed");
      break;
    }
  }
  EVP_MD_CTX_free(md);
  noteCpu(state, "BM_FloorDownload", cpu);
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

// The benchmarks with the data folder and the box root in one place, and the ratios they give.
int runIn(const cryptobench::Place& place) {
  g_dir = place.dir;
  const std::string plain = g_dir + "/plain";
  if (!cryptobench::randomFile(plain, g_size, g_data)) return 1;
  g_sha1 = getFileChkSum(plain, true);
  g_ready = g_dir + "/ready";
  if (encryptToChunks(plain, g_ready, kKey, kIv) != 0 || !setUp()) {
    fprintf(stderr, "cannot prepare the chunks and the database\n");
    return 1;
  }
  fs::remove(plain);
  for (const std::string& chunk : cryptobench::chunkPaths(g_ready)) g_cts.push_back(bench::readAll(chunk));

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string where = std::to_string(g_size >> 20) + " MiB on " + place.label;
  auto ratio = [&](const std::string& what, const char* ours, const char* yard, const std::string& shape) {
    if (!reporter.best.count(ours) || !reporter.best.count(yard)) return;
    cryptobench::printRatio(what, reporter.best[ours], reporter.best[yard], g_cpu[ours], g_cpu[yard],
                            shape + ", " + where);
  };
  const std::string threads = "threads against threads: cipher | writes | digest; memory cipher | digest";
  ratio("decrypt+verify+place / AES-256-CBC + SHA-1 in memory", "BM_DownloadFromChunks", "BM_MemDecryptSha1TwoThreads",
        threads);
  ratio("  the same / one thread in memory", "BM_DownloadFromChunks", "BM_MemDecryptSha1",
        "ours on three threads, memory on one");
  const std::pair<const char*, const char*> variants[] = {
      {"BM_DownloadOverOwnFile", "writer: local hash during decryption / in memory"},
      {"BM_DownloadOverOwnFileHashAtPlacement", "writer: local hash at the placement / in memory"},
      {"BM_DecryptOnly", "of which decryption (into the store) / in memory"}};
  for (const auto& [name, label] : variants) ratio(label, name, "BM_MemDecryptSha1TwoThreads", threads);
  // What the file system charges for the download's bytes, whoever moves
  // them, and what our code adds to that.
  ratio("floor: the same bytes through files / in memory", "BM_FloorDownload", "BM_MemDecryptSha1",
        "both on one thread; the floor reads the chunks, writes the object and copies it into the box folder");
  ratio("decrypt+verify+place / its floor", "BM_DownloadFromChunks", "BM_FloorDownload",
        "ours on three threads, the floor on one");
  (void)closeDb(threadBlock().db);
  return 0;
}

}  // namespace

BENCHMARK(BM_MemDecryptSha1)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_MemDecryptSha1TwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FloorDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DecryptOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadFromChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadOverOwnFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DownloadOverOwnFileHashAtPlacement)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

int main(int argc, char** argv) { return cryptobench::runOverPlaces(argc, argv, g_size, "download_bench", runIn); }
