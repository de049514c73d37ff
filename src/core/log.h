// The process-wide log file: one line per message, written by every thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

enum LogLevel : int64_t { LL_OFF = 0, LL_CRIT = 1, LL_WARN = 2, LL_INFO = 3, LL_FLOW = 4, LL_VERB = 5 };

// The file stays open between lines. Each line is one write(2) of the whole
// line on an O_APPEND descriptor, so lines of several threads never mix and
// writers do not queue behind one another (they share the lock; only a reopen
// takes it alone). The file is opened again when the path changes, after a
// failed write, and when the path no longer names the open file (removed or
// replaced: looked at by inode at most once a second of the program's clock).
struct Logger {
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  std::atomic<bool> initialised{false};
  std::shared_mutex mutex;               // shared: writing a line; alone: opening, closing, path change
  std::atomic<int64_t> threshold{0};     // highest level written; 0 writes nothing
  int file = -1;                         // the open log file, -1 until the first line
  uint64_t fileDev = 0, fileIno = 0;     // what `file` is, for the removed-or-replaced check
  std::atomic<int64_t> checkedSecond{-1};  // the second (unixSeconds) of the last inode check
  std::atomic<bool> reopen{true};        // open anew before the next line
  std::string path;
  std::string levelNames[6];
};

[[nodiscard]] int64_t loggerInit(Logger* logger, int64_t threshold, const std::string& path, bool append);
// 0, or 69 when the line could not be written (the file cannot be opened).
int64_t loggerWrite(Logger* logger, int64_t level, std::string_view message);
int64_t loggerSetLevel(Logger* logger, int64_t threshold);
// 0; 77 when the path is refused (a symbolic link, or a file another user
// owns: the log is written with this user's rights and must not be turned
// against another's file); the old path then stays in use.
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

// `message` with CR, LF and the other ASCII controls written as \r, \n and
// \xHH, bytes that are not UTF-8 as \xHH, and every other control or format
// character (unseenKind, core/showntext.h) as \uHHHH (\UHHHHHHHH beyond the
// first plane): one message is one line of the log, and a text from outside
// can neither forge a line of its own nor turn a line round.
std::string logEscape(std::string_view message);

// "procedure(file.cpp:123): " — the prefix that every message starts with.
std::string logPrefix(const char* function, const char* file, int line);

// Logs `message` (a std::string expression) with the caller's prefix; the message
// is only built when the level would be written.
#define VLOG(level, message)                                                     \
  do {                                                                           \
    if (isLogLevel(level)) logMsg((level), logPrefix(__func__, __FILE__, __LINE__) + (message)); \
  } while (0)
