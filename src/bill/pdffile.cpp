// The PDF reader's file methods: a file behind a read buffer, so that reading
// byte by byte and stepping back one byte cost no system call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "bill/pdflog.h"
#include "bill/pdfparser.h"

namespace {

constexpr int64_t kFileBufferSize = 64 * 1024;

struct VppFile {
  int fd = -1;
  int64_t position = 0;
  int64_t bufferStart = 0;  // file offset of buffer[0]
  int64_t bufferLength = 0; // valid bytes in the buffer
  std::vector<uint8_t> buffer;
};

VppFile* fileOf(int64_t file) { return reinterpret_cast<VppFile*>(file); }

VppIoMethods fileMethods;
std::once_flag fileMethodsOnce;

}  // namespace

int64_t vpp_fileOpen(const std::string& path, bool forWriting) {
  int flags = forWriting ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDONLY;
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    PLOG(LL_WARN, "cannot open " + path + ": " + std::strerror(errno));
    return 0;
  }
  auto* f = new (std::nothrow) VppFile;
  if (!f) {
    ::close(fd);
    return 0;
  }
  f->fd = fd;
  return reinterpret_cast<int64_t>(f);
}

int64_t vpp_fileClose(int64_t file) {
  VppFile* f = fileOf(file);
  if (!f) return 0;
  int rc = ::close(f->fd);
  delete f;
  return rc == 0 ? 0 : 99;
}

int64_t vpp_fileSeek(int64_t file, int64_t position) {
  VppFile* f = fileOf(file);
  if (!f) return 0;
  f->position = position < 0 ? 0 : position;
  return 0;
}

int64_t vpp_fileRead(int64_t file, void* buffer, int64_t count) {
  VppFile* f = fileOf(file);
  if (!f || !buffer || count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t inBuffer = f->position - f->bufferStart;
    if (inBuffer >= 0 && inBuffer < f->bufferLength) {
      int64_t n = std::min(count - done, f->bufferLength - inBuffer);
      std::memcpy(out + done, f->buffer.data() + inBuffer, static_cast<size_t>(n));
      done += n;
      f->position += n;
      continue;
    }
    // Large reads go straight to the caller; small ones refill the buffer
    // from a little before the position, so that a step back stays inside.
    if (count - done >= kFileBufferSize) {
      ssize_t n = ::pread(f->fd, out + done, static_cast<size_t>(count - done), f->position);
      if (n <= 0) break;
      done += n;
      f->position += n;
      continue;
    }
    if (f->buffer.empty()) f->buffer.resize(kFileBufferSize);
    int64_t start = f->position >= 16 ? f->position - 16 : 0;
    ssize_t n = ::pread(f->fd, f->buffer.data(), f->buffer.size(), start);
    f->bufferStart = start;
    f->bufferLength = n > 0 ? n : 0;
    if (f->position - start >= f->bufferLength) break;  // end of the file
  }
  return done;
}

int64_t vpp_fileWrite(int64_t file, const void* buffer, int64_t count) {
  VppFile* f = fileOf(file);
  if (!f || !buffer || count <= 0) return 0;
  f->bufferLength = 0;  // the buffered bytes may be stale now
  int64_t done = 0;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (done < count) {
    ssize_t n = ::pwrite(f->fd, in + done, static_cast<size_t>(count - done), f->position);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
    f->position += n;
  }
  return done;
}

int64_t vpp_fileSize(int64_t file) {
  VppFile* f = fileOf(file);
  struct stat st {};
  if (!f || ::fstat(f->fd, &st) != 0) return 0;
  return st.st_size;
}

int64_t vpp_fileTell(int64_t file) {
  VppFile* f = fileOf(file);
  return f ? f->position : 0;
}

int64_t vpp_useFileMethods() {
  std::call_once(fileMethodsOnce, [] {
    fileMethods.seek = vpp_fileSeek;
    fileMethods.read = vpp_fileRead;
    fileMethods.write = vpp_fileWrite;
    fileMethods.size = vpp_fileSize;
    fileMethods.tell = vpp_fileTell;
  });
  return 0;
}

const VppIoMethods* vpp_fileMethods() {
  vpp_useFileMethods();
  return &fileMethods;
}
