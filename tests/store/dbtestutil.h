// Store tests: a private data folder with the database path in it, a captured log, helpers for named threads.
#pragma once
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/lang.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace vt {

// HOME below the temporary root with ~/.vantix/vantoro/ made, the log at VERB
// captured into a file of the test, the calling thread named "main", the application
// texts in English and a recorder for application events and error boxes. The
// thread's connection is closed at the end.
class DbHome : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dataDir_ = homePath(".vantix/vantoro");
    std::filesystem::create_directories(dataDir_);
    setDbPath("");
    log_ = std::make_unique<LogCapture>();
    setThreadName("main");
    ASSERT_EQ(loadAppLanguage("en"), 0);
    recorder_ = std::make_unique<AppEventRecorder>();
  }
  void TearDown() override {
    (void)closeDb(threadBlock().db);
    setDbBusyTimeoutMs(20000);
    log_.reset();
    setThreadName("");
    recorder_.reset();
    TempHome::TearDown();
  }

  AppEventRecorder& recorder() { return *recorder_; }
  const std::string& dataDir() const { return dataDir_; }
  std::string dbFile() const { return dataDir_ + "/vantoro.sqlite"; }
  std::string log() const { return log_->text(); }
  void clearLog() const { log_->clear(); }
  // The file the captured log is written to.
  std::string logFile() const { return log_->path(); }
  // Log lines that contain `needle`.
  std::vector<std::string> logLines(const std::string& needle) const {
    std::vector<std::string> out;
    std::string all = log();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  // Opens the thread's connection on the thread "main".
  void openMain() { ASSERT_EQ(openDb(threadBlock().db, ""), 0); }

  // Runs `fn` on a new thread of that name and waits for it.
  static void onThread(const std::string& name, const std::function<void()>& fn) {
    std::thread t([&] {
      setThreadName(name);
      fn();
    });
    t.join();
  }


 public:
  // A raw connection of its own to a database file (for fixtures and checks),
  // independent of the layer under test.
  struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const std::string& path, bool create = false) {
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    }
    ~Raw() { sqlite3_close_v2(db); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    void exec(const std::string& sql) const {
      char* err = nullptr;
      int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
      std::string msg = err ? err : "";
      sqlite3_free(err);
      ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
    }
    // Every row of a query, columns joined by "|" (null as "NULL").
    std::vector<std::string> rows(const std::string& sql) const {
      std::vector<std::string> out;
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return out;
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          if (c) row += "|";
          const unsigned char* t = sqlite3_column_text(st, c);
          row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(row);
      }
      sqlite3_finalize(st);
      return out;
    }
    std::string one(const std::string& sql) const {
      auto r = rows(sql);
      return r.empty() ? "<none>" : r[0];
    }
  };

 protected:
 private:
  std::string dataDir_;
  std::unique_ptr<AppEventRecorder> recorder_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace vt
