#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/clock.h"
#include "core/result.h"
#include "core/showntext.h"
#include "core/strings.h"
#include "core/threadblock.h"

namespace {

// An ASCII control as \n, \r or \xHH; a byte that starts no UTF-8 character
// as \xHH too (an 8-bit terminal takes some of them for controls); every
// other control or format character (core/showntext.h) as \uHHHH or
// \UHHHHHHHH, so that no reordering or hiding mark reaches a terminal or an
// editor that shows the log.
void appendEscaped(std::string& out, std::string_view m) {
  size_t plain = 0;
  for (size_t i = 0; i < m.size();) {
    const size_t at = i;
    const unsigned char c = static_cast<unsigned char>(m[i]);
    const int32_t cp = c < 0x80 ? (++i, c) : nextCodePoint(m, i);
    if (cp >= 0 && unseenKind(cp) == UnseenKind::none) continue;
    out.append(m.data() + plain, at - plain);
    char code[16];
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      std::snprintf(code, sizeof code, "\\x%02X", cp < 0 ? c : static_cast<unsigned>(cp));
      out += code;
    } else {
      std::snprintf(code, sizeof code, cp > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(cp));
      out += code;
    }
    plain = i;
  }
  out.append(m.data() + plain, m.size() - plain);
}

// A log path must not lead the program into writing somewhere else: a
// symbolic link (planted in a shared folder, say) or a file of another user
// is refused. A missing file is fine: it is made on the first line.
bool pathAllowed(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) return false;
  return st.st_uid == ::geteuid();
}

// Opens the log file anew; the caller holds the lock alone. False when it cannot.
bool openLocked(Logger* logger) {
  if (logger->file >= 0) {
    ::close(logger->file);
    logger->file = -1;
  }
  // O_NOFOLLOW and the owner check again on the descriptor: the name may have
  // changed between the check at the path change and now.
  int fd = ::open(logger->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return false;
  }
  logger->file = fd;
  logger->fileDev = st.st_dev;
  logger->fileIno = st.st_ino;
  logger->reopen = false;
  return true;
}

// Whether the path still names the open file; looked at once a second at most.
void checkReplaced(Logger* logger) {
  int64_t second = unixSeconds();
  int64_t last = logger->checkedSecond.load(std::memory_order_relaxed);
  if (second == last || !logger->checkedSecond.compare_exchange_strong(last, second)) return;
  struct stat st {};
  if (::stat(logger->path.c_str(), &st) != 0 || st.st_dev != logger->fileDev || st.st_ino != logger->fileIno)
    logger->reopen = true;
}

// One write of the whole line. 0 or RC_CANNOT_READ (69).
int64_t appendLine(Logger* logger, const std::string& line) {
  std::shared_lock<std::shared_mutex> shared(logger->mutex);
  if (logger->file >= 0 && !logger->reopen.load()) checkReplaced(logger);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (logger->file < 0 || logger->reopen.load()) {
      shared.unlock();
      {
        std::unique_lock<std::shared_mutex> alone(logger->mutex);
        // Another writer may have opened it meanwhile.
        if ((logger->file < 0 || logger->reopen.load()) && !openLocked(logger)) {
          logger->reopen = true;
          return RC_CANNOT_READ;
        }
      }
      shared.lock();
      if (logger->file < 0) return RC_CANNOT_READ;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(logger->file, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (left == 0) return 0;
    // A failed write: the file may be gone with its file system; open anew
    // and try once more.
    logger->reopen = true;
  }
  return RC_CANNOT_READ;
}

}  // namespace

Logger::~Logger() {
  if (file >= 0) ::close(file);
}

std::string logEscape(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  appendEscaped(out, message);
  return out;
}

int64_t loggerInit(Logger* logger, int64_t threshold, const std::string& path, bool append) {
  if (!logger) return RC_FAILURE;
  if (logger->initialised) return RC_FAILURE;
  if (threshold < 0 || threshold > 5) return RC_INVALID;
  logger->threshold = threshold;
  if (!append) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) unlink(path.c_str());
  }
  static const char* names[6] = {"", "CRIT", "WARN", "INFO", "FLOW", "VERB"};
  for (int i = 0; i < 6; ++i) logger->levelNames[i] = names[i];
  {
    std::unique_lock<std::shared_mutex> lock(logger->mutex);
    logger->path = path;
    logger->reopen = true;
  }
  logger->initialised = true;
  return 0;
}

int64_t loggerWrite(Logger* logger, int64_t level, std::string_view message) {
  if (!logger || !logger->initialised) return RC_FAILURE;
  if (level > logger->threshold.load(std::memory_order_relaxed) || level < 1 || level > 5) return 0;

  // The local date text changes once a second; each thread keeps its last one
  // so that a busy logger does not convert the time for every line.
  thread_local int64_t dateSecond = -1;
  thread_local char dateText[80];
  int64_t secs = unixSeconds();
  if (secs != dateSecond) {
    time_t t = static_cast<time_t>(secs);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    std::snprintf(dateText, sizeof dateText, "%04d-%02d-%02d %02d:%02d:%02d-", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    dateSecond = secs;
  }
  char head[48];
  std::snprintf(head, sizeof head, "%04lld [%lld]", static_cast<long long>(timerMs() % 2048),
                static_cast<long long>(getpid()));
  std::string line;
  line.reserve(message.size() + 96);
  line += dateText;
  line += head;
  const std::string& name = threadBlock().threadName;
  if (!name.empty()) {
    line += ":[";
    line += name;
    line += "]";
  }
  line += ": ";
  line += logger->levelNames[level];
  line += ": ";
  appendEscaped(line, message);
  line += '\n';
  return appendLine(logger, line);
}

int64_t loggerSetLevel(Logger* logger, int64_t threshold) {
  if (!logger || !logger->initialised) return RC_FAILURE;
  if (threshold < 0 || threshold > 5) return RC_INVALID;
  loggerWrite(logger, LL_INFO,
              logPrefix(__func__, __FILE__, __LINE__) + "Changing log level to " + logger->levelNames[threshold]);
  logger->threshold = threshold;
  return 0;
}

int64_t loggerSetPath(Logger* logger, const std::string& path) {
  if (!logger || !logger->initialised) return RC_FAILURE;
  if (!pathAllowed(path)) return RC_INVALID;
  std::unique_lock<std::shared_mutex> lock(logger->mutex);
  if (logger->file >= 0) {
    ::close(logger->file);
    logger->file = -1;
  }
  logger->path = path;
  logger->reopen = true;
  return 0;
}

bool loggerWouldLog(Logger* logger, int64_t level) {
  return logger && logger->initialised && logger->threshold.load(std::memory_order_relaxed) >= level;
}

Logger* ensureLogger() {
  // Made once, thread-safely, and deliberately never freed: threads that end
  // after main returns may still log.
  static Logger* global = [] {
    auto* l = new Logger;
    (void)loggerInit(l, 0, "vantix.log", true);
    return l;
  }();
  return global;
}

int64_t logMsg(int64_t level, std::string_view message) { return loggerWrite(ensureLogger(), level, message); }
bool isLogLevel(int64_t level) { return loggerWouldLog(ensureLogger(), level); }
int64_t setLogLevel(int64_t threshold) { return loggerSetLevel(ensureLogger(), threshold); }
int64_t setLogPath(const std::string& path) { return loggerSetPath(ensureLogger(), path); }
int64_t logLevel() { return ensureLogger()->threshold.load(); }
std::string logPath() {
  Logger* l = ensureLogger();
  std::shared_lock<std::shared_mutex> lock(l->mutex);
  return l->path;
}

std::string logPrefix(const char* function, const char* file, int line) {
  std::string_view f(file);
  auto slash = f.find_last_of('/');
  if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
  std::string out(function);
  out += '(';
  out += f;
  out += ':';
  out += std::to_string(line);
  out += "): ";
  return out;
}
