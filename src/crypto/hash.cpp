/*
 * Turns texts, memory and files into digests through the function table that kelvoxApi() gives.
 * The one-call digests share one pattern: test the table entry, let callSized run the library call
 * into a buffer, and cut the text out with textOf; a failure gives an empty string and a code in
 * *error. A running hash goes through HashInit, HashUpdate and HashFinish in that order. The file
 * checksums sit on top: getFileChkSum opens and checks the path, and fdChkSum reads the descriptor
 * and feeds HashOfMemory or a running hash.
 */
#include "crypto/hash.h"
#include "core/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <vector>

#include "core/appstate.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/kelvox.h"

namespace {


}  // namespace

// The text goes over as a C string without a length, so content that may hold zero bytes belongs
// in HashOfMemory, which passes one.
std::string HashOfString(const std::string& text, const std::string& algorithm, int64_t* error, int64_t encoding) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccStringHash) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return "";
  }
  std::string buffer;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) { return api->ccStringHash(text.c_str(), algorithm.c_str(), encoding, o, len); },
      &buffer);
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(r.stage == 1 ? "cc_StringHash NULL error code: " : "cc_StringHash error code: ", r.code));
    setErrorCode(error, r.code);
    return "";
  }
  setErrorCode(error, 0);
  return textOf(buffer);
}

std::string HashOfMemory(const void* data, int64_t length, const std::string& algorithm, int64_t* error,
                         int64_t encoding) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccMemoryHash) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return "";
  }
  std::string buffer;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) { return api->ccMemoryHash(data, length, algorithm.c_str(), encoding, o, len); },
      &buffer);
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(r.stage == 1 ? "cc_MemoryHash NULL error code: " : "cc_MemoryHash error code: ", r.code));
    setErrorCode(error, r.code);
    return "";
  }
  setErrorCode(error, 0);
  return textOf(buffer);
}

std::string HashOfUtf8String(const std::string& algorithm, const std::string& text) {
  int64_t error = 0;
  return HashOfMemory(text.data(), static_cast<int64_t>(text.size()), algorithm, &error, ENC_HEX);
}

std::string HashOfFile(const std::string& path, const std::string& algorithm, int64_t* error, int64_t encoding) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccFileHash) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return "";
  }
  std::string buffer;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) { return api->ccFileHash(path.c_str(), algorithm.c_str(), encoding, o, len); },
      &buffer);
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(r.stage == 1 ? "cc_FileHash NULL error code: " : "cc_FileHash error code: ", r.code));
    setErrorCode(error, r.code);
    return "";
  }
  setErrorCode(error, 0);
  return textOf(buffer);
}

int64_t HashInit(const std::string& algorithm, int64_t* error) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccHashInit) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return 0;
  }
  int64_t handle = 0;
  int64_t rc = api->ccHashInit(algorithm.c_str(), &handle);
  if (rc != 0 || handle == 0) {
    // The library may report 0 and still leave no handle; 99 stands in then, so that *error never
    // says success beside a returned 0.
    if (rc == 0) rc = 99;
    VLOG(LL_CRIT, cryptoFailureText("cc_HashInit error code: ", rc));
    setErrorCode(error, rc);
    return 0;
  }
  // *error is written on failure only, so callers judge the outcome by the handle.
  return handle;
}

int64_t HashUpdate(int64_t handle, const void* data, int64_t length) {
  // A running hash exists only after HashInit, which loaded the library.
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccHashUpdate) return CRYPTO_NOT_LOADED;
  int64_t rc = api->ccHashUpdate(handle, data, length);
  if (rc) VLOG(LL_CRIT, cryptoFailureText("cc_HashUpdate error code: ", rc));
  return rc;
}

std::string HashFinish(int64_t handle, int64_t* error, int64_t encoding) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccHashFinish) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return "";
  }
  std::string buffer;
  // The handle is used up here, so an HashInit that succeeded must be followed by this call even
  // when its digest is no longer wanted, as fdChkSum does after a read error.
  SizedCall r = callSized([&](char* o, int64_t* len) { return api->ccHashFinish(handle, encoding, o, len); }, &buffer);
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(r.stage == 1 ? "cc_HashFinish NULL error code: " : "cc_HashFinish error code: ", r.code));
    setErrorCode(error, r.code);
    return "";
  }
  setErrorCode(error, 0);
  return textOf(buffer);
}

namespace {
// Raised at the start of fdChkSum, so it also counts runs that fail or are stopped, and direct
// calls with a descriptor. It guards no other data, which is why relaxed order is enough.
std::atomic<int64_t> contentHashes{0};

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

bool sameChkSum(std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); }

std::string storedChkSum(std::string_view sum) { return lowerAscii(std::string(sum)); }

std::string getFileChkSum(const std::string& path, bool absolute) {
  std::string full = path;
  if (!absolute) {
    if (!isValidBoxPath(path)) return "";
    full = getSetting("boxRoot") + path;
  }
  // A link inside a box is never read through: what it points to is not the
  // box's. The descriptor that was checked is the one that is read.
  // O_NONBLOCK: opening a pipe must not wait for a writer (it is refused below).
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (absolute ? 0 : O_NOFOLLOW));
  if (fd < 0) return "";
  struct stat st {};
  std::string digest;
  // The type is asked of the open descriptor, not of the path, so a rename in between cannot swap
  // the file. Folders, pipes and devices leave digest empty.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) digest = fdChkSum(fd, st.st_size, full);
  close(fd);
  return digest;
}

std::string fdChkSum(int fd, int64_t size, const std::string& shownPath, const std::atomic<bool>* stop) {
  contentHashes.fetch_add(1, std::memory_order_relaxed);
  // Most box files are small: one read and one call into the library, instead
  // of the library's own file reader (two 1 MiB buffers and a thread a file).
  constexpr int64_t CHUNK = 1 << 20;
  // Between 1 byte and 1 MiB. The lower bound matters for an empty file: with a buffer of 0 bytes
  // no fill could ever be short, and the loop below would not end.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), CHUNK)));
  std::string digest;
  int64_t handle = 0;
  bool failed = false;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      failed = true;
      break;
    }
    ssize_t got = 0;
    // read may return less than asked before the end of the file, so the buffer is filled until it
    // is full, the file ends (0) or a read fails. A call broken off by a signal is repeated.
    while (got < static_cast<ssize_t>(buf.size())) {
      ssize_t r = read(fd, buf.data() + got, buf.size() - static_cast<size_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failed = true;
      if (r <= 0) break;
      got += r;
    }
    if (failed) break;
    // A short fill means the end of the file. With 2.5 MiB the buffer holds 1 MiB: two full fills
    // are added to the running hash, the third stops at 0.5 MiB, is added too and ends the loop.
    bool last = got < static_cast<ssize_t>(buf.size());
    if (handle == 0 && last) {
      digest = HashOfMemory(buf.data(), got, "sha-1");
      break;
    }
    if (handle == 0 && (handle = HashInit("sha-1")) == 0) {
      failed = true;
      break;
    }
    if (got > 0 && HashUpdate(handle, buf.data(), got) != 0) failed = true;
    if (failed || last) break;
  }
  // Finishing comes before the failure check, because it is what ends the handle; after a failure
  // the digest of the partial content is dropped.
  if (handle != 0) {
    std::string d = HashFinish(handle);
    if (!failed) digest = d;
  }
  if (failed) {
    // A stop that was asked for is no error and stays out of the log.
    if (!(stop && stop->load(std::memory_order_relaxed)))
      VLOG(LL_WARN, "Cannot read [" + shownPath + "] for its checksum");
    return "";
  }
  return lowerAscii(digest);
}

int64_t fileChkSumCount() { return contentHashes.load(std::memory_order_relaxed); }
