#include "core/files.h"

#include "core/crashpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "core/heldfolder.h"
#include "core/log.h"
#include "core/owners.h"
#include "core/programs.h"

namespace {

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using Fd = UniqueFd;

// "/" and "c:" are never deleted, nor any other spelling of "/".
bool namesTheRoot(const std::string& path) {
  if (path == "c:" || path == "C:") return true;
  if (path.empty() || path[0] != '/') return false;
  // Counts how deep below "/" the path ends, reading "." and ".." the way
  // the kernel does ("/.." is "/" itself): "/..", "/tmp/.." and "//." all
  // name the root.
  int64_t depth = 0;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + i, end - i);
    if (part == "..")
      depth = depth > 0 ? depth - 1 : 0;
    else if (!part.empty() && part != ".")
      ++depth;
    i = end + 1;
  }
  return depth == 0;
}

// Removes the folder `name` in `parentFd` with everything in it, depth first,
// without ever following a symbolic link: links are removed as links.
bool removeTreeAt(int parentFd, const char* name, const std::atomic<bool>* stop) {
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  DirHandle dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  // Read the names first: removing entries while listing may skip some.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  for (const auto& n : names) {
    if (stop && stop->load()) return false;
    struct stat st {};
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!removeTreeAt(fd, n.c_str(), stop)) return false;
    } else if (unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return false;
    }
  }
  dir.reset();
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

std::string binaryDigits(unsigned value) {
  if (value == 0) return "0";
  std::string s;
  while (value) {
    s.insert(s.begin(), static_cast<char>('0' + (value & 1)));
    value >>= 1;
  }
  return s;
}

// The process's umask, read without changing it: from /proc/self/status, or
// from a shell's "umask" when that line is missing. Kept once known.
std::optional<mode_t> userUmask() {
  static std::mutex mutex;
  static std::optional<mode_t> cached;
  std::lock_guard<std::mutex> lock(mutex);
  if (cached) return cached;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      cached = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
      return cached;
    }
  }
  std::string out = runArgv("bash", {"-c", "umask"}, "", 1, "\n");
  std::string first = out.substr(0, out.find('\n'));
  if (Trim(first).empty()) return std::nullopt;
  cached = static_cast<mode_t>(std::strtoul(first.c_str(), nullptr, 8) & 0777);
  return cached;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == n) {
    uint32_t v = p[i] << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == n) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Length of the data: `length` when 1 or more, else up to the first zero byte.
size_t zeroTerminatedLength(const unsigned char* p, int64_t length) {
  if (length >= 1) return static_cast<size_t>(length);
  return std::strlen(reinterpret_cast<const char*>(p));
}

std::string detectEncoding(const unsigned char* p, size_t n) {
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return "utf-8bom";
  if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return "utf-16LE-bom";
  if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return "utf-16BE-bom";
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b == 0) break;
    if (b < 0x80) {
      ++i;
      continue;
    }
    int follow;
    if (b >= 0xC0 && b <= 0xDF)
      follow = 1;
    else if (b >= 0xE0 && b <= 0xEF)
      follow = 2;
    else if (b >= 0xF0 && b <= 0xF7)
      follow = 3;
    else if (b >= 0xF8 && b <= 0xFB)
      follow = 4;
    else if (b >= 0xFC && b <= 0xFD)
      follow = 5;
    else
      return "iso";
    for (int k = 1; k <= follow; ++k) {
      // A sequence cut short by the end (or by a zero) is invalid.
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return "iso";
    }
    i += follow + 1;
  }
  return "utf-8";
}

std::string decodeUtf16(const unsigned char* p, size_t units, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t k) -> uint32_t {
    return bigEndian ? (p[2 * k] << 8) | p[2 * k + 1] : p[2 * k] | (p[2 * k + 1] << 8);
  };
  for (size_t k = 0; k < units; ++k) {
    uint32_t u = unit(k);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      uint32_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

// Decodes the first `n` bytes (a zero ends the text earlier).
std::string decodeBounded(const unsigned char* p, size_t n) {
  std::string enc = detectEncoding(p, n);
  if (enc == "utf-16LE-bom" || enc == "utf-16BE-bom") return decodeUtf16(p + 2, (n - 2) / 2, enc == "utf-16BE-bom");
  size_t start = enc == "utf-8bom" ? 3 : 0;
  std::string out;
  if (enc == "iso") {
    for (size_t i = start; i < n && p[i]; ++i) AppendUtf8(out, p[i]);
    return out;
  }
  for (size_t i = start; i < n && p[i]; ++i) out += static_cast<char>(p[i]);
  return out;
}

}  // namespace

int64_t fileSizeQuery(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return -2;
  return static_cast<int64_t>(st.st_size);
}

int64_t whackFile(const std::string& path, const std::atomic<bool>* stop) {
  VLOG(LL_VERB, path);
  if (path.empty()) {
    VLOG(LL_VERB, "Ignoring delete of empty file name");
    return 1;
  }
  if (namesTheRoot(path)) {
    VLOG(LL_CRIT, "Refusing to delete file [" + path + "]");
    return 0;
  }
  // The path itself is looked at without following a link: a link is removed,
  // never the content of its target.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 1;
  if (S_ISDIR(st.st_mode)) {
    if (removeTreeAt(AT_FDCWD, path.c_str(), stop)) return 1;
    VLOG(LL_VERB, "Failed to delete directory " + path);
    return 0;
  }
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 1;
  VLOG(LL_VERB, "Failed to delete file " + path);
  return 0;
}

int64_t mkDir(const std::string& givenPath, bool force, int64_t recursive) {
  VLOG(LL_VERB, "Folder: " + givenPath);
  std::string path = givenPath;
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.back() == '\\') path.pop_back();

  int64_t size = fileSizeQuery(path);
  if (size == -2) return FR_OK;
  if (size >= 0) {
    if (!force) {
      VLOG(LL_CRIT, "Desired folder is currently a file. Use force to remove.");
      return FR_NO_PATH;
    }
    if (whackFile(path) != 1) {
      VLOG(LL_CRIT, "Failed to remove file: " + path);
      return FR_NO_PATH;
    }
  }
  if (recursive == 1) {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    VLOG(LL_VERB, "Base folder: " + parent);
    // A parent that cannot be made shows up as the failure below.
    if (!parent.empty() && fileSizeQuery(parent) != -2) (void)mkDir(parent, force, recursive);
  }
  VLOG(LL_VERB, "Creating folder: " + path);
  if (mkdir(path.c_str(), 0700) == 0) {
    setDefautPerms(path);
    return FR_OK;
  }
  if (fileSizeQuery(path) == -2) return FR_OK;  // another thread made it meanwhile
  VLOG(LL_CRIT, "Failed to create folder: " + path);
  return FR_NO_PATH;
}

void setDefautPerms(const std::string& path) {
  int64_t size = fileSizeQuery(path);
  if (size == -1) {
    VLOG(LL_WARN, "file not found:" + path);
    return;
  }
  mode_t base = size == -2 ? 0777 : 0666;
  std::optional<mode_t> mask = userUmask();
  if (!mask) {
    VLOG(LL_CRIT, "failed geting umask to set perms for file:" + path);
    return;
  }
  if (chmod(path.c_str(), base & ~*mask) != 0) VLOG(LL_WARN, "chmod failed for " + path + ": " + std::strerror(errno));
  struct stat st {};
  unsigned perms = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  VLOG(LL_VERB, "file:" + path + " file perms:" + binaryDigits(perms));
}

int64_t findFile(const std::string& folder, const FindFileCallback& callback, void* userData,
                 const RegexPattern* exclusion, bool recursive) {
  DirHandle dir(opendir(folder.c_str()));
  if (!dir) {
    VLOG(LL_WARN, "Can not open [" + folder + "].");
    return FR_CANNOT_OPEN;
  }
  int fd = dirfd(dir.get());
  while (dirent* e = readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FindEntry entry;
    if (fstatat(fd, e->d_name, &entry.status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isDir = S_ISDIR(entry.status.st_mode);
    entry.isLink = S_ISLNK(entry.status.st_mode);
    if (entry.isLink && fstatat(fd, e->d_name, &entry.status, 0) != 0) continue;
    if (exclusion && regexSearch(*exclusion, name)) continue;
    int64_t r = callback(entry, folder, name, userData);
    if (r != 0) return r;
    if (recursive && isDir) {
      r = findFile(folder + "/" + name, callback, userData, exclusion, recursive);
      if (r != 0) return r;
    }
  }
  return FR_OK;
}

std::string FirstDirectoryEntry(const std::string& folder, const std::string& pattern) {
  DirHandle dir(opendir(folder.c_str()));
  if (!dir) return "";
  while (dirent* e = readdir(dir.get()))
    if (fnmatch(pattern.c_str(), e->d_name, 0) == 0) return e->d_name;
  return "";
}

std::vector<char> LoadBinaryFile(const std::string& path, int64_t* length, int64_t maximum) {
  int64_t size = fileSizeQuery(path);
  if (maximum >= 1 && size > maximum) size = maximum;
  if (size < 1) {
    VLOG(LL_CRIT, "file size of [" + path + "] is [" + std::to_string(size) + "]");
    return {};
  }
  std::vector<char> data;
  try {
    data.assign(static_cast<size_t>(size) + 2, 0);
  } catch (const std::bad_alloc&) {
    VLOG(LL_CRIT, "Failed allocating memory in LoadBinaryFile [" + path + "] with " + std::to_string(size) + "bytes");
    return {};
  }
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    VLOG(LL_CRIT, "Unable to open file [" + path + "] for reading: " + std::strerror(errno));
    return {};
  }
  int64_t got = 0;
  while (got < size) {
    ssize_t r = read(fd.fd, data.data() + got, static_cast<size_t>(size - got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      VLOG(LL_CRIT, "Failed reading file [" + path + "]: " + std::strerror(errno));
      return {};
    }
    if (r == 0) break;
    got += r;
  }
  if (got < size) {
    VLOG(LL_CRIT, "Failed reading file [" + path + "]: got " + std::to_string(got) + " of " + std::to_string(size) +
                      " bytes");
    return {};
  }
  if (length) *length = size;
  return data;
}

std::string LoadFileAsB64(const std::string& path) {
  int64_t size = fileSizeQuery(path);
  if (size < 1) {
    VLOG(LL_CRIT, "file size of [" + path + "] is [" + std::to_string(size) + "]");
    return "";
  }
  int64_t length = 0;
  std::vector<char> data = LoadBinaryFile(path, &length);
  if (data.empty()) return "";
  try {
    return base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    VLOG(LL_CRIT, "Failed allocating memory in LoadFileAsB64 [" + path + "] with " +
                      std::to_string((length + 2) / 3 * 4 + 1) + "bytes");
    return "";
  }
}

int64_t SaveFile(const std::string& givenPath, const std::string& text, bool noMark) {
  std::string path = givenPath;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (fileSizeQuery(path) == -2) {
    VLOG(LL_CRIT, "Unable to open file [" + path + "] for read/write access!");
    return 0;
  }
  // An existing file keeps its mode; a new one gets what a plain creation
  // would give it.
  mode_t mode = 0666;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (auto mask = userUmask()) {
    mode = 0666 & ~*mask;
  } else {
    mode = 0600;
  }

  std::string templ = path + ".tmp-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  Fd fd(mkostemp(name.data(), O_CLOEXEC));
  if (fd.fd < 0) {
    VLOG(LL_CRIT, "Unable to open file [" + path + "] for read/write access!");
    return 0;
  }
  std::string tmp = name.data();
  auto fail = [&](const std::string& what) {
    VLOG(LL_CRIT, "Unable to write file [" + path + "]: " + what + ": " + std::strerror(errno));
    unlink(tmp.c_str());
    return int64_t{0};
  };
  std::string content = noMark ? text : "\xEF\xBB\xBF" + text;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = write(fd.fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write");
    done += static_cast<size_t>(w);
  }
  if (fchmod(fd.fd, mode) != 0) return fail("chmod");
  if (fsync(fd.fd) != 0) return fail("sync");
  if (close(fd.release()) != 0) return fail("close");
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return 1;
}

int copyFileBytes(int in, int out, off_t size) {
  // Sized to the file (up to 1 MiB) and left unfilled: copying many small
  // files must not pay for clearing a large buffer each time.
  const size_t bufSize = static_cast<size_t>(std::clamp<off_t>(size + 1, 4096, 1 << 20));
  // The kernel copies between the two files itself where it can (no trip
  // through this process's memory). Where it cannot (another file system; a
  // file whose size reads as 0 yet has content) the loop below goes on from
  // where it left off, both file offsets having moved alike; a real fault
  // shows there again.
  bool atEnd = false;
  for (off_t copied = 0;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, bufSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      atEnd = n == 0 && copied > 0;
      break;
    }
    copied += n;
    crashPoint("copy.block");  // a test may end the process here, mid-copy
  }
  const auto buf = atEnd ? nullptr : std::make_unique_for_overwrite<char[]>(bufSize);
  while (!atEnd) {
    ssize_t n = read(in, buf.get(), bufSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno ? errno : EIO;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 && errno ? errno : EIO;
      done += w;
    }
    crashPoint("copy.block");  // a test may end the process here, mid-copy
  }
  return 0;
}

namespace {

// The one copy behind the public ones: through a temporary name beside the
// target, renamed onto it either only where nothing is (`replace` false) or
// over what is there.
int copyFdAt(int in, int dirFd, const std::string& leaf, int mode, bool sync, bool replace) {
  struct stat st {};
  if (fstat(in, &st) != 0) return errno ? errno : EIO;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // Refused before any byte is copied; the rename below checks again.
  struct stat target {};
  if (!replace && fstatat(dirFd, leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;

  // The temporary name must fit where the final one just fits: a name near
  // 255 bytes lends only its beginning (the random tail keeps it unique).
  std::string base = leaf;
  constexpr size_t kTempAffixes = 1 + 11;  // "." and ".tmp-XXXXXX"
  if (base.size() + kTempAffixes > NAME_MAX) base.resize(NAME_MAX - kTempAffixes);
  std::string tmp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    tmp = "." + base + ".tmp-" + RandomString(6);
    out.reset(openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0 && errno != EEXIST) return errno ? errno : EIO;
  }
  if (out.fd < 0) return EEXIST;
  auto fail = [&](int e) {
    unlinkat(dirFd, tmp.c_str(), 0);
    return e ? e : EIO;
  };

  if (int rc = copyFileBytes(in, out.fd, st.st_size); rc != 0) return fail(rc);
  crashPoint("copy.beforeRename");
  if (fchmod(out.fd, static_cast<mode_t>(mode < 0 ? (st.st_mode & 0777) : (mode & 07777))) != 0) return fail(errno);
  if (sync && fsync(out.fd) != 0) return fail(errno);
  // A caller that syncs once for many files: the disk starts on this one now,
  // while the next is copied, so that one sync has little left to wait for.
  if (!sync) (void)sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (close(out.release()) != 0) return fail(errno);
  if (renameat2(dirFd, tmp.c_str(), dirFd, leaf.c_str(), replace ? 0u : RENAME_NOREPLACE) != 0) return fail(errno);
  if (!sync) return 0;
  // The new name itself must survive a power cut too.
  syncHeldFolder(dirFd);
  return 0;
}

int copyFileAt(const std::string& from, const std::string& to, int mode, bool sync, bool replace) {
  // Non-blocking, so that a pipe at the path cannot hold the caller; it is refused below.
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return errno ? errno : EIO;
  size_t slash = to.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : to.substr(0, slash == 0 ? 1 : slash);
  Fd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno ? errno : EIO;
  return copyFdAt(in.fd, dir.fd, slash == std::string::npos ? to : to.substr(slash + 1), mode, sync, replace);
}

}  // namespace

int copyFileToNew(const std::string& from, const std::string& to, int mode, bool sync) {
  return copyFileAt(from, to, mode, sync, false);
}

int copyFileReplacing(const std::string& from, const std::string& to, int mode) {
  return copyFileAt(from, to, mode, true, true);
}

int copyFdToNewAt(int in, int dirFd, const std::string& leaf, int mode, bool sync) {
  return copyFdAt(in, dirFd, leaf, mode, sync, false);
}

std::string LoadTextFile(const std::string& path, int64_t maximum) {
  int64_t length = 0;
  std::vector<char> data = LoadBinaryFile(path, &length, maximum);
  if (data.empty() || length < 1) return "";
  // The buffer holds two spare zero bytes; decoding stops at the first zero
  // (zero unit for UTF-16) and never reads past the buffer.
  return decodeBounded(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string DetectTextEncoding(const void* buffer, int64_t length) {
  auto* p = static_cast<const unsigned char*>(buffer);
  if (length >= 1) return detectEncoding(p, static_cast<size_t>(length));
  return detectEncoding(p, zeroTerminatedLength(p, length));
}

std::string DecodeTextBuffer(const void* buffer, int64_t length) {
  auto* p = static_cast<const unsigned char*>(buffer);
  if (length >= 1) return decodeBounded(p, static_cast<size_t>(length));
  std::string enc = DetectTextEncoding(buffer, 0);
  if (enc == "utf-16LE-bom" || enc == "utf-16BE-bom") {
    size_t units = 0;
    while (p[2 + 2 * units] || p[3 + 2 * units]) ++units;
    return decodeUtf16(p + 2, units, enc == "utf-16BE-bom");
  }
  return decodeBounded(p, zeroTerminatedLength(p, length));
}

std::string AddTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string PathParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string PathLeaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathExtension(const std::string& path) {
  const std::string leaf = PathLeaf(path);
  const size_t dot = leaf.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string extension = leaf.substr(dot + 1);
  // "notes. for Monday" has a dot, not an extension.
  if (extension.find(' ') != std::string::npos) return "";
  return extension;
}

std::string GetProgramDirectory() {
  static std::once_flag once;
  static std::string cache;
  std::call_once(once, [] {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    size_t slash = exe.rfind('/');
    cache = slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
    if (cache.find("Compilers") != std::string::npos) cache = "./";
  });
  return cache;
}
