// Each thread's own block of variables (thread-local), freed when the thread ends.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct SdkSession;

// The values; ThreadBlock adds the clean-up at the thread's end.
struct ThreadBlockValues {
  std::string threadName;          // written into every log line
  int64_t sdkLastError = 0;        // the SDK's last error code
  std::string sdkLastErrorText;    // the SDK's last error text
  std::string sdkResult;           // the SDK's result buffer for string results
  sqlite3* db = nullptr;           // the thread's own database connection
  int64_t sqlStart = 0;            // start (ms) of the SQL statement being timed
  SdkSession* sdkSession = nullptr;  // the thread's cached SDK session
  int64_t famNextScan = 0;         // next full scan of the file-alteration thread
  std::vector<std::string> pushList;  // box identifiers collected by one push pass
  // A folder thread's own: the folder row it works on, the row's state as last
  // read and when to read it again (local seconds), whether the folder digest
  // may be stored at the end, and whether a removal asked for another pass.
  int64_t folderId = 0;
  int64_t folderState = 0;
  int64_t folderStateDue = 0;
  uint8_t digestStorable = 0;
  uint8_t runAgain = 0;
};

struct ThreadBlock : ThreadBlockValues {
  ThreadBlock() = default;
  ThreadBlock(const ThreadBlock&) = delete;
  ThreadBlock& operator=(const ThreadBlock&) = delete;
  ~ThreadBlock();
};

// The calling thread's block, made on first use.
ThreadBlock& threadBlock();

// Makes the calling thread's block as a new thread finds it, but for its
// name: the clean-up steps run (the connection is closed, the session freed)
// and every value goes back to its start. For a thread that is kept to run
// one job after another, so that nothing of one job reaches the next.
void resetThreadBlock();

// Names the calling thread: the name stands in every log line, and other
// threads than the first also carry it for the system (first 15 bytes).
void setThreadName(const std::string& name);

// The calling thread's name as the system knows it (first 15 bytes); "" when
// it cannot be read.
std::string systemThreadName();

// Names the calling thread while it lives and gives the thread back the
// names it had (in the log and for the system): for work that runs on a
// thread that is kept to run other work too.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(const std::string& name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  std::string logName_;
  std::string systemName_;  // "" when it could not be read
};

// Clean-up steps run when a thread's block is freed (the database module closes
// the connection, the SDK frees the session). Registered once at start-up.
using ThreadBlockCleanup = void (*)(ThreadBlock&);
void addThreadBlockCleanup(ThreadBlockCleanup fn);
