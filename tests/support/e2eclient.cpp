// Test harness: client processes for end-to-end runs, the shared-box pair, and the secrets check over logs and captured bytes.
#include "support/e2eclient.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "crypto/hash.h"
#include "support/netservers.h"

extern char** environ;

namespace fs = std::filesystem;

namespace vt {

namespace {

// Quotes a string as one shell word. An inner quote closes the quoted text, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. Spaces and dollar signs in a path thus reach the
// script unchanged.
std::string sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Puts a file beside the copy: a hard link where the file system allows one
// (the build tree and the test root often share it), else a copy.
void placeBeside(const std::string& from, const std::string& to) {
  // The error code keeps a refused link, for example across file systems, from throwing. The copy
  // has no such argument, so a failure there does throw and ends the set-up.
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The environment of a client: the test's own, with HOME, PATH, the action
// folder of the client and the routing of the compiled-in host names (lookup
// service, the maker's site) to the stand-in, and no display (the program
// then runs without windows) unless one is given; on a display, the window
// probe in the action folder, answered by `program` alone ("": by none).
std::vector<std::string> clientEnvironment(const std::string& home, const std::string& fakeBin,
                                           const std::string& actions, const std::string& connectTo,
                                           const std::string& display = "", const std::string& program = "") {
  std::vector<std::string> env;
  // The fake folder leads the search path, so its xdg-open is found before the system's own.
  std::string path = fakeBin;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // An entry without '=' becomes its own key, because substr() with npos takes the whole text.
    std::string key = entry.substr(0, entry.find('='));
    if (key == "PATH") {
      path += ":" + entry.substr(5);
      continue;
    }
    // XDG_DATA_HOME goes too: each client's trash lies below its own HOME.
    if (key == "HOME" || key == "XDG_DATA_HOME" || key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "VANTORO_E2E_ACTIONS" ||
        key == "VANTORO_CRASH_AT" || key == "VANTORO_E2E_CONNECT_TO" || key == "VANTORO_E2E_HELD_BOUNDS" ||
        key == "GTK_MODULES" || key == "VANTORO_PROBE_FOLDER" || key == "VANTORO_PROBE_PROGRAM")
      continue;
    env.push_back(entry);
  }
  env.push_back("PATH=" + path);
  env.push_back("HOME=" + home);
  env.push_back("VANTORO_E2E_ACTIONS=" + actions);
  // The test's own value was filtered out above, so with empty rules the variable stays unset in
  // the client.
  if (!connectTo.empty()) env.push_back("VANTORO_E2E_CONNECT_TO=" + connectTo);
  if (!display.empty()) {
    env.push_back("DISPLAY=" + display);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GSETTINGS_BACKEND=memory");
    // The window probe (tests/e2e/probe/windowprobe.h), answering in the
    // client's action folder, which the shipped program leaves alone.
    env.push_back("GTK_MODULES=" + vt::binaryDir() + "/bin/libvt_windowprobe.so");
    // Built from `home` and not from `actions`, which is empty when the client runs without the
    // action channel. probe() looks in this folder in either case.
    env.push_back("VANTORO_PROBE_FOLDER=" + home + "/actions");
    env.push_back("VANTORO_PROBE_PROGRAM=" + program);
  }
  return env;
}

// Starts the program from an argument vector with that environment, its
// output appended to `outPath` ("" discards it); -1 when it could not start.
pid_t spawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& outPath = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = outPath.empty() ? "/dev/null" : outPath;
  // Append mode lets several runs share one output file without overwriting each other. The order
  // of the two actions matters: descriptor 2 copies descriptor 1 as it is at that moment, so the
  // file must be opened first.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // posix_spawn takes pointers to writable characters. They point into these copies, which
  // therefore must not change or go out of scope before the call returns.
  std::vector<std::string> argCopy = args, envCopy = env;
  std::vector<char*> argv, envp;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument must be a path to the program. It
  // reports failure by its return value, which is why `rc` and not errno decides.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits (bounded) for a child to end; its exit code, -1 when it was killed
// by a signal or killed here after the deadline.
int reapWithin(pid_t pid, int64_t timeoutMs) {
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs and its pid once it has been reaped. After
  // the deadline the blocking waitpid below collects the killed child, so no zombie stays behind.
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs, 10)) {
    ::kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The two parts are simply added: kDownloadFloorMs with the default margin gives 20000 + 60000 =
// 80000 ms. A floor of 0 leaves the margin alone.
bool waitFor(const std::function<bool()>& done, int64_t floorMs, int64_t marginMs) {
  return waitUntil(done, floorMs + marginMs, 50);
}

E2eClient::E2eClient(const std::string& tag, Standin& standin, const Json& account, const std::string& program)
    : standin_(standin), account_(account) {
  email_ = account.value("email", "");
  password_ = account.value("password", "");
  dir_ = std::make_unique<TempDir>("e2e" + tag);
  home_ = dir_->path() + "/home";
  bin_ = dir_->path() + "/bin";
  fs::create_directories(home_);
  fs::create_directories(bin_);
  fs::create_directories(actions());
  fs::create_directories(openedCopies());
  static std::atomic<int> counter{0};
  // Tag "a" in process 1234567 gives "e2a34567n0" for the first client. The process id keeps
  // parallel test programs apart, the counter the clients within one. The fixed parts take at most
  // 9 characters, which leaves 6 of the 15 for the counter.
  std::string name = "e2" + tag.substr(0, 1) + std::to_string(getpid() % 100000) + "n" + std::to_string(counter++);
  exe_ = bin_ + "/" + name;
  const std::string built = vt::binaryDir() + "/bin/";
  placeBeside(built + program, exe_);
  placeBeside(built + "libkelvox.so", bin_ + "/libkelvox.so");
  writeFile(bin_ + "/cacert.pem", readFile(standin.caFile()));
  // The desktop's opener: keeps a copy of the file, so that the test can see
  // what the user would have been shown, then records the call.
  const std::string fakeBin = dir_->path() + "/fakebin";
  // The script writes one argument per line and closes each call with a line "--", the format that
  // opened() splits again. Both paths go through sh() because they are pasted into the script
  // text.
  writeFile(fakeBin + "/xdg-open",
            "#!/bin/sh\n"
            "[ -f \"$1\" ] && cp -- \"$1\" " + sh(openedCopies() + "/") + "\n"
            "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> " + sh(home_ + "/xdg-open.calls") +
            "\n"
            "exit 0\n");
  // The search along PATH accepts only files with the execute bit.
  chmod((fakeBin + "/xdg-open").c_str(), 0755);
}

// The child started here is killed and reaped first. Processes that it started itself are not
// children of the test, so they can only be signalled, not waited for. The output is read last,
// after the kills.
E2eClient::~E2eClient() {
  if (pid_ > 0) kill9();
  // A restart left behind by a failed test would otherwise wait on the display for good.
  for (pid_t p : programPids()) ::kill(p, SIGKILL);
  expectNoToolkitComplaints(output(), "the client " + exe_);
}

std::vector<pid_t> E2eClient::programPids() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  // The kernel names the program by its path without links.
  const std::string program = fs::weakly_canonical(exe_, ec).string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "meminfo"; only names made of digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read, or belong to another user. The link
    // then cannot be read and the entry is skipped. A separate code keeps that apart from the
    // state of the directory walk.
    std::error_code linkError;
    // A zombie has no program any more: it is gone for the test.
    if (fs::read_symlink(entry.path() / "exe", linkError).string() != program || linkError) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

bool E2eClient::writeSettings() {
  // Written by the client program itself under the client's HOME: the secrets
  // are sealed with the key that HOME's client derives.
  Standin::Json conf = standin_.configuration();
  Json values = {{"boxRoot", boxRoot()},
                 {"savePath", home_ + "/"},
                 {"locale", "en"},
                 {"providerUrl", standin_.providerUrl()},
                 {"vantixUser", account_.value("userName", "")},
                 {"vantixPass", password_},
                 {"email", email_},
                 {"name", account_.value("realName", "")}};
  for (const char* key : {"providerName", "providerData", "providerHomepage", "publishLimit", "confChkSum"})
    values[key] = conf.value(key, "");
  const std::string file = dir_->path() + "/settings.json";
  writeFile(file, values.dump());
  std::vector<std::string> env = clientEnvironment(home_, dir_->path() + "/fakebin", actions(), standin_.connectRules());
  const pid_t pid = spawnProgram({exe_, "--write-settings", file}, env);
  if (pid <= 0) return false;
  // The file must outlast the run that reads it, so it is removed only after the program has
  // ended. It holds the password in plain text.
  const int code = reapWithin(pid, 60000);
  unlink(file.c_str());
  return code == 0;
}

bool E2eClient::start(int64_t timeoutMs) {
  // Only text past this length counts, so the launch line of an earlier start of the same client
  // cannot end the wait at once.
  size_t logBefore = log().size();
  if (!spawn("")) return false;
  return waitUntil(
      [&] {
        std::string text = log();
        return text.size() > logBefore && text.find("Launched thread: tActivity", logBefore) != std::string::npos;
      },
      timeoutMs, 20);
}

bool E2eClient::startOnDisplay(const std::string& display, const std::vector<std::string>& extraArgs) {
  return spawn(display, extraArgs);
}

bool E2eClient::startWithMainWindow(const std::string& display) { return spawn(display, {}, false); }

// Leaves pid_ alone, so it can run beside the client that spawn() started. The output goes to the
// same client.out, which works because spawnProgram() opens it for appending.
int E2eClient::openWith(const std::string& display, const std::vector<std::string>& args, int64_t timeoutMs) {
  std::vector<std::string> argv = {exe_};
  argv.insert(argv.end(), args.begin(), args.end());
  // No window probe: this second start hands over to the running program,
  // which answers alone.
  std::vector<std::string> env = clientEnvironment(home_, dir_->path() + "/fakebin", "", standin_.connectRules(), display);
  env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
  const pid_t pid = spawnProgram(argv, env, home_ + "/client.out");
  return pid > 0 ? reapWithin(pid, timeoutMs) : -1;
}

int E2eClient::waitExit(int64_t timeoutMs) {
  if (pid_ <= 0) return -1;
  int code = -1;
  bool ended = waitUntil(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      timeoutMs, 20);
  // pid_ stays set after a missed deadline. That is how stop() tells a process still running from
  // one that was killed by a signal, since both give -1.
  if (!ended) return -1;
  pid_ = -1;
  return code;
}

bool E2eClient::spawn(const std::string& display, const std::vector<std::string>& extraArgs, bool withActions) {
  // A second start would overwrite pid_, and the first process could then be neither stopped nor
  // reaped.
  if (pid_ > 0) return false;
  std::vector<std::string> args = {exe_, "-l", logPath(), "-v"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // Through setpriv, which drops the capability and then runs the program
  // under the same process id.
  if (noOverride_ && geteuid() == 0) args.insert(args.begin(), {"/usr/bin/setpriv", "--bounding-set=-dac_override", "--"});
  // An empty action folder leaves the program's own main loop in place.
  std::vector<std::string> env = clientEnvironment(home_, dir_->path() + "/fakebin", withActions ? actions() : "",
                                                   standin_.connectRules(), display, exe_);
  env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
  const pid_t pid = spawnProgram(args, env, home_ + "/client.out");
  if (pid <= 0) return false;
  pid_ = pid;
  return true;
}

// Reaps the child when it has ended, and its exit code is lost with that. A later waitExit() or
// stop() then returns -1, so a test that needs the code must call waitExit() instead.
bool E2eClient::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int E2eClient::stop(int64_t timeoutMs) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // After a missed deadline this is -1, and the kill that follows does not change it.
  const int code = waitExit(timeoutMs);
  if (pid_ > 0) kill9();  // it did not end within the deadline
  return code;
}

// SIGKILL cannot be caught or ignored, so the waitpid without a time limit is expected to end.
// Does nothing when no child is left, which allows repeated calls.
void E2eClient::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  (void)waitpid(pid_, &status, 0);
  pid_ = -1;
}

E2eClient::Json E2eClient::action(const Json& act, int64_t timeoutMs) {
  // The number rises with each call, even after a timeout, so a late answer to an earlier action
  // is not taken for this one.
  const std::string n = std::to_string(nextAction_++);
  const std::string tmp = actions() + "/." + n + ".tmp";
  writeFile(tmp, act.dump());
  // A rename within one folder is atomic: the program sees the complete request under its final
  // name or none at all.
  fs::rename(tmp, actions() + "/" + n + ".json");
  Json result;
  const std::string done = actions() + "/" + n + ".done";
  if (!waitUntil([&] { return !readFile(done).empty(); }, timeoutMs, 20)) return Json{{"rc", -1}, {"text", "timeout"}};
  // Parsing without exceptions turns broken JSON into a discarded value, which becomes an ordinary
  // rc of -1 and not an abort of the test.
  result = Json::parse(readFile(done), nullptr, false);
  if (result.is_discarded()) return Json{{"rc", -1}, {"text", "unreadable result"}};
  return result;
}

E2eClient::Json E2eClient::probe(const std::string& what, int64_t timeoutMs) const {
  const std::string answer = actions() + "/" + what + ".json";
  // The old answer must go before the new request is placed, or the wait below would be satisfied
  // at once by what the windows showed earlier.
  fs::remove(answer);
  writeFile(actions() + "/" + what + ".want", "");
  Json shown;
  if (!waitUntil(
          [&] {
            // A missing or half-written answer parses to a discarded value, which is no array, so
            // the wait goes on until the whole text is there.
            shown = Json::parse(readFile(answer), nullptr, false);
            return shown.is_array();
          },
          timeoutMs, 20))
    return nullptr;
  return shown;
}

// An empty list can mean that no answer came in time, that no window has this title, or that the
// window holds no texts.
std::vector<std::string> E2eClient::shownTexts(const std::string& window, int64_t timeoutMs) const {
  std::vector<std::string> out;
  const Json shown = probe("texts", timeoutMs);
  if (shown.is_array())
    for (const Json& t : shown)
      if (t.value("window", "") == window) out.push_back(t.value("text", ""));
  return out;
}

// Reads the whole record anew on each call. A last line that the client is still writing does not
// parse and is left out; a later call returns it once it is complete.
std::vector<E2eClient::Json> E2eClient::events() const {
  std::vector<Json> out;
  std::istringstream in(readFile(actions() + "/events.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

std::vector<E2eClient::Json> E2eClient::events(int64_t number) const {
  std::vector<Json> out;
  for (const Json& e : events())
    if (e.value("number", -1) == number) out.push_back(e);
  return out;
}

// A database that cannot be opened and a statement that does not compile both give an empty list,
// the same as a query without matches. Tests that expect no rows should bear this in mind.
std::vector<std::string> E2eClient::rows(const std::string& sql) const {
  std::vector<std::string> out;
  const std::string uri = "file:" + dataFolder() + "vantoro.sqlite?mode=ro";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed too;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return out;
  }
  // The client may hold a write lock for a moment; wait rather than fail.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        // Columns are joined without escaping: a row of 7 and a null becomes "7|NULL". The text
        // pointer holds only until the next step, so it is copied right away.
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string E2eClient::one(const std::string& sql) const {
  auto r = rows(sql);
  // An empty result stands for no row as well as for an empty first row.
  return r.empty() ? "" : r.front();
}

std::vector<std::vector<std::string>> E2eClient::opened() const {
  // Starts with one open call, and each "--" opens the next. Two recorded calls thus leave three
  // lists, the last one empty, and pop_back() below removes it. A missing or empty record ends as
  // no calls.
  std::vector<std::vector<std::string>> calls(1);
  std::istringstream in(readFile(home_ + "/xdg-open.calls"));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--") {
      calls.emplace_back();
      continue;
    }
    calls.back().push_back(line);
  }
  calls.pop_back();
  return calls;
}

std::string invitationFromMails(Standin& standin, const std::string& recipient, std::string* fileName) {
  Standin::Json reply = standin.control("GET", "mails");
  if (!reply.is_object() || !reply.contains("mails")) return "";
  std::string found;
  for (const auto& m : reply["mails"]) {
    bool toRecipient = false;
    for (const auto& r : m.value("recipients", Standin::Json::array()))
      if (r.is_string() && r.get<std::string>() == recipient) toRecipient = true;
    if (!toRecipient) continue;
    std::string mime = m.value("mime", "");
    size_t at = mime.find("Content-Type: application/vnd.vantoro");
    if (at == std::string::npos) continue;
    size_t body = mime.find("\r\n\r\n", at);
    // The choice avoids computing an offset from npos when the blank line after the headers is
    // missing; such a mail is dropped on the next line.
    size_t end = mime.find("\r\n--", body == std::string::npos ? at : body + 4);
    if (body == std::string::npos || end == std::string::npos) continue;
    // Mail wraps base64 text into lines, so the line ends are taken out before decoding.
    std::string b64;
    for (char c : mime.substr(body + 4, end - body - 4))
      if (c != '\r' && c != '\n') b64 += c;
    found = Base64DecodeString(b64, TF_UTF8);
    if (fileName) {
      // The part's headers name the attachment: filename="…".
      const size_t named = mime.find("filename=\"", at);
      // The 10 is the length of filename=" including the quote. A match beyond the end of the
      // headers lies outside this part's headers and is ignored.
      const size_t close = named == std::string::npos || named > body ? std::string::npos : mime.find('"', named + 10);
      *fileName = close == std::string::npos ? "" : mime.substr(named + 10, close - named - 10);
    }
  }
  return found;
}

// ---- the pair -------------------------------------------------------------------------------

void E2ePair::SetUp() {
  TempHome::SetUp();
  capture_ = std::make_unique<TempDir>("capture");
  standin_ = std::make_unique<Standin>(std::vector<std::string>{"--capture", capture_->path()});
  ASSERT_TRUE(standin_->ok()) << standin_->output();
  const auto& accounts = standin_->info()["accounts"];
  // Stops the set-up here, before accounts[1] is read from a list that is too short.
  ASSERT_GE(accounts.size(), 2u);
  a_ = std::make_unique<E2eClient>("a", *standin_, accounts[0]);
  b_ = std::make_unique<E2eClient>("b", *standin_, accounts[1]);
  ASSERT_TRUE(a_->writeSettings());
  ASSERT_TRUE(b_->writeSettings());
  ASSERT_TRUE(a_->start()) << a_->output() << a_->log();
  ASSERT_TRUE(b_->start()) << b_->output() << b_->log();
}

void E2ePair::TearDown() {
  // The check asks B for its diagnostics, so it needs a running client. It is skipped when a test
  // has already stopped one of the two or the set-up failed early.
  if (a_ && b_ && a_->pid() > 0 && b_->pid() > 0) checkSecrets();
  for (E2eClient* c : {a_.get(), b_.get()}) {
    if (c && c->pid() > 0) {
      EXPECT_EQ(c->stop(), 0) << c->output();
    }
  }
  // Asked after both clients have ended, so that requests made during their shutdown are judged as
  // well.
  if (standin_ && standin_->ok()) {
    auto v = standin_->violations();
    EXPECT_TRUE(v.empty()) << (v.empty() ? "" : v.front().dump());
  }
  a_.reset();
  b_.reset();
  standin_.reset();
  capture_.reset();
  TempHome::TearDown();
}

namespace {

// User-space addresses of x86-64 Linux programs (heap, mappings, stack, and
// the sanitizers' shadow and heap) lie in [0x500000000000, 0x800000000000):
// above any millisecond time and below any microsecond time of this century.
bool looksLikeAddress(const std::string& run) {
  const bool prefixed = run.size() > 2 && run[0] == '0' && (run[1] == 'x' || run[1] == 'X');
  const std::string digits = prefixed ? run.substr(2) : run;
  // Sixteen digits fit into 64 bits in either base, so the conversion below cannot overflow.
  if (digits.empty() || digits.size() > 16) return false;
  const bool decimal = !prefixed && digits.find_first_not_of("0123456789") == std::string::npos;
  if (!decimal && digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  // Hexadecimal without a prefix only at the width %p and hex dumps use.
  if (!decimal && !prefixed && digits.size() != 12) return false;
  const unsigned long long value = std::stoull(digits, nullptr, decimal ? 10 : 16);
  // The bounds are 87960930222080 and 140737488355328 in decimal. A time of 1700000000000 ms lies
  // below them and the same moment in microseconds, 1700000000000000, above, while 0x7ffc00001000
  // falls between and is reported.
  return value >= 0x500000000000ULL && value < 0x800000000000ULL;
}

}  // namespace

std::vector<std::string> infoLogFaults(const std::string& log) {
  std::vector<std::string> faults;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const bool crit = line.find(": CRIT: ") != std::string::npos;
    if (!crit && line.find(": WARN: ") == std::string::npos && line.find(": INFO: ") == std::string::npos) continue;
    bool address = false;
    // Cuts the line into runs of letters and digits and tests each one. An "0x" prefix stays with
    // its number because x is a letter. The loop ends at the first address found.
    for (size_t i = 0; i < line.size() && !address;) {
      size_t end = i;
      while (end < line.size() && std::isalnum(static_cast<unsigned char>(line[end]))) ++end;
      if (end > i) address = looksLikeAddress(line.substr(i, end - i));
      i = end + 1;
    }
    if (crit || address) faults.push_back(line);
  }
  return faults;
}

bool sameFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // Type and size are compared first, so the content is read only when the lengths agree. That
  // keeps repeated polling of a growing file cheap.
  return std::filesystem::is_regular_file(path, ec) &&
         static_cast<size_t>(std::filesystem::file_size(path, ec)) == bytes.size() && readFile(path) == bytes;
}

std::vector<std::string> placementLeftovers(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error codes make a folder that is missing or changes during the walk end the loop without
  // an exception; what was found so far is returned.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The length test must come first: for a shorter name, size() - 6 would wrap around and
    // compare() would throw.
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".tvnz~") == 0) out.push_back(it->path().string());
  }
  return out;
}

std::string sha1Of(const std::string& bytes) {
  std::string sha = HashOfMemory(bytes.data(), static_cast<int64_t>(bytes.size()), "sha-1");
  std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
  return sha;
}

E2ePair::OwnerCreds E2ePair::ownerCreds() {
  OwnerCreds c;
  std::string row = a().one("select serverId, email, accessCode, boxKey from boxes where name = '" + box() + "'");
  std::vector<std::string> f;
  size_t start = 0;
  // Cuts at each bar; the text after the last one is added below. "12|mail|code|key" gives three
  // pieces here and the fourth there. When the box is missing, the empty row gives a single piece
  // and the check fails.
  for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1)
    f.push_back(row.substr(start, bar - start));
  f.push_back(row.substr(start));
  EXPECT_EQ(f.size(), 4u) << row;
  if (f.size() != 4) return c;
  c.serverId = std::stoll(f[0]);
  c.email = f[1];
  c.accessCode = f[2];
  c.boxKey = f[3];
  return c;
}

// Waits for the clients one after the other, each with its own full deadline. Comparing the whole
// content means that an older version under the same name does not count as arrived.
E2ePair::Json E2ePair::postArrived(const std::string& name, const std::string& bytes,
                                   std::initializer_list<E2eClient*> on, const Json& extra) {
  Json reply = postAsOwner(name, bytes, extra);
  if (!reply.contains("objectName")) return Json();
  for (E2eClient* c : on)
    if (!waitFor([&] { return sameFile(c->boxFile(box(), name), bytes); }, kDownloadFloorMs)) {
      ADD_FAILURE() << name << " did not arrive at " << c->home() << "\n" << c->log();
      return Json();
    }
  return reply;
}

// Sends the event through the same job as a file, with empty name and content. `file` must hold
// fileNodeId and fileId, since a constant Json must not be indexed with a missing key.
void E2ePair::eventAsOwner(int64_t type, const Json& file, const std::string& d1, const std::string& d2) {
  Json reply = postAsOwner("", "", Json{{"event", Json{{"type", type}, {"fileNodeId", file["fileNodeId"]},
                                                       {"fileId", file["fileId"]}, {"detail1", d1},
                                                       {"detail2", d2}}}});
  EXPECT_EQ(reply.value("status", ""), "OK") << reply.dump();
}

E2ePair::Json E2ePair::postAsOwner(const std::string& name, const std::string& bytes, const Json& extra) {
  if (!topFolderPosted_) {
    // Set before the wait, so that a top folder that does not come costs one deadline and not one
    // for each later post.
    topFolderPosted_ = true;
    EXPECT_TRUE(waitFor([&] { return !b().one("select id from files where name = ''").empty(); }, 12000)) << a().log();
  }
  const OwnerCreds c = ownerCreds();
  if (!contentDir_) contentDir_ = std::make_unique<TempDir>("content");
  const std::string contentFile = contentDir_->path() + "/" + std::to_string(posted_++);
  writeFile(contentFile, bytes);
  Json job = {{"ready", standin().info()}, {"boxId", c.serverId}, {"email", c.email},
              {"accessCode", c.accessCode}, {"boxKey", c.boxKey},    {"name", name},
              {"content", contentFile}};
  // Copied in last, so an entry of `extra` replaces a job field of the same name.
  for (auto it = extra.begin(); it != extra.end(); ++it) job[it.key()] = it.value();
  const std::string jobFile = contentFile + ".job";
  writeFile(jobFile, job.dump());
  std::string out;
  // The shell is there only for the redirection: $0 is the member program and $1 the job file.
  // Passed as arguments, the two paths need no quoting in the script, and exec leaves no shell
  // process in between.
  int rc = runProgram({"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" < \"$1\"",
                       vt::sourceDir() + "/tests/e2e/member.py", jobFile},
                      &out, 120000);
  std::error_code ec;
  std::filesystem::remove(contentFile, ec);
  EXPECT_EQ(rc, 0) << out;
  Json reply = Json::parse(out, nullptr, false);
  return reply.is_discarded() ? Json() : reply;
}

int64_t E2ePair::boxServerId(const std::string& name) {
  std::string id = a_->one("select serverId from boxes where name = '" + name + "'");
  // Gives 0 when A has no box of that name.
  return id.empty() ? 0 : std::stoll(id);
}

// The ASSERT macros return from this function only, so a test that must not go on after a failed
// sharing has to check for a fatal failure itself.
void E2ePair::shareBoxNamed(const std::string& name, bool localCopies, int role) {
  // A box shared before left its mail and its announcement: this one's are the next.
  const std::string before = invitationFromMails(*standin_, b_->email());
  const size_t announced = b_->events(10).size();
  auto made = a_->action({{"action", "newBox"}, {"name", name}, {"description", "shared"}});
  ASSERT_EQ(made.value("rc", -1), 0) << made.dump() << a_->log();
  ASSERT_TRUE(fs::is_directory(a_->boxRoot() + name));
  auto invited = a_->action({{"action", "invite"}, {"box", name}, {"email", b_->email()}, {"name", "Friend"},
                             {"role", role}, {"subject", "Join"}, {"body", "<p>Hello [NAME]</p>"}});
  ASSERT_EQ(invited.value("rc", -1), 0) << invited.dump();
  std::string container;
  // The condition stores the container as it polls, so the accepted value is at hand afterwards.
  // The comparison with `before` passes over the invitation to a box shared earlier.
  ASSERT_TRUE(waitFor(
      [&] { return !(container = invitationFromMails(*standin_, b_->email())).empty() && container != before; }, 0));
  // The mailed attachment saved into B's drops folder: B announces the
  // invitation (event 10) and the user accepts it.
  writeFile(b_->drops() + "vantoro_invitation.vnxo", container);
  ASSERT_TRUE(waitFor([&] { return b_->events(10).size() > announced; }, 0)) << b_->log();
  auto accepted = b_->action({{"action", "accept"}, {"name", name}, {"localCopies", localCopies ? 1 : 0}});
  ASSERT_EQ(accepted.value("rc", -1), 0) << accepted.dump() << b_->log();
  ASSERT_FALSE(b_->one("select id from boxes where name = '" + name + "'").empty());
}

void E2ePair::checkSecrets() {
  const std::vector<std::string>& secrets = secrets_;
  std::vector<std::string> boxKeys;
  std::vector<std::string> codes;
  for (E2eClient* c : {a_.get(), b_.get()})
    for (const std::string& row : c->rows("select boxKey, accessCode from boxes")) {
      size_t bar = row.find('|');
      // Values shorter than 8 characters are left out: an empty one would be found in any text,
      // and very short ones by chance. With the bar at 40, a row of 49 characters holds a code of
      // exactly 8, the shortest the next line keeps.
      if (bar >= 8) boxKeys.push_back(row.substr(0, bar));
      if (row.size() - bar > 8) codes.push_back(row.substr(bar + 1));
    }
  std::vector<std::string> passwords;
  for (E2eClient* c : {a_.get(), b_.get()}) {
    passwords.push_back(c->password());
    std::string sha = HashOfString(c->password(), "sha-1");
    // The password is searched for in three forms: plain, as its hash is returned, and as that
    // hash in lower case, because the search distinguishes case.
    passwords.push_back(sha);
    std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char ch) { return std::tolower(ch); });
    passwords.push_back(sha);
  }
  std::vector<std::string> inLogs = boxKeys;
  inLogs.insert(inLogs.end(), codes.begin(), codes.end());
  inLogs.insert(inLogs.end(), passwords.begin(), passwords.end());
  for (E2eClient* c : {a_.get(), b_.get()}) {
    std::string text = c->log() + c->output();
    for (const auto& s : inLogs) EXPECT_EQ(text.find(s), std::string::npos) << "a secret in the log of " << c->home();
  }
  // B's diagnostics archive as the user would send it, unpacked.
  E2eClient::Json made = b_->action({{"action", "diagnostics"}});
  EXPECT_EQ(made.value("rc", -1), 0) << made.dump();
  const std::string archive = b_->dataFolder() + "tmp/vantoro-diagnostics.zip";
  // A compressed archive has to be unpacked before it can be searched. Decoding as latin-1 maps
  // each byte to a character, so binary entries cannot fail, and the entry names are searched
  // along with the contents.
  std::string unpacked;
  EXPECT_EQ(runProgram({"/usr/bin/python3", "-c",
                        "import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "sys.stdout.write(''.join(n + '\\n' + z.read(n).decode('latin-1') for n in z.namelist()))\n",
                        archive},
                       &unpacked, 60000),
            0);
  // Searching an empty text finds nothing, so without this check a failed unpacking would look
  // like a pass in the loop below.
  EXPECT_FALSE(unpacked.empty()) << "no diagnostics archive";
  for (const auto& s : inLogs) EXPECT_EQ(unpacked.find(s), std::string::npos) << "a secret in the diagnostics archive";
  // What went over the wire, as the stand-in received it. The access code
  // authenticates every box request, so it travels by design; the decrypted
  // transactions are the provider's business (the clearing service is given
  // the box key on purpose) and are left out.
  std::vector<std::string> wire = boxKeys;
  wire.insert(wire.end(), passwords.begin(), passwords.end());
  wire.insert(wire.end(), secrets.begin(), secrets.end());
  std::error_code ec;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(captureDir(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == "decrypted.jsonl") continue;
    ++files;
    std::string bytes = readFile(it->path().string());
    for (const auto& s : wire)
      EXPECT_EQ(bytes.find(s), std::string::npos) << "a secret or plain content in " << it->path();
  }
  // A walk that ended at once, through an error or an empty folder, would otherwise pass without
  // having searched a single byte.
  EXPECT_GT(files, 0u) << "the stand-in captured nothing";
}

}  // namespace vt
