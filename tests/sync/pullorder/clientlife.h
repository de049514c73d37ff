// Record-order tests: one life of the client, a forked child process that pulls the box and places what its versions bring, its pull requests answered by the test's provider over a pipe, killed or ended as a restart ends a program.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/json.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "crypto/settings.h"
#include "protocol/proto.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/dbwalk.h"
#include "sync/local/syncactions.h"
#include "sync/pull/dlprocessor.h"
#include "sync/pull/dlrequests.h"
#include "sync/pull/pullpass.h"
#include "support/nooverride.h"
#include "support/testsupport.h"

namespace order {

// The box as this computer has it installed.
inline const char* const kBoxName = "Docs";
inline const char* const kBoxUid = "uidorder";
inline const char* const kBoxKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// Replies per pass at most (the provider holding back more asks again at once).
inline constexpr int kRepliesPerPass = 60;
// Rounds of queueing and placing per pass at most.
inline constexpr int kDownloadRounds = 4;
// How long one message of a life may take before the life counts as hung.
inline constexpr int kMessageTimeoutMs = 180000;

// ------------------------------------------------------------------ framing
// Moves all n bytes through fd, reading them into p or writing them from it;
// a read waits at most timeoutMs for each part. false when the other end
// went, or a read waited too long.
inline bool moveAll(int fd, char* p, size_t n, bool reading, int timeoutMs) {
  while (n > 0) {
    if (reading) {
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t done = reading ? ::read(fd, p, n) : ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}
inline bool sendMessage(int fd, const Json& message) {
  const std::string text = message.dump();
  const uint64_t n = text.size();
  std::string frame(reinterpret_cast<const char*>(&n), sizeof n);
  frame += text;
  return moveAll(fd, frame.data(), frame.size(), false, 0);
}
inline bool receiveMessage(int fd, Json& message, int timeoutMs = kMessageTimeoutMs) {
  uint64_t n = 0;
  if (!moveAll(fd, reinterpret_cast<char*>(&n), sizeof n, true, timeoutMs) || n > (uint64_t{1} << 32)) return false;
  std::string text(n, '\0');
  if (!moveAll(fd, text.data(), n, true, timeoutMs)) return false;
  JsonDoc doc = jsonParse(text);
  if (!doc) return false;
  message = std::move(*doc);
  return true;
}

// ------------------------------------------------------------------ the child
namespace child {

// The application events that tell the user something (alerts raised, notices), as texts.
inline std::vector<std::string> takeTold() {
  std::vector<std::string> told;
  while (std::unique_ptr<aevEvent> ev = queueTryPopAs<aevEvent>(appState.appEventQueue.get())) {
    if (ev->type == AEV_ALERT && ev->stuff == 3) told.push_back("alert: " + ev->file);
    if (ev->type == AEV_NOTIFICATION) told.push_back("notice: " + ev->file);
    (void)aevFree(std::move(ev));
  }
  return told;
}

inline int64_t boxId() {
  int64_t id = 0;
  if (sqlQuery("select id from boxes where uid = ?", {kBoxUid}, 1, 1) == 0) id = sqlInt64(0);
  (void)sqlFinish();
  return id;
}

// The box row as an accepted invitation leaves it (new files wanted on disk).
inline void installBox() {
  if (boxId() != 0) return;
  (void)sqlExec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                "accessCode, state, microTime) values ('https://provider.test/', 77, ?, ?, '', 'boxobject', ?, ?, "
                "'0123456789abcdef', ?, 0)",
                {kBoxUid, kBoxName, kBoxKey, std::string("me@vantoro.test"), BOX_LOCAL_COPIES});
}

// What the download thread does with the queued requests; the object each
// names is put into the store first, as its chunks would have brought it.
inline int placeQueued(int in, int out) {
  int done = 0;
  while (std::unique_ptr<dlRequest> r = queueTryPopAs<dlRequest>(appState.downloadQueue.get())) {
    ++done;
    const std::string stored = getCachePath(kBoxUid, r->objName);
    struct stat st {};
    if (!stored.empty() && ::lstat(stored.c_str(), &st) != 0) {
      Json answer;
      if (!sendMessage(out, Json{{"msg", "object"}, {"name", r->objName}}) || !receiveMessage(in, answer)) _exit(4);
      if (answer.contains("content")) vt::writeFile(stored, answer["content"].get<std::string>());
    }
    (void)dlProcessor(*r);
    const std::string q = std::to_string(VERSION_DOWNLOAD_QUEUED);
    (void)sqlExec("update versions set state = state & ~ " + q + " where state & " + q + " != 0 and id = ?",
                  {r->versionId});
    (void)dlFree(std::move(r));
    (void)sqlExec("update versions set state = state & ~ 4 where state & 4 != 0");
  }
  return done;
}

inline void pass(const Json& command, int in, int out, vt::FakeClock& clock) {
  clock.setMicros(command["now"].get<int64_t>());
  const std::string crash = command.value("crash", "");
  if (!crash.empty()) {
    ::setenv("VANTORO_CRASH_AT", crash.c_str(), 1);
    crashPointRearm();
  }
  int replies = 0;
  while (pullProcessor(kBoxUid) == 1 && ++replies < kRepliesPerPass) {
  }
  // The pull thread's selectors, and the download thread's work on what they queue.
  for (int round = 0; round < kDownloadRounds; ++round) {
    pullOpenRequests();
    pullCheckVersions();
    pullPastVersion();
    pullContent();
    if (placeQueued(in, out) == 0) break;
  }
  if (!crash.empty()) {
    ::unsetenv("VANTORO_CRASH_AT");
    crashPointRearm();
  }
  if (!sendMessage(out, Json{{"msg", "done"}, {"told", takeTold()}})) _exit(5);
}

// A folder pass over the box whose postings are only noted: what it would
// send to the provider and take for new or missing.
inline std::vector<std::string>& notedPosts() {
  static std::vector<std::string> posts;
  return posts;
}
inline void notePost(const std::string& what) { notedPosts().push_back(what); }

inline std::vector<std::string> folderPass() {
  compileNamePatterns();
  setSetting("enableNetworkMode", "0");
  setSetting("chkSum", "1");  // every file hashed: a same-size change is one too
  appState.famQueue = queueNew(0, nullptr);
  SyncActions& a = syncActions();
  a.postFile = [](syncEntry& e, const BoxCredentials&) { return notePost("new " + e.fs.name), int64_t{0}; };
  a.postVersion = [](syncEntry& e) { return notePost("version " + e.fs.name), int64_t{0}; };
  a.postRename = [](syncEntry& s, syncEntry& t) { return notePost("rename " + s.db.name + " " + t.fs.name), int64_t{0}; };
  a.postRemove = [](syncEntry& e, int64_t) { return notePost("remove " + e.db.name), int64_t{0}; };
  a.postPerm = [](syncEntry& e) { return notePost("perms " + e.db.name), int64_t{0}; };
  a.setSubscribe = [](uint8_t, int64_t, const std::string&, const std::string& path, int64_t on, const std::string&,
                      int64_t) { return notePost(std::string(on ? "subscribe " : "unsubscribe ") + path), int64_t{1}; };
  const int64_t box = boxId();
  std::vector<std::pair<int64_t, std::string>> folders;
  if (sqlQuery("select id, name from files where boxId = ? and perms & ? = ? order by name",
               {box, FILE_PERM_MASK_LIVE, FILE_PERM_FOLDER}, 0, 1) == 0)
    while (sqlNext()) folders.push_back({sqlInt64(0), sqlText(1)});
  (void)sqlFinish();
  for (const auto& [id, name] : folders) {
    (void)sqlExec("update files set state = state | ? where id = ?", {FILE_MASK_FOLDER_CLAIM, id});
    ThreadBlock& tb = threadBlock();
    tb.folderId = id;
    tb.folderState = 0;
    tb.folderStateDue = 0;
    SyncEntryList adds, dels;
    const int64_t rc = dbFsSync(box, kBoxName, name, adds, dels);
    if (rc != 0) notePost("folder " + name + " not compared: " + std::to_string(rc));
    for (const syncEntry& e : adds) notePost("add " + e.fs.name);
    for (const syncEntry& e : dels) notePost("missing " + e.db.name);
  }
  return notedPosts();
}

[[noreturn]] inline void main(int in, int out) {
  ThreadBlock& tb = threadBlock();
  tb.db = nullptr;  // the parent's connection is not this process's to use
  // The first life makes the database as the program's main thread does;
  // the others pull as the pull thread does, on a schema made already.
  struct stat made {};
  const bool later = ::stat(dbPath().c_str(), &made) == 0;
  if (later) setThreadName("tPull");
  if (openDb(tb.db, "") != 0) _exit(3);
  installBox();
  // A later life starts as the program does: what the life before left
  // under way (downloads queued, moves on disk not yet in the rows) is
  // cleared or finished before the first pass.
  if (later) (void)startupCleanup();
  // Root writes into read-only folders: this life does not.
  vt::NoOverride readOnlyHolds;
  if (!readOnlyHolds.ok()) _exit(6);
  vt::FakeClock clock;
  auto hooks = std::make_shared<ProviderRequestHooks>();
  hooks->pull = [in, out](int64_t, const Json& request) -> JsonDoc {
    Json reply;
    if (!sendMessage(out, Json{{"msg", "pull"}, {"request", request}}) || !receiveMessage(in, reply)) _exit(7);
    return std::make_unique<Json>(std::move(reply));
  };
  setProviderRequestHooks(hooks);
  for (;;) {
    Json command;
    if (!receiveMessage(in, command)) _exit(8);
    const std::string what = command.value("cmd", "");
    if (what == "pass") {
      pass(command, in, out, clock);
    } else if (what == "check") {
      if (!sendMessage(out, Json{{"msg", "checked"}, {"posts", folderPass()}})) _exit(9);
    } else {
      (void)closeDb(threadBlock().db);  // as a program that ends closes its database
      _exit(0);
    }
  }
}

}  // namespace child

// ------------------------------------------------------------------ the parent
// What the parent learns of a pass.
struct PassEnd {
  bool killed = false;  // the life ended in it (killed at its crash point)
  bool hung = false;    // a message did not come in time, or the life ended otherwise
  std::string why;      // for hung
  std::vector<std::string> told;
};

class ClientLife {
 public:
  ClientLife() = default;
  ClientLife(const ClientLife&) = delete;
  ClientLife& operator=(const ClientLife&) = delete;
  ~ClientLife() { end(); }

  bool alive() const { return pid_ > 0; }

  // A fresh process life: a child of this process on the same database file.
  bool start() {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return false;
    if (::pipe2(up, O_CLOEXEC) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      child::main(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    if (pid < 0) {
      ::close(down[1]);
      ::close(up[0]);
      return false;
    }
    pid_ = pid;
    to_ = down[1];
    from_ = up[0];
    return true;
  }

  // One pass: the child pulls and places. `serve` answers its pull requests
  // (and says whether the child dies before the next one), `object` gives
  // the bytes of a version's object.
  PassEnd pass(int64_t nowMicros, const std::string& crash, const std::function<Json(const Json&, bool*)>& serve,
               const std::function<std::string(const std::string&)>& object) {
    PassEnd end;
    if (!alive() && !start()) return hung(end, "the life could not start");
    if (!sendMessage(to_, Json{{"cmd", "pass"}, {"now", nowMicros}, {"crash", crash}})) return died(end);
    bool dieAtNext = false;
    for (int messages = 0; messages < 1000000; ++messages) {
      Json m;
      if (!receiveMessage(from_, m)) return died(end);
      const std::string what = m.value("msg", "");
      if (what == "pull") {
        if (dieAtNext) return killNow(end);
        Json reply = serve(m["request"], &dieAtNext);
        if (!sendMessage(to_, reply)) return died(end);
      } else if (what == "object") {
        if (!sendMessage(to_, Json{{"content", object(m.value("name", ""))}})) return died(end);
      } else if (what == "done") {
        for (const auto& t : m["told"]) end.told.push_back(t.get<std::string>());
        return end;
      } else {
        return hung(end, "an unknown message: " + what);
      }
    }
    return hung(end, "too many messages in one pass");
  }

  // The folder pass with its postings noted (see child::folderPass); the
  // life ends with it.
  std::vector<std::string> folderCheck(bool* ok) {
    std::vector<std::string> posts;
    *ok = false;
    if (!alive() && !start()) return posts;
    Json m;
    if (sendMessage(to_, Json{{"cmd", "check"}}) && receiveMessage(from_, m) && m.value("msg", "") == "checked") {
      *ok = true;
      for (const auto& p : m["posts"]) posts.push_back(p.get<std::string>());
    }
    end();
    return posts;
  }

  // Ends the life as a program ends: nothing more is done in it.
  void end() {
    if (pid_ <= 0) return;
    (void)sendMessage(to_, Json{{"cmd", "exit"}});
    (void)reap();
  }

 private:
  // Waits for the child, bounded: one that does not end in time is killed.
  // Its wait status, or -1 when it had to be killed here.
  int reap() {
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
      else ::usleep(10000);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &status, 0);
    }
    ::close(to_);
    ::close(from_);
    pid_ = -1;
    return gone ? status : -1;
  }
  static bool byKill(int status) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
  // The pipe ended: the life died at its crash point, or ended otherwise.
  PassEnd& died(PassEnd& end) {
    const int status = reap();
    end.killed = byKill(status);
    if (!end.killed) {
      end.hung = true;
      end.why = status == -1 ? "a message did not come in time"
                             : "the life ended with status " + std::to_string(status);
    }
    return end;
  }
  // The test's own kill between two replies.
  PassEnd& killNow(PassEnd& end) {
    ::kill(pid_, SIGKILL);
    (void)reap();
    end.killed = true;
    return end;
  }
  PassEnd& hung(PassEnd& end, const std::string& why) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)reap();
    }
    end.hung = true;
    end.why = why;
    return end;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace order
