/*
 * Replaces a file in one step by filling a temporary one in the same directory and renaming it.
 * Syncing before the rename keeps a half-written file from taking the old one's place. Any failure
 * after creation removes the temporary file.
 */
#include "crypto/secretfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

bool saveSecretFile(const std::string& path, const std::string& content, std::string* why) {
  std::string templ = path + ".tmp-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // created 0600
  auto failed = [&](const char* step) {
    if (why) *why = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  if (fd < 0) return failed("create");
  const std::string tmp = name.data();
  auto abandon = [&](const char* step) {
    // Closing and unlinking may change errno, which failed() still needs for its message.
    int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    return failed(step);
  };
  if (::fchmod(fd, 0600) != 0) return abandon("chmod");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return abandon("write");
    // A write may take only part of the data; the loop goes on from there.
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return abandon("sync");
  int rc = ::close(fd);
  // Keeps abandon() from closing the descriptor twice, as its number may already belong to another
  // thread's file.
  fd = -1;
  if (rc != 0) return abandon("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon("rename");
  return true;
}
