// Record-order tests: a scenario played twice (in the provider's order without a fault, and along its timeline) and judged: disk and rows agree, the box is the one the history means and the one the in-order pull reaches, the pull ends, nothing is refused that a member sent, nothing outside the box is touched.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sync/pullorder/runner.h"

namespace order {

// What the histories and runs met, over all cases of a test: the figures a long run prints.
struct Coverage {
  int cases = 0, failed = 0, changes = 0, records = 0, passes = 0, lives = 0, kills = 0;
  int withHeld = 0, withWaiting = 0, withUnwritable = 0, withHeldName = 0, withLag = 0, withKill = 0,
      withRestart = 0, hostile = 0, longFaults = 0, placedFiles = 0;
  std::string text() const {
    auto n = [](const char* what, int v) { return std::string(what) + " " + std::to_string(v); };
    return n("cases", cases) + ", " + n("failed", failed) + "; " + n("changes", changes) + ", " +
           n("records", records) + ", " + n("passes", passes) + ", " + n("process lives", lives) + ", " +
           n("kills met", kills) + "; cases with held records " + std::to_string(withHeld) +
           ", with renames waiting for a folder " + std::to_string(withWaiting) + ", with a read-only folder " +
           std::to_string(withUnwritable) + " (past the hold bound " + std::to_string(longFaults) +
           "), with a name held " + std::to_string(withHeldName) + ", with a late stream " + std::to_string(withLag) +
           ", with a kill " + std::to_string(withKill) + ", with a restart " + std::to_string(withRestart) +
           ", hostile " + std::to_string(hostile) + "; files placed " + std::to_string(placedFiles);
  }
};

// Whether the fault of timeline item `t` (healed after its passes) stays
// while passes far apart span the hold bound: a change that began to wait on
// it at the first of them is given up at the bound before it heals, as one
// read-only past the bound. The same folder made read-only again before a
// pass finds it writable is one fault with it: a held change is tried again
// only once its pause is over, and that pause grows up to the longest one,
// so a pass sooner than that after the fault's last one may not try it (a
// pass at the same clock never does).
// `faultTimes` (when given) gets the clocks of the passes that found it read-only.
inline bool outlastsTheBound(const History& h, size_t t, std::vector<int64_t>* faultTimes = nullptr) {
  const int64_t triedBy = (HELD_LONGEST_PAUSE_S + HELD_TICK_S) * int64_t{1000000};
  size_t left = static_cast<size_t>(h.timeline[t].step.n);
  std::vector<int64_t> local;
  std::vector<int64_t>& times = faultTimes ? *faultTimes : local;
  times.clear();
  for (size_t j = t + 1; j < h.timeline.size(); ++j) {
    const TimelineItem& item = h.timeline[j];
    if (left == 0 && item.step.kind == Kind::Unwritable && item.step.path == h.timeline[t].step.path) {
      if (item.step.n == 0) return !times.empty();
      left = static_cast<size_t>(item.step.n);
      continue;
    }
    bool healed = false;
    for (const int64_t at : item.passTimes) {
      if (left > 0) {
        times.push_back(at), --left;
      } else if (!times.empty() && at >= times.back() + triedBy) {
        healed = true;  // a pass finds the folder writable and tries what waits on it
      }
    }
    if (healed) break;
  }
  return !times.empty() && times.back() - times.front() >= HELD_BOUND_S * int64_t{1000000};
}

// The entries a member put into the folder of timeline item `t` (made at a
// path in it, or moved there) while a fault that heals after its passes still
// stands, early enough that their wait spans the hold bound before it heals:
// given up here at the bound, they count as what lay in it, with every path
// they have, as for a folder read-only past the bound.
inline std::vector<size_t> cameIntoWhileItStands(const History& h, size_t t, const std::vector<int64_t>& times) {
  std::vector<size_t> out;
  const TimelineItem& fault = h.timeline[t];
  if (times.empty() || fault.folder < 0) return out;
  const ModelEntry& folder = h.entries[static_cast<size_t>(fault.folder)];
  auto into = [&](const std::string& path) {
    for (const std::string& f : folder.paths)
      if (!f.empty() && (path == f || path.compare(0, f.size() + 1, f + "/") == 0)) return true;
    return false;
  };
  for (size_t j = t + 1; j < h.timeline.size(); ++j) {
    const TimelineItem& item = h.timeline[j];
    // The first pass that can bring the change: one after it.
    int64_t comes = -1;
    for (size_t k = j; k < h.timeline.size() && comes < 0; ++k)
      if (!h.timeline[k].passTimes.empty()) comes = h.timeline[k].passTimes.front();
    if (comes < 0 || comes > times.back()) break;
    if (times.back() - comes < HELD_BOUND_S * int64_t{1000000}) break;
    const Kind k = item.step.kind;
    const bool made = k == Kind::NewFolder || k == Kind::NewFile || k == Kind::Restore || k == Kind::ReplaceByFolder ||
                      k == Kind::RemakeFolder;
    const bool moved = k == Kind::Rename;
    if (!(made && into(item.step.path)) && !(moved && into(item.step.to))) continue;
    for (size_t r : item.records)
      if (h.records[r].entry >= 0 && static_cast<size_t>(h.records[r].entry) != static_cast<size_t>(fault.folder))
        out.push_back(static_cast<size_t>(h.records[r].entry));
  }
  return out;
}

// Leaves out every path the entry had, and where a rename given up here left it.
inline void leavePathsOf(const ModelEntry& e, Leave& leave) {
  for (const std::string& p : e.paths)
    if (!p.empty()) leave.paths.insert(p);
  for (const std::string& p : e.stayed)
    if (!p.empty()) leave.paths.insert(p);
}

// What hostile records touched: the entries they are about and those moved
// into a folder they may have taken elsewhere, their events, the stranger.
inline void leaveHostile(const History& h, Leave& leave) {
  for (const ModelEntry& e : h.entries)
    if (e.hostile || e.intoHostile) leavePathsOf(e, leave);
  // An entry a member moved into or out of a folder that hostile records
  // touched ends where the order of those records takes it (a stranger's
  // rename of the folder, made once the wait for its actor ends, may come
  // before the member's move or after it): none of its paths is compared.
  std::set<std::string> touched = leave.paths;
  for (const ModelEntry& e : h.entries) {
    if (e.hostile || e.paths.size() < 2) continue;
    bool inside = false;
    for (const std::string& p : e.paths)
      for (const std::string& t : touched)
        if (p.compare(0, t.size() + 1, t + "/") == 0) inside = true;
    if (inside) leavePathsOf(e, leave);
  }
  for (const Record& r : h.records)
    if (r.hostile && r.table == "events") leave.events.insert(std::to_string(r.node) + "/" + std::to_string(r.id));
  leave.members.insert(kStranger);
}

// What the faults past the hold bound kept here, for what the comparisons
// leave out after them.
struct KeptByFaults {
  bool any = false;
  std::set<std::string> names;  // names of what a fault past the bound kept here
  // The paths of a folder in a folder read-only past the bound that took the
  // name of a file (deleted, or replaced by it): the file's deletion may be
  // given up there, and the file kept by that name.
  std::set<std::string> tookAFilesName;
  // The paths of the folders in a folder read-only for good (itself too): a
  // folder record there waits, or is given up, and nothing made in it can
  // be made here.
  std::set<std::string> forGood;
};

// Of what lay in the read-only folder of timeline item `t`: the paths of
// the folders that had a file's name.
inline void keepFoldersThatHadAFilesName(const History& h, size_t t, KeptByFaults& kept) {
  for (size_t i : h.timeline[t].subtree) {
    if (!h.entries[i].folder) continue;
    bool fileHadIt = false;
    for (const ModelEntry& f : h.entries)
      if (!f.folder)
        for (const std::string& p : f.paths)
          if (std::find(h.entries[i].paths.begin(), h.entries[i].paths.end(), p) != h.entries[i].paths.end())
            fileHadIt = true;
    if (fileHadIt)
      for (const std::string& p : h.entries[i].paths)
        if (!p.empty()) kept.tookAFilesName.insert(p);
  }
}

// What lay in the read-only folder of timeline item `t`, a fault past the
// bound (`times`: the clocks of the passes that found it read-only, for one
// that heals).
inline void leaveLongFault(const History& h, size_t t, const std::vector<int64_t>& times, Leave& leave,
                           KeptByFaults& kept) {
  const TimelineItem& item = h.timeline[t];
  kept.any = true;
  for (size_t i : item.subtree) leavePathsOf(h.entries[i], leave);
  if (item.step.n == 0)
    for (size_t i : item.subtree)
      if (h.entries[i].folder)
        for (const std::string& p : h.entries[i].paths)
          if (!p.empty()) kept.forGood.insert(p);
  if (item.step.n != 0)
    for (size_t i : cameIntoWhileItStands(h, t, times)) leavePathsOf(h.entries[i], leave);
  keepFoldersThatHadAFilesName(h, t, kept);
  // A folder deleted with what lay there keeps it, and so stays itself: its
  // own paths are left out, what else lay in it is still compared. Its
  // deletion waits, and takes over its renames that cannot be made here
  // meanwhile (their new name taken by an entry whose record came first):
  // given up at the bound, it keeps a path it had before them, and goes
  // along with the folders renamed since, with what lies in it.
  for (size_t i : item.above)
    for (const std::string& p : carriedAlong(h.timeline, t, h.entries[i].paths))
      if (!p.empty()) leave.exact.insert(p), kept.names.insert(p);
  for (size_t i : item.subtree)
    for (const std::string& p : carriedAlong(h.timeline, t, h.entries[i].paths))
      if (!p.empty()) leave.paths.insert(p), kept.names.insert(p);
}

// Every read-only folder that stays so past the hold bound, in the order of the timeline.
inline KeptByFaults leaveLongFaults(const History& h, Leave& leave) {
  KeptByFaults kept;
  for (size_t t = 0; t < h.timeline.size(); ++t) {
    const TimelineItem& item = h.timeline[t];
    if (item.step.kind != Kind::Unwritable) continue;
    std::vector<int64_t> times;
    if (item.step.n != 0 && !outlastsTheBound(h, t, &times)) continue;
    leaveLongFault(h, t, times, leave, kept);
  }
  return kept;
}

// What stays here past the bound keeps its name: a later rename of another
// entry to that name is given up, and that entry stays where it was.
inline void leaveRenamesToKeptNames(const History& h, const std::set<std::string>& keptNames, Leave& leave) {
  for (const ModelEntry& e : h.entries)
    for (size_t k = 1; k < e.paths.size(); ++k)
      if (keptNames.count(e.paths[k])) {
        leavePathsOf(e, leave);
        break;
      }
}

// The events of what is left out: given up here at the bound, they are only the other members' history.
inline void leaveEventsOfWhatIsLeftOut(const History& h, Leave& leave) {
  for (const Record& r : h.records)
    if (r.table == "events" && r.entry >= 0)
      for (const std::string& p : h.entries[static_cast<size_t>(r.entry)].paths)
        if (leave.covers(p)) leave.events.insert(std::to_string(r.node) + "/" + std::to_string(r.id));
}

// A new entry in such a folder: the file kept here holds the folder's name,
// so its record and versions wait for good, as a file's record is never
// given up at the bound. So does a new file in a folder of one read-only
// for good: its folder is never made here.
inline void leaveWaitingForGood(const History& h, const KeptByFaults& kept, Leave& leave) {
  for (const Record& r : h.records) {
    if (r.entry < 0 || r.table != "files") continue;
    const ModelEntry& e = h.entries[static_cast<size_t>(r.entry)];
    bool below = false;
    for (const std::string& p : e.paths) {
      for (const std::string& k : kept.tookAFilesName)
        if (p.compare(0, k.size() + 1, k + "/") == 0) below = true;
      if (!e.folder)
        for (const std::string& k : kept.forGood)
          if (p.compare(0, k.size() + 1, k + "/") == 0) below = true;
    }
    if (!below) continue;
    leave.mayStay.insert("|files|" + std::to_string(r.node) + "|" + std::to_string(r.id));
    for (const ModelVersion& v : e.versions)
      leave.mayStay.insert("|versions|" + std::to_string(v.node) + "|" + std::to_string(v.id));
  }
}

// What the comparisons leave out, from the history: what hostile records
// touched, and what lay in a folder that stayed read-only past the hold bound.
inline Leave leaveOf(const History& h) {
  Leave leave;
  leaveHostile(h, leave);
  const KeptByFaults kept = leaveLongFaults(h, leave);
  leaveRenamesToKeptNames(h, kept.names, leave);
  leaveEventsOfWhatIsLeftOut(h, leave);
  leaveWaitingForGood(h, kept, leave);
  if (!h.hostile && !h.longFault && !kept.any) leave.members.clear();
  return leave;
}

struct Verdict {
  std::vector<std::string> failures;
  std::string report;  // the failures with the history that made them
};

inline void judgeRun(const History& h, const RunEnd& run, const std::string& who, const Leave& leave,
                     std::vector<std::string>& out) {
  auto add = [&](const std::string& invariant, const std::vector<std::string>& lines) {
    for (const std::string& l : lines) out.push_back(who + ": " + invariant + ": " + l);
  };
  add("life", run.trouble);
  // (1) disk and rows agree, and a folder pass would post nothing.
  add("disk and rows part", run.disagree);
  if (!run.folderChecked) out.push_back(who + ": the folder pass could not be run");
  add("a folder pass would post", run.folderPosts);
  // (3) the pull ends: nothing waits but what may wait for good.
  std::set<std::string> mayStay;
  for (const Record& r : h.records)
    if (r.staysHeld) mayStay.insert("|" + r.table + "|" + std::to_string(r.node) + "|" + std::to_string(r.id));
  mayStay.insert(leave.mayStay.begin(), leave.mayStay.end());
  std::vector<std::string> held;
  for (const std::string& k : run.held)
    if (!mayStay.count(k.substr(k.find('|')))) held.push_back(k);
  if (held.size() > 5) held.resize(5), held.push_back("... " + std::to_string(run.held.size()) + " in all");
  add("still held", held);
  // (4) nothing a member's client sent is refused or set aside, but what was
  // given up at the bound in a folder that stayed read-only past it.
  std::set<std::string> hostile;
  for (const Record& r : h.records) {
    bool left = r.hostile;
    if (r.entry >= 0)
      for (const std::string& p : h.entries[static_cast<size_t>(r.entry)].paths) left = left || leave.covers(p);
    if (left) hostile.insert("|" + r.table + "|" + std::to_string(r.node) + "|" + std::to_string(r.id));
  }
  std::vector<std::string> refused;
  for (const std::string& k : run.refused) {
    const std::string key = k.substr(0, k.find(' '));
    if (!hostile.count(key.substr(key.find('|')))) refused.push_back(k);
  }
  if (refused.size() > 5) refused.resize(5), refused.push_back("... more");
  add("refused", refused);
  // (5) nothing outside the box folder.
  if (run.sentinelBefore != run.sentinelAfter)
    out.push_back(who + ": the folder beside the box changed: " + run.sentinelAfter);
  // The histories test what they mean to: a history with versions places files.
  const BoxView model = readModel(h);
  bool files = false, placed = false;
  for (const auto& [p, bytes] : model.disk)
    if (bytes != "<folder>" && !leave.covers(p)) files = true;
  for (const auto& [p, bytes] : run.view.disk)
    if (bytes != "<folder>" && bytes != "<link>") placed = true;
  if (files && !placed) out.push_back(who + ": no file was placed: the history's versions never reached the disk");
}

inline Verdict judge(const History& h, const RunEnd& ref, const RunEnd& run, const Leave& leave) {
  Verdict v;
  judgeRun(h, ref, "in order", leave, v.failures);
  judgeRun(h, run, "with faults", leave, v.failures);
  // (2) the box the history means, the one the in-order pull reaches, and the one the faults left.
  const BoxView model = readModel(h);
  for (const std::string& d : differences(model, ref.view, "the history", "in order", leave))
    v.failures.push_back("in order: not the history's box: " + d);
  for (const std::string& d : differences(ref.view, run.view, "in order", "with faults", leave))
    v.failures.push_back("with faults: not the box in order: " + d);
  // The user hears of a change that waits long (from the pass after the time
  // to tell): by its path, or in the one alert of its box that names how many wait.
  for (const std::string& shown : run.waitedLong) {
    // A change about a member is shown as "<box> (<member>)", one in the box as "<box>/<path>".
    size_t boxEnd = shown.find('/');
    if (boxEnd == std::string::npos) boxEnd = shown.find(" (");
    const std::string box = "\"" + shown.substr(0, boxEnd) + "\"";
    bool told = false;
    for (const std::string& t : run.told)
      if (t.find(shown) != std::string::npos || (t.find(box) != std::string::npos && t.find(" wait") != std::string::npos))
        told = true;
    if (!told) v.failures.push_back("with faults: a change of " + shown + " waited long and the user was not told");
  }
  return v;
}

inline void tally(Coverage& c, const History& h, const RunEnd& run, bool failed) {
  ++c.cases;
  if (failed) ++c.failed;
  for (const TimelineItem& item : h.timeline) {
    if (isChange(item.step.kind)) ++c.changes;
    if (item.step.kind == Kind::Unwritable) ++c.withUnwritable;
    if (item.step.kind == Kind::HoldName) ++c.withHeldName;
    if (item.step.kind == Kind::Lag) ++c.withLag;
    if (item.step.kind == Kind::Kill) ++c.withKill;
    if (item.step.kind == Kind::Restart) ++c.withRestart;
  }
  c.records += static_cast<int>(h.records.size());
  c.passes += run.passes;
  c.lives += run.lives;
  c.kills += run.kills;
  if (run.heldSeen > 0) ++c.withHeld;
  if (run.waitingSeen > 0) ++c.withWaiting;
  if (h.hostile) ++c.hostile;
  if (!run.longFaults.empty()) ++c.longFaults;
  for (const auto& [p, bytes] : run.view.disk)
    if (bytes != "<folder>") ++c.placedFiles;
}

// Plays the scenario below `dir` (removed afterwards) and judges it.
inline Verdict checkScenario(const Scenario& s, const std::string& dir, Coverage* coverage = nullptr,
                             bool show = false) {
  const History h = buildHistory(s, kBoxKey, 1767225600000000LL);
  const Leave leave = leaveOf(h);
  const RunEnd ref = Run(h, dir + "/inorder", false).play();
  const RunEnd run = Run(h, dir + "/faults", true).play();
  Verdict v = judge(h, ref, run, leave);
  if (coverage) tally(*coverage, h, run, !v.failures.empty());
  if (!v.failures.empty() || show) {
    v.report = "scenario " + scenarioCode(s) + "\nhistory:\n" + historyText(h) + "failures:\n";
    for (const std::string& f : v.failures) v.report += "  " + f + "\n";
    v.report += "passes " + std::to_string(run.passes) + ", lives " + std::to_string(run.lives) + ", kills " +
                std::to_string(run.kills) + ", most held " + std::to_string(run.heldSeen) + ", most waiting " +
                std::to_string(run.waitingSeen) + ", records delivered " + std::to_string(run.delivered) + "\n";
    if (!run.told.empty()) {
      v.report += "told (with faults):\n";
      for (size_t i = 0; i < run.told.size() && i < 12; ++i) v.report += "  " + run.told[i].substr(0, 300) + "\n";
    }
  }
  std::error_code ignored;
  // VANTORO_ORDER_KEEP=<folder> keeps a copy of the case's folders (databases, box folders) there.
  if (const char* keep = std::getenv("VANTORO_ORDER_KEEP"); keep && *keep) {
    std::filesystem::remove_all(keep, ignored);
    std::filesystem::copy(dir, keep, std::filesystem::copy_options::recursive, ignored);
  }
  // A folder left read-only would keep its files from going.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                                std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir, ignored);
  return v;
}

}  // namespace order
