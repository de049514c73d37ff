#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "core/clock.h"
#include "core/threadblock.h"

int64_t loggerInit(Logger* logger, int64_t threshold, const std::string& path, bool append) {
  if (!logger) return 99;
  if (logger->initialised) return 99;
  if (threshold < 0 || threshold > 5) return 77;
  logger->threshold = threshold;
  if (!append) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) unlink(path.c_str());
  }
  static const char* names[6] = {"", "CRIT", "WARN", "INFO", "FLOW", "VERB"};
  for (int i = 0; i < 6; ++i) logger->levelNames[i] = names[i];
  {
    std::lock_guard<std::recursive_mutex> lock(logger->mutex);
    logger->path = path;
  }
  logger->initialised = true;
  return 0;
}

int64_t loggerWrite(Logger* logger, int64_t level, std::string_view message) {
  if (!logger || !logger->initialised) return 99;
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
  line += message;
  line += '\n';

  std::lock_guard<std::recursive_mutex> lock(logger->mutex);
  int fd = ::open(logger->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 69;
  logger->file = fd;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  logger->file = -1;
  return 0;
}

int64_t loggerSetLevel(Logger* logger, int64_t threshold) {
  if (!logger || !logger->initialised) return 99;
  if (threshold < 0 || threshold > 5) return 77;
  loggerWrite(logger, LL_INFO,
              logPrefix(__func__, __FILE__, __LINE__) + "Changing log level to " + logger->levelNames[threshold]);
  logger->threshold = threshold;
  return 0;
}

int64_t loggerSetPath(Logger* logger, const std::string& path) {
  if (!logger || !logger->initialised) return 99;
  std::lock_guard<std::recursive_mutex> lock(logger->mutex);
  logger->path = path;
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
  std::lock_guard<std::recursive_mutex> lock(l->mutex);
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
