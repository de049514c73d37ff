// Record-order tests: a history played to a fresh client (its own database and box folder), once in the provider's order without a fault and once along the scenario's timeline with its faults, then quiet; what the client ended with and what stayed held.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/datapaths.h"
#include "core/log.h"
#include "store/dbconst.h"
#include "store/dbtestutil.h"
#include "sync/pull/heldrecords.h"
#include "sync/pullorder/boxview.h"
#include "sync/pullorder/clientlife.h"
#include "sync/pullorder/orderprovider.h"

namespace order {

// Seconds between the passes once every fault has healed: past the longest
// pause before a held record is tried again (and the wait for an author).
inline constexpr int64_t kQuietGapS = 601;
// Passes once every fault has healed, at most and at least.
inline constexpr int kQuietPassesMost = 12;
inline constexpr int kQuietPassesLeast = 3;
// How long a fault that outlasts the hold bound (30 min) lasts.
inline constexpr int64_t kLongFaultS = 40 * 60;
// What a file of the user's that holds a name carries.
inline const char* const kForeign = "a file of the user's\n";

struct RunEnd {
  BoxView view;
  std::vector<std::string> told;
  std::vector<std::string> trouble;   // lives that hung or ended otherwise
  std::vector<std::string> held;      // keys of the held list
  std::vector<std::string> refused;   // keys of the refused list that no kept row explains
  std::vector<std::string> disagree;  // disk against rows
  std::vector<std::string> folderPosts;
  bool folderChecked = false;
  std::string sentinelBefore, sentinelAfter;
  std::vector<std::string> longFaults;  // folders that stayed read-only past the hold bound
  std::set<std::string> waitedLong;     // what held records that waited past the time to tell were about
  // What the run met, for the figures.
  int lives = 0, kills = 0, passes = 0, heldSeen = 0, waitingSeen = 0;
  size_t delivered = 0;
};

struct Fault {
  Kind kind;
  std::string path;
  int passesLeft = 0;
  bool outlasts = false;
  int64_t since = 0;
};

class Run {
 public:
  Run(const History& h, std::string dir, bool faulty) : h_(h), dir_(std::move(dir)), faulty_(faulty), provider_(h) {
    std::filesystem::create_directories(dir_ + "/data/cache");
    std::filesystem::create_directories(dir_ + "/data/downloads");
    std::filesystem::create_directories(dir_ + "/data/tmp/restored");
    std::filesystem::create_directories(box());
    vt::writeFile(dir_ + "/root/sentinel/keep", "keep");
    (void)setDataPaths(dir_ + "/data");
    setSetting("boxRoot", dir_ + "/root/");
    // A fresh database with the box installed: made once per program and
    // copied (its schema costs a life of its own to make).
    std::filesystem::copy_file(freshDatabase(), dbFile());
  }

  RunEnd play() {
    end_.sentinelBefore = sentinel();
    if (faulty_) {
      for (const TimelineItem& item : h_.timeline) step(item);
    } else {
      provider_.releaseAll();
    }
    quiet();
    finish();
    return std::move(end_);
  }

 private:
  // The database a first life leaves: the schema made, the box installed.
  std::string freshDatabase() {
    static vt::TempDir folder("orderdb");
    const std::string file = folder / "vantoro.sqlite";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      (void)setDataPaths(folder.path());
      ClientLife first;
      if (first.start()) first.end();
      (void)setDataPaths(dir_ + "/data");
    }
    return file;
  }
  std::string box() const { return dir_ + "/root/" + kBoxName; }
  std::string dbFile() const { return dir_ + "/data/vantoro.sqlite"; }
  std::string sentinel() const {
    std::map<std::string, std::string> tree;
    walkDisk(dir_ + "/root/sentinel", "", tree);
    std::string out;
    for (const auto& [p, b] : tree) out += p + "=" + b + ";";
    return out;
  }

  void step(const TimelineItem& item) {
    provider_.release(item.records);
    const Step& s = item.step;
    switch (s.kind) {
      case Kind::Pass:
        for (size_t k = 0; k < item.passTimes.size(); ++k) pass(item.passTimes[k], s.m, static_cast<int>(k));
        break;
      case Kind::Lag:
        provider_.lag(s.path, s.n);
        break;
      case Kind::Unwritable: {
        const std::string full = box() + "/" + s.path;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;  // not here yet
        ::chmod(full.c_str(), 0555);
        faults_.push_back({s.kind, s.path, s.n, s.n == 0, now_});
        if (s.n == 0) end_.longFaults.push_back(s.path);
        break;
      }
      case Kind::HoldName: {
        const std::string full = box() + "/" + s.path;
        const size_t slash = full.rfind('/');
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 || ::lstat(full.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          break;  // taken already, or its folder is not here
        vt::writeFile(full, kForeign);
        faults_.push_back({s.kind, s.path, s.n, false, now_});
        break;
      }
      case Kind::Restart:
        life_.end();
        break;
      case Kind::Resend:
        resend_ = true;
        break;
      case Kind::Kill:
        if (s.path == "records")
          killAfter_ = static_cast<size_t>(s.n);
        else
          crash_ = s.path + ":" + std::to_string(s.n);
        break;
      default:
        break;
    }
  }

  void heal(const Fault& f) {
    if (f.kind == Kind::Unwritable) {
      // Wherever the folder went meanwhile: every read-only folder of the box.
      std::map<std::string, std::string> tree;
      walkDisk(box(), "", tree);
      for (const auto& [p, b] : tree) {
        struct stat st {};
        const std::string full = box() + "/" + p;
        if (b == "<folder>" && ::lstat(full.c_str(), &st) == 0 && (st.st_mode & 0777) == 0555) ::chmod(full.c_str(), 0755);
      }
    } else {
      // The user takes the file away, under whatever name it was moved to,
      // and with it a folder the pull kept only for it (one another member
      // deleted meanwhile: it has no row, and left alone it would be the
      // user's new folder).
      std::map<std::string, std::string> tree;
      walkDisk(box(), "", tree);
      const std::string boxId = look().one("select id from boxes where uid = 'uidorder'");
      for (const auto& [p, b] : tree) {
        if (b != kForeign) continue;
        ::unlink((box() + "/" + p).c_str());
        for (std::string dir = p; dir.rfind('/') != std::string::npos;) {
          dir.resize(dir.rfind('/'));
          const bool row = look().one("select count(*) from files where boxId = " + boxId + " and name = '" + dir +
                                      "' and perms & 8388608 = 0") != "0";
          if (row || ::rmdir((box() + "/" + dir).c_str()) != 0) break;
        }
      }
    }
  }

  void countDown() {
    for (auto it = faults_.begin(); it != faults_.end();) {
      if (!it->outlasts && --it->passesLeft <= 0) {
        heal(*it);
        it = faults_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The test's own look at the client's database, open for the run (a
  // connection costs more to open than its queries).
  vt::DbHome::Raw& look() {
    if (!look_) look_ = std::make_unique<vt::DbHome::Raw>(dbFile());
    return *look_;
  }
  // The held changes that wait for the folder they go into.
  int64_t waitingForAFolder() {
    const std::string n = look().one("select count(*) from settings where section = '" + std::string(HELD_RECORDS) +
                                     "' and json_extract(value, '$.wait.folder') is not null");
    return n.empty() ? 0 : std::atoll(n.c_str());
  }
  int64_t count(const std::string& section) {
    const std::string n = look().one("select count(*) from settings where section = '" + section + "'");
    return n.empty() ? 0 : std::atoll(n.c_str());
  }

  // A pass at `at` delivered as its step asks (`k`: its place among the
  // step's passes): what comes depends on the step alone, so that a case
  // that loses other steps as it shrinks keeps this pass's order.
  void pass(int64_t at, int deliveryCode, int k = 0) {
    now_ = at;
    Delivery d = deliveryOf(deliveryCode, k, rng_);
    d.killAfter = killAfter_;
    d.resend = resend_;
    resend_ = false;
    provider_.beginPass(d, static_cast<uint64_t>(deliveryCode) * 7919 + static_cast<uint64_t>(k));
    if (!life_.alive()) ++end_.lives;
    const PassEnd e = life_.pass(
        at, crash_,
        [&](const Json& request, bool* dieNext) {
          Json reply = provider_.reply(request);
          *dieNext = provider_.killDue();
          return reply;
        },
        [&](const std::string& name) {
          const auto it = h_.objects.find(name);
          return it == h_.objects.end() ? std::string() : it->second;
        });
    crash_.clear();
    killAfter_ = 0;
    ++passIndex_;
    ++end_.passes;
    if (e.killed) ++end_.kills;
    if (e.hung) end_.trouble.push_back("pass " + std::to_string(passIndex_) + ": " + e.why);
    end_.told.insert(end_.told.end(), e.told.begin(), e.told.end());
    const int64_t held = count(HELD_RECORDS), waiting = waitingForAFolder();
    // A pass killed before its end told nothing this side hears (a life's
    // alerts come with its last message), and a client tells of long waits
    // as a pass ends: only a pass that ended counts for what waited long.
    if (held > 0 && !e.killed) {
      for (const std::string& shown : look().rows(
               "select json_extract(value, '$.shown') from settings where section = '" + std::string(HELD_RECORDS) +
               "' and json_extract(value, '$.since') <= " + std::to_string(at / 1000000 - HELD_TELL_AFTER_S)))
        end_.waitedLong.insert(shown);
    }
    end_.heldSeen = std::max<int>(end_.heldSeen, static_cast<int>(held));
    end_.waitingSeen = std::max<int>(end_.waitingSeen, static_cast<int>(waiting));
    countDown();
  }

  // Every fault heals (one past the hold bound once it has lasted that
  // long) and the client pulls until nothing more comes and nothing moves.
  void quiet() {
    for (const Fault& f : faults_)
      if (!f.outlasts) heal(f);
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(), [](const Fault& f) { return !f.outlasts; }),
                  faults_.end());
    provider_.clearLags();
    provider_.releaseAll();
    int64_t t = std::max(now_, h_.endMicros) + (faulty_ ? 0 : 3600 * int64_t{1000000});
    int64_t lastHeld = -1, lastWaiting = -1;
    // A change given up while a fault stood is tried again on the longest
    // pause, which ends on a tick: the pull is quiet only once passes span
    // that after the last fault healed.
    const int64_t triedBy = (HELD_LONGEST_PAUSE_S + HELD_TICK_S) * int64_t{1000000};
    int64_t healed = now_;
    for (int i = 0; i < kQuietPassesMost; ++i) {
      t += kQuietGapS * 1000000;
      for (auto it = faults_.begin(); it != faults_.end();) {
        if (t - it->since >= kLongFaultS * 1000000) {
          heal(*it);
          healed = t;
          it = faults_.erase(it);
        } else {
          ++it;
        }
      }
      const size_t before = provider_.delivered();
      pass(t, 0, i);
      const int64_t held = count(HELD_RECORDS), waiting = waitingForAFolder();
      const bool still = provider_.delivered() == before && held == lastHeld && waiting == lastWaiting;
      lastHeld = held;
      lastWaiting = waiting;
      // A record held less than the bound may still hold others back: the
      // pull is quiet once every hold has reached the bound.
      const bool holding = held > 0 && look().one("select count(*) from settings where section = '" +
                                                  std::string(HELD_RECORDS) + "' and json_extract(value, '$.since') > " +
                                                  std::to_string(t / 1000000 - HELD_BOUND_S)) != "0";
      if (i + 1 >= kQuietPassesLeast && still && !holding && faults_.empty() && t - healed >= triedBy) break;
    }
    for (const Fault& f : faults_) heal(f);
    end_.delivered = provider_.delivered();
  }

  void finish() {
    vt::DbHome::Raw& raw = look();
    end_.view = readClient(raw, box());
    end_.sentinelAfter = sentinel();
    end_.disagree = disagreements(raw, end_.view);
    end_.held = raw.rows("select key from settings where section = '" + std::string(HELD_RECORDS) + "' order by rowid");
    // Refused numbers that a kept row explains: a rename that waited for its
    // folder is asked past that way, and applied later.
    end_.refused = raw.rows(
        "select s.key || ' ' || s.value from settings s where s.section = '" + std::string(REFUSED_SECTION) +
        "' and s.value != 'purged' and not exists (select 1 from events e where s.key = e.boxId || '|events|' || "
        "e.nodeId || '|' || e.serverId)");
    // The last life ends with a folder pass (a life killed just now is followed by one more).
    if (!life_.alive()) ++end_.lives;
    end_.folderPosts = life_.folderCheck(&end_.folderChecked);
  }

  const History& h_;
  std::string dir_;
  bool faulty_;
  OrderProvider provider_;
  ClientLife life_;
  std::vector<Fault> faults_;
  std::mt19937_64 rng_;
  int64_t passIndex_ = 0;
  int64_t now_ = 0;
  std::string crash_;
  size_t killAfter_ = 0;
  bool resend_ = false;
  std::unique_ptr<vt::DbHome::Raw> look_;
  RunEnd end_;
};

}  // namespace order
