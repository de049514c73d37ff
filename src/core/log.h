// The process-wide log file: one line per message, written by every thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

enum LogLevel : int64_t { LL_OFF = 0, LL_CRIT = 1, LL_WARN = 2, LL_INFO = 3, LL_FLOW = 4, LL_VERB = 5 };

struct Logger {
  std::atomic<bool> initialised{false};
  std::recursive_mutex mutex;            // held while a line is appended and while the path changes
  std::atomic<int64_t> threshold{0};     // highest level written; 0 writes nothing
  int64_t file = -1;                     // open only while one line is appended
  std::string path;
  std::string levelNames[6];
};

[[nodiscard]] int64_t loggerInit(Logger* logger, int64_t threshold, const std::string& path, bool append);
int64_t loggerWrite(Logger* logger, int64_t level, std::string_view message);
int64_t loggerSetLevel(Logger* logger, int64_t threshold);
int64_t loggerSetPath(Logger* logger, const std::string& path);
bool loggerWouldLog(Logger* logger, int64_t level);

// The global logger, created silent (threshold 0) on first use.
Logger* ensureLogger();
int64_t logMsg(int64_t level, std::string_view message);
bool isLogLevel(int64_t level);
int64_t setLogLevel(int64_t threshold);
int64_t setLogPath(const std::string& path);
// The global logger's current threshold and path.
int64_t logLevel();
std::string logPath();

// "procedure(file.cpp:123): " — the prefix that every message starts with.
std::string logPrefix(const char* function, const char* file, int line);

// Logs `message` (a std::string expression) with the caller's prefix; the message
// is only built when the level would be written.
#define VLOG(level, message)                                                     \
  do {                                                                           \
    if (isLogLevel(level)) logMsg((level), logPrefix(__func__, __FILE__, __LINE__) + (message)); \
  } while (0)
