// Test harness for end-to-end runs: whole client processes (vantoro_e2e) with their own HOME, data folder and box root against one provider stand-in.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/standin.h"
#include "support/testsupport.h"

namespace vt {

// One client: a copy of vantoro_e2e (or of the shipped program, vantoro) under
// a short unique name (the process table keeps 15 characters of a command
// name) with the crypto library and the stand-in's CA as cacert.pem beside it,
// a private HOME below the test root, a fake xdg-open first on PATH (it
// records its arguments and keeps a copy of what it was asked to open), and a
// log at VERB. Everything the test learns comes from outside the process: its
// files, its database read-only, its log, its recorded events and the stand-in.
class E2eClient {
 public:
  using Json = nlohmann::ordered_json;

  // `account`: userName, password, email, realName (as the stand-in lists them).
  // `program`: the build's program to copy ("vantoro" runs without the action
  // channel and the event record, whatever the environment says).
  E2eClient(const std::string& tag, Standin& standin, const Json& account,
            const std::string& program = "vantoro_e2e");
  ~E2eClient();
  E2eClient(const E2eClient&) = delete;
  E2eClient& operator=(const E2eClient&) = delete;

  // The settings file the setup wizard would leave: the account, the
  // provider's configuration and the box root. Before the first start only.
  bool writeSettings();
  // Starts the process; false when it could not be started or did not come up
  // (its log shows the activity thread launched) within the deadline.
  bool start(int64_t timeoutMs = 60000);
  // Starts the process with its windows on `display` and returns at once
  // (false only when it could not be started): the test finds its windows
  // with xdotool and waits for what it needs itself.
  bool startOnDisplay(const std::string& display, const std::vector<std::string>& extraArgs = {});
  // Starts the process on `display` as a user runs it: its main window
  // handles every application event (the accept window opens for an
  // invitation), without the action channel and the event record. Returns
  // at once, as startOnDisplay.
  bool startWithMainWindow(const std::string& display);
  // Runs the program copy once more with these arguments and no others, with
  // the client's environment on `display`, as the desktop or a mail client
  // starts it for the user (`vantoro <file>` opens a saved attachment), and
  // waits for it to end: its exit code (-1: not started, not ended within the
  // deadline, or killed by a signal).
  int openWith(const std::string& display, const std::vector<std::string>& args, int64_t timeoutMs = 60000);
  // Waits for the process to end by itself; its exit code (-1: it did not
  // end within the deadline, or was killed by a signal).
  int waitExit(int64_t timeoutMs = 30000);
  // SIGTERM and the ordinary shutdown; the exit code (-1: killed after the deadline).
  int stop(int64_t timeoutMs = 30000);
  // SIGKILL, reaped.
  void kill9();
  bool running();
  pid_t pid() const { return pid_; }
  // Processes that run this client's program copy now: the one started here
  // and the ones it started itself (a restart), zombies left out. The
  // destructor kills them all.
  std::vector<pid_t> programPids() const;
  // An environment entry ("NAME=value") for the processes started from now on.
  void addEnv(const std::string& entry) { extraEnv_.push_back(entry); }
  // Takes the entries of the variable `name` back, for the processes started from now on.
  void dropEnv(const std::string& name) {
    std::erase_if(extraEnv_, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
  }
  // The processes started from now on give up root's right to write into
  // any folder (as an ordinary user has none), so that a read-only folder
  // refuses them too. Nothing changes for a test run by another user.
  void withoutWriteOverride() { noOverride_ = true; }

  // Runs one action (see tests/e2e/vantoro_e2e.cpp) and waits for its result:
  // {"rc", "text"}; rc -1 when no result came within the deadline.
  Json action(const Json& action, int64_t timeoutMs = 60000);
  // What the program's shown windows hold, read through the toolkit in the
  // program (tests/e2e/vantoro_e2e.cpp): "buttons" gives {"window", "label",
  // "x", "y"} of each button (its middle on the root window), "texts" gives
  // {"window", "text"} of each label and entry in tree order. A JSON array;
  // null when no answer came within the deadline.
  Json probe(const std::string& what, int64_t timeoutMs = 10000) const;
  // The texts of the shown window with that title ("texts" above).
  std::vector<std::string> shownTexts(const std::string& window, int64_t timeoutMs = 10000) const;
  // The application events recorded so far, in order.
  std::vector<Json> events() const;
  // The events of one number.
  std::vector<Json> events(int64_t number) const;

  // Read-only queries on the client's database (short statements, the
  // client keeps running). Columns joined by "|", rows in order.
  std::vector<std::string> rows(const std::string& sql) const;
  std::string one(const std::string& sql) const;

  // The calls of the fake xdg-open, each its argument list.
  std::vector<std::vector<std::string>> opened() const;
  // Where the fake xdg-open keeps copies of what it opened.
  std::string openedCopies() const { return home_ + "/opened"; }

  const std::string& home() const { return home_; }
  std::string dataFolder() const { return home_ + "/.vantix/vantoro/"; }
  std::string boxRoot() const { return home_ + "/vantoro/"; }
  std::string boxFile(const std::string& box, const std::string& rel) const { return boxRoot() + box + "/" + rel; }
  std::string drops() const { return dataFolder() + "drops/"; }
  std::string logPath() const { return home_ + "/client.log"; }
  std::string log() const { return readFile(logPath()); }
  std::string output() const { return readFile(home_ + "/client.out"); }
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }

 private:
  std::string actions() const { return home_ + "/actions"; }
  // Spawns the process (with DISPLAY when `display` is not empty; without
  // the action channel when `withActions` is false).
  bool spawn(const std::string& display, const std::vector<std::string>& extraArgs = {}, bool withActions = true);

  Standin& standin_;
  Json account_;
  std::string email_;
  std::string password_;
  std::unique_ptr<TempDir> dir_;
  std::string home_;
  std::string bin_;
  std::string exe_;
  pid_t pid_ = -1;
  int nextAction_ = 1;
  std::vector<std::string> extraEnv_;
  bool noOverride_ = false;
};

// The invitation container attached to the newest mail to `recipient` that
// the stand-in received ("" when there is none); `fileName`, when given, gets
// the attachment's name.
std::string invitationFromMails(Standin& standin, const std::string& recipient, std::string* fileName = nullptr);

// Waits for `done` with a deadline of floor + margin: the floor is the time
// the client's own timers take at the least, the margin what a loaded CI
// machine adds. Every end-to-end wait goes through it.
bool waitFor(const std::function<bool()>& done, int64_t floorMs, int64_t marginMs = 60000);

// The lines of a log that a user reading it at INFO would stumble over: every
// CRIT line, and every line at INFO or above that holds what looks like a
// memory address (a number in the range where this platform maps the heap,
// the stack and the libraries, decimal or hexadecimal).
std::vector<std::string> infoLogFaults(const std::string& log);

// Whether `path` is a regular file holding exactly `bytes`.
bool sameFile(const std::string& path, const std::string& bytes);
// Temporary names of placements (".tvnz~") left anywhere below a folder.
std::vector<std::string> placementLeftovers(const std::string& folder);
// The SHA-1 of every byte (a text hash would stop at the first NUL), lower-case hex.
std::string sha1Of(const std::string& bytes);

// The two-client set-up most scenarios start from: A (the demo account) owns
// the box "Box", B (the second account) was invited with read/write rights,
// got the mailed invitation and accepted it with local copies on.
// The clients' own timers set the floors of the end-to-end waits: a change on
// a disk waits 10-12 s for its folder claim; a pulled version is queued for
// download once it is 8 s old, at a pull pass that comes every 10 s.
inline constexpr int64_t kClaimFloorMs = 12000;
inline constexpr int64_t kDownloadFloorMs = 20000;

class E2ePair : public TempHome {
 protected:
  using Json = E2eClient::Json;
  void SetUp() override;
  void TearDown() override;

  Standin& standin() { return *standin_; }
  E2eClient& a() { return *a_; }
  E2eClient& b() { return *b_; }
  const std::string& box() const { return box_; }
  // The capture folder of the stand-in (every request byte it received).
  std::string captureDir() const { return capture_->path(); }
  // The stand-in's numeric id of the shared box, or of A's box of that name.
  int64_t boxServerId() { return boxServerId(box_); }
  int64_t boxServerId(const std::string& name);

  // A makes "Box", invites B with a role (4 read/write, 3 read), B accepts
  // (with or without local copies).
  void shareBox(bool localCopies = true, int role = 4) { shareBoxNamed(box_, localCopies, role); }
  // The same for a box of another name: a further box the pair shares.
  void shareBoxNamed(const std::string& name, bool localCopies = true, int role = 4);

  // Texts that must not reach the provider in the clear (file content, names);
  // every test ends with checkSecrets() over them.
  void keepSecret(const std::vector<std::string>& secrets) {
    secrets_.insert(secrets_.end(), secrets.begin(), secrets.end());
  }
  // Fails the test when a box key, access code or password of the pair stands
  // in the clients' logs or in B's diagnostics archive, or a box key,
  // password or kept secret in any byte the stand-in captured. TearDown runs
  // it while both clients still run.
  void checkSecrets();

  // A's credentials for the shared box, from A's database.
  struct OwnerCreds {
    int64_t serverId = 0;
    std::string email, accessCode, boxKey;
  };
  OwnerCreds ownerCreds();
  // Posts a file, or a new version of one (extra: fileNodeId, fileId, parent;
  // see tests/e2e/member.py for more), as member A through the stand-in's own
  // protocol client, not the client under test: the content reaches B by
  // pull and download only. The first call waits for the box's top folder,
  // which A's client posts with its first pass. The member program's reply.
  Json postAsOwner(const std::string& name, const std::string& bytes, const Json& extra = Json::object());
  // Posts a file (see postAsOwner) and waits until each client of `on` holds
  // it: the member's reply, or null (a failure added) when it did not arrive.
  Json postArrived(const std::string& name, const std::string& bytes, std::initializer_list<E2eClient*> on,
                   const Json& extra = Json::object());
  // A file event of member A about a file that postAsOwner posted, the
  // details in plain (encrypted by the member program where the type wants).
  void eventAsOwner(int64_t type, const Json& file, const std::string& d1 = "", const std::string& d2 = "");

 private:
  std::unique_ptr<TempDir> capture_;
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<E2eClient> a_;
  std::unique_ptr<E2eClient> b_;
  std::string box_ = "Box";
  std::vector<std::string> secrets_;
  std::unique_ptr<TempDir> contentDir_;
  int posted_ = 0;
  bool topFolderPosted_ = false;
};

}  // namespace vt
