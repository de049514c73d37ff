// Test harness: private HOME folders, fake programs on PATH, an injectable clock, bounded waits.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt {

// The root under which every temporary HOME is made. Recursive deletes in the
// code under test can only ever reach below it.
std::string tempRoot();

// A fresh folder below tempRoot(), removed again by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "dir");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Puts an environment variable back as it was when it ends, so that later
// tests of this process (and the programs they start) do not inherit a value
// that names the test's own folders, removed by then.
class EnvKeep {
 public:
  explicit EnvKeep(const char* name);
  ~EnvKeep();
  EnvKeep(const EnvKeep&) = delete;
  EnvKeep& operator=(const EnvKeep&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

// The environment entries (NAME=value) whose value, or one of its
// colon-separated parts, names a folder or file below tempRoot() that no
// longer exists: what a test left behind for the ones after it.
std::vector<std::string> envNamingRemovedTempPaths(const std::vector<std::string>& env);

// Fixture for every test that touches the data folder or the box root: HOME
// points to a private folder for the test's lifetime, and XDG_DATA_HOME is
// unset, so that the user's trash is the one below that HOME. It refuses to
// run when the folder would not lie below tempRoot().
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& home() const { return home_; }
  std::string homePath(const std::string& rel) const { return home_ + "/" + rel; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string home_;
  std::string oldHome_;
  bool hadHome_ = false;
  std::string oldDataHome_;
  bool hadDataHome_ = false;
};

// Programs written into a temporary folder that is put first on PATH. Each
// records its arguments (one per line, calls separated by a line "--") in
// <folder>/<name>.calls, prints `output` and exits with `exitCode`.
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  void add(const std::string& name, const std::string& output = "", int exitCode = 0);
  // A program with a shell body of one's own (it is run by /bin/sh).
  void addScript(const std::string& name, const std::string& body);
  // The recorded calls of a program, each a list of its arguments.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

// Replaces the program's wall clock for its lifetime. Time only moves when
// the test moves it.
class FakeClock {
 public:
  explicit FakeClock(int64_t startMicros = 1767225600000000LL);  // 2026-01-01 00:00:00 UTC
  ~FakeClock();
  void advanceMs(int64_t ms);
  void setMicros(int64_t micros);
  int64_t micros() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Polls `done` every `pollMs` until it returns true or `timeoutMs` passed.
bool waitUntil(const std::function<bool()>& done, int64_t timeoutMs = 5000, int64_t pollMs = 5);

// Points the global log at a fresh temporary file for its lifetime (at VERB
// unless the test asks for another threshold) and restores the old path and
// level afterwards.
class LogCapture {
 public:
  explicit LogCapture(int64_t level = 5 /* LL_VERB */);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;
  void clear() const;
  std::string path() const { return dir_ / "log.txt"; }

 private:
  TempDir dir_{"logcap"};
  std::string oldPath_;
  int64_t oldLevel_ = 0;
};

// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);

// The toolkit's complaints that a window test fails on: warnings and
// criticals of GTK, GDK and GObject. Each is a fault of the window code
// (a widget laid out below its own size, an object used after its end).
// The log domains, for a handler in the test's own process:
inline constexpr const char* kToolkitLogDomains[] = {"Gtk", "Gdk", "GLib-GObject"};
// The lines of a program's output (its standard error) holding such a
// complaint, in order; none for a quiet program.
std::vector<std::string> toolkitComplaints(const std::string& output);
// A failure of the running test for each complaint in the output of the
// program `who` (the lines quoted); nothing for a quiet one.
void expectNoToolkitComplaints(const std::string& output, const std::string& who);
// Deterministic test content of `size` bytes: the same in every run, different per seed.
std::string patternBytes(size_t size, unsigned seed = 1);
// AES-256-CBC with PKCS#7 padding under a key and IV given in hex, done by
// OpenSSL in the test itself, apart from the crypto library under test: the
// ciphertext of `bytes`, or (decrypting) their plaintext; nullopt when the
// ciphertext is not whole blocks or its pad does not check.
std::optional<std::string> aesCbcPkcs7(bool encrypt, const std::string& keyHex, const std::string& ivHex,
                                       const std::string& bytes);
// While it lives, no file of this process can grow past `bytes`
// (RLIMIT_FSIZE): a write across the limit moves fewer bytes, one beyond it
// fails (SIGXFSZ is ignored meanwhile). For short writes on purpose.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  uint64_t savedCur_ = 0, savedMax_ = 0;
  void (*savedHandler_)(int) = nullptr;
  bool ok_ = false;
};
// Writes a whole file, creating parent folders.
void writeFile(const std::string& path, const std::string& content);
// This build's source folder and build folder.
const std::string& sourceDir();
const std::string& binaryDir();
// Whether an executable of that name is in a folder of PATH.
bool onPath(const std::string& tool);
// The permission bits of a path, not following a last symbolic link; a test
// failure when it cannot be read.
unsigned modeOf(const std::string& path);
// Whether the thread with that system id (gettid) is still a thread of this
// process. A thread that was joined may stay listed for a moment as it goes:
// wait for the answer false with a deadline.
bool threadRuns(long tid);
// A test key of the provider stand-in (tests/provider/keys/<name>) as its hex text.
std::string providerKeyHex(const std::string& name);

}  // namespace vt
