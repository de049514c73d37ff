// Test harness: private HOME folders, fake programs, an injectable clock, bounded waits and log capture.
#include "support/testsupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/clock.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace vt {

// Gives tests surroundings of their own and puts the process back afterwards. Several classes
// change process-wide state (environment, clock, log, file size limit) when they start and undo it
// when they end, so overlapping ones of a kind must end in reverse order. Temporary folders lie
// below this root, and fake programs and the log capture leave files there that are read back on
// demand. The root is worked out once, so a later change of TMPDIR has no effect, and it is
// canonical, so prefix checks compare resolved paths.
std::string tempRoot() {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string r = std::string(base && *base ? base : "/tmp") + "/vantoro-tests";
    fs::create_directories(r);
    return fs::canonical(r).string();
  }();
  return root;
}

TempDir::TempDir(const std::string& tag) {
  std::string templ = tempRoot() + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer with a terminating NUL.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  // Only ever below the temporary root.
  if (path_.rfind(tempRoot() + "/", 0) == 0) fs::remove_all(path_, ec);
}

// Only the pointer to the name is kept, so the name must outlive the object, as a literal does.
// had_ tells an unset variable from an empty one.
EnvKeep::EnvKeep(const char* name) : name_(name) {
  const char* v = std::getenv(name);
  had_ = v != nullptr;
  if (had_) value_ = v;
}

EnvKeep::~EnvKeep() {
  if (had_)
    setenv(name_, value_.c_str(), 1);
  else
    unsetenv(name_);
}

std::vector<std::string> envNamingRemovedTempPaths(const std::vector<std::string>& env) {
  // The final slash keeps a sibling such as "vantoro-tests2" from matching the root.
  const std::string root = tempRoot() + "/";
  std::vector<std::string> found;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string value = entry.substr(eq + 1);
    // For "/a:/b" the parts start at 0 and 3; the next start, 6, lies past the size 5 and ends the
    // loop.
    for (size_t start = 0; start <= value.size();) {
      size_t colon = value.find(':', start);
      if (colon == std::string::npos) colon = value.size();
      const std::string part = value.substr(start, colon - start);
      std::error_code ec;
      // symlink_status does not follow a link, so a link whose target is gone still counts as
      // existing.
      if (part.rfind(root, 0) == 0 && !fs::exists(fs::symlink_status(part, ec))) {
        found.push_back(entry);
        // One removed part is enough; going on could list the same entry twice.
        break;
      }
      start = colon + 1;
    }
  }
  return found;
}

void TempHome::SetUp() {
  dir_ = std::make_unique<TempDir>("home");
  home_ = fs::canonical(dir_->path()).string();
  // A failed ASSERT leaves SetUp before HOME is changed, and gtest then skips the test body.
  ASSERT_EQ(home_.rfind(tempRoot() + "/", 0), 0u) << "refusing to run outside the temporary root";
  const char* old = std::getenv("HOME");
  hadHome_ = old != nullptr;
  if (old) oldHome_ = old;
  setenv("HOME", home_.c_str(), 1);
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  hadDataHome_ = dataHome != nullptr;
  if (dataHome) oldDataHome_ = dataHome;
  unsetenv("XDG_DATA_HOME");
  const char* now = std::getenv("HOME");
  ASSERT_TRUE(now && std::string(now) == home_) << "HOME could not be set";
}

void TempHome::TearDown() {
  if (hadHome_)
    setenv("HOME", oldHome_.c_str(), 1);
  else
    unsetenv("HOME");
  // Nothing to do when it was unset before, since SetUp already removed it.
  if (hadDataHome_) setenv("XDG_DATA_HOME", oldDataHome_.c_str(), 1);
  // The folder goes last, once HOME no longer names it.
  dir_.reset();
}

FakePrograms::FakePrograms() : dir_("bin") {
  const char* p = std::getenv("PATH");
  oldPath_ = p ? p : "";
  // Without an earlier PATH no colon is added: an empty part would mean the current folder.
  std::string path = dir_.path() + (oldPath_.empty() ? "" : ":" + oldPath_);
  setenv("PATH", path.c_str(), 1);
}

FakePrograms::~FakePrograms() { setenv("PATH", oldPath_.c_str(), 1); }

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
static std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The output is an argument to '%s', not the format, so percent signs and backslashes come out
// unchanged and no newline is added.
void FakePrograms::add(const std::string& name, const std::string& output, int exitCode) {
  std::string body = "printf '%s' " + shellQuote(output) + "\nexit " + std::to_string(exitCode) + "\n";
  addScript(name, body);
}

// The recording comes before the body, so a call is noted even when the body exits at once.
void FakePrograms::addScript(const std::string& name, const std::string& body) {
  std::string file = dir_.path() + "/" + name;
  std::string calls = file + ".calls";
  std::ofstream out(file);
  out << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << shellQuote(calls) << "; done\n"
      << "printf -- '--\\n' >> " << shellQuote(calls) << "\n"
      << body;
  // Closed before anyone can run it: the text is flushed, and Linux refuses to execute a file
  // still open for writing.
  out.close();
  chmod(file.c_str(), 0755);
}

// A call counts once its "--" line is there. Running a tool with "a b" and then with no arguments
// gives {{"a", "b"}, {}}; a tool never run has no file and gives an empty list.
std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> result;
  std::ifstream in(dir_.path() + "/" + name + ".calls");
  std::string line;
  std::vector<std::string> current;
  while (std::getline(in, line)) {
    if (line == "--") {
      result.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return result;
}

struct FakeClock::State {
  std::atomic<int64_t> micros;
};

FakeClock::FakeClock(int64_t startMicros) : state_(std::make_shared<State>()) {
  state_->micros = startMicros;
  // The hook holds a reference of its own, so the state outlives this object for as long as a copy
  // of the hook does. The value is atomic because other threads may read the time while the test
  // moves it.
  auto s = state_;
  setClockHook([s] { return s->micros.load(); });
}

// Clears the hook and does not bring back an earlier one, so two fake clocks must not overlap.
FakeClock::~FakeClock() { setClockHook({}); }
void FakeClock::advanceMs(int64_t ms) { state_->micros += ms * 1000; }
void FakeClock::setMicros(int64_t micros) { state_->micros = micros; }
int64_t FakeClock::micros() const { return state_->micros.load(); }

// The condition is tested before the deadline, so a timeout of 0 still tries once and a last test
// follows the final sleep. The steady clock keeps the limit real while a FakeClock stands still.
bool waitUntil(const std::function<bool()>& done, int64_t timeoutMs, int64_t pollMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

// The old path and level are read in the initialisers, before the body redirects the log.
LogCapture::LogCapture(int64_t level) : oldPath_(logPath()), oldLevel_(logLevel()) {
  (void)setLogPath(dir_ / "log.txt");
  (void)setLogLevel(level);
}

// The log is pointed away here before dir_, destroyed after this body, removes the folder.
LogCapture::~LogCapture() {
  (void)setLogLevel(oldLevel_);
  (void)setLogPath(oldPath_);
}

std::string LogCapture::text() const { return readFile(dir_ / "log.txt"); }
void LogCapture::clear() const { writeFile(dir_ / "log.txt", ""); }

// Straight into the string at the size the file has (and on past it, should
// it grow meanwhile): through a string stream, a 50 MiB file was copied three
// times over and cost the end-to-end waits that look at such files most of
// their processor time.
std::vector<std::string> toolkitComplaints(const std::string& output) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < output.size()) {
    // A last line without a newline counts as well.
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    for (const char* domain : kToolkitLogDomains) {
      const std::string d = domain;
      // A line such as "(app:12): Gtk-WARNING **: text" matches; the break keeps a line that names
      // two domains from being listed twice.
      if (line.find(d + "-WARNING **") != std::string::npos || line.find(d + "-CRITICAL **") != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
    start = end + 1;
  }
  return found;
}

void expectNoToolkitComplaints(const std::string& output, const std::string& who) {
  for (const std::string& line : toolkitComplaints(output)) ADD_FAILURE() << who << " complained: " << line;
}

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  // Only a regular file's size is used. Files under /proc report 0 and are read wholly through the
  // small buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  char more[16384];
  while (true) {
    // Fills the space reserved first, then appends whatever the file has gained until read()
    // returns 0.
    const bool into = got < out.size();
    const ssize_t n = into ? ::read(fd, out.data() + got, out.size() - got) : ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!into) out.append(more, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts the unread tail when the file shrank or a read failed: 4 bytes read of 10 expected leave
  // 4, not 6 zero bytes more.
  out.resize(got);
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Written through a pointer: the unoptimised sanitizer build calls
// operator[] once per byte, which made 50 MiB cost half a second.
std::string patternBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  char* p = out.data();
  char* const end = p + size;
  while (p != end) {
    // Unsigned arithmetic wraps modulo 2^32. The top byte is the one used because low bits of such
    // a generator repeat quickly: with an odd factor and an odd addend the lowest just alternates.
    x = x * 1664525u + 1013904223u;
    *p++ = static_cast<char>(x >> 24);
  }
  return out;
}

std::optional<std::string> aesCbcPkcs7(bool encrypt, const std::string& keyHex, const std::string& ivHex,
                                       const std::string& bytes) {
  // "0aff" becomes the bytes 0x0a and 0xff. An odd last digit is dropped, and stoi throws on text
  // that is not hex.
  auto unhex = [](const std::string& hex) {
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
  };
  const std::string key = unhex(keyHex), iv = unhex(ivHex);
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // Padding adds up to one block of 16, so 32 spare bytes suffice: 16 bytes of plaintext give n1 =
  // 16 and n2 = 16.
  std::string out(bytes.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<int>(bytes.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  rlimit saved{};
  // On failure savedMax_ stays 0, which tells the destructor that there is no limit to put back.
  if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return;
  savedCur_ = saved.rlim_cur;
  savedMax_ = saved.rlim_max;
  // The signal's default action ends the process; ignored, the write fails with EFBIG instead.
  savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit moves, and never above the hard one. The hard limit stays, because an
  // unprivileged process could not raise it again.
  limited.rlim_cur = std::min<rlim_t>(bytes, saved.rlim_max);
  ok_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  rlimit saved{};
  saved.rlim_cur = savedCur_;
  saved.rlim_max = savedMax_;
  // The limit is lifted before the handler returns, so no write in between can meet the limit with
  // the default action in force.
  if (savedMax_ != 0) (void)::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler_ ? savedHandler_ : SIG_DFL);
}

bool threadRuns(long tid) {
  std::error_code ec;
  return fs::exists("/proc/self/task/" + std::to_string(tid), ec);
}

bool onPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  // Empty parts, which a shell takes for the current folder, are not searched.
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // EXPECT lets the call go on, and the zeroed struct then yields mode 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the set-id and sticky bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

std::string providerKeyHex(const std::string& name) {
  // Line ends at the tail are cut next, since a hex reader that counts two characters per byte
  // would take them for digits.
  std::string text = readFile(sourceDir() + "/tests/provider/keys/" + name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace vt
