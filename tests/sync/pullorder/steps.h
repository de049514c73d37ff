// Record-order tests: one step of a box's timeline (a member's change, a pull pass and how its replies come, a fault on this computer, a restart or a kill) and the scenario they make, in a form a test table spells out and a failure prints.
#pragma once
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace order {

// What a step does. A change names the entry it acts on by its path at that
// moment of the history; a step whose entry is not there (or whose new path
// is taken) is left out when the history is built, so that a scenario that
// loses steps as it shrinks is still a history.
enum class Kind : int {
  // A member's change, as that member's client posts it.
  NewFolder,        // path: the new folder
  NewFile,          // path: the new file (a new file and its first version)
  NewVersion,       // path: the file
  Rename,           // path: file or folder, to: its new path (a move too)
  Delete,           // path: file or folder (a folder with all below it, deepest first)
  Restore,          // path: a deleted file, given back under its name (a new file and version)
  ReplaceByFolder,  // path: a file, deleted and a folder of its name made
  RemakeFolder,     // path: a folder, deleted and made again under its name
  Role,             // path: the member's address, n: the role
  Invite,           // path: the address of a member not yet in the box
  // How the changes reach this computer.
  Pass,  // n: clock advance (advanceSeconds), m: delivery (0: whole and in order), k: passes more
  Lag,   // path: "table|node", n: that stream delivers nothing in the next n passes
  // Faults on this computer, healed after n passes (Unwritable: n = 0 outlasts the hold bound).
  Unwritable,  // path: a folder made read-only
  HoldName,    // path: a file of the user's holds it
  // Lives.
  Restart,  // the next pass runs in a fresh process
  Kill,     // path: the crash point the next pass is killed at, n: its passage
  Resend,   // the next pass's first reply is the last reply given, sent again
  // Hostile records: no member's client sends them.
  RenameIntoFile,  // path: file or folder renamed to `to`, below a regular file
  OrphanVersion,   // n: a version of a file that never comes
  Stranger,        // path: a file, n: 0 a version, 1 a rename, by someone not in the box
  Flood,           // a member sends more records than the held list keeps, all to be held
};

struct Step {
  Kind kind = Kind::Pass;
  std::string path;
  std::string to;
  int n = 0;
  int m = 0;
  int k = 0;
  std::string who;  // the member who makes a change; "" the box's owner
};

// A whole case: the provider's nodes and the timeline.
struct Scenario {
  int nodes = 2;
  std::vector<Step> steps;
};

inline bool isHostile(Kind k) { return k >= Kind::RenameIntoFile; }
inline bool isChange(Kind k) { return k <= Kind::Invite || isHostile(k); }

// Names the history uses: few, so that changes meet.
inline const std::vector<std::string>& folderNames() {
  static const std::vector<std::string> names{"P", "D", "E", "F", "G"};
  return names;
}
inline const std::vector<std::string>& fileNames() {
  static const std::vector<std::string> names{"x.txt", "y.txt", "a.txt", "b.txt", "doc.txt"};
  return names;
}
inline const std::vector<std::string>& crashPoints() {
  // "records": killed after that many records of a reply, between replies.
  static const std::vector<std::string> points{"pull.folderMade",   "event.removed",     "event.moved",
                                               "rename.replayed",   "placement.renamed", "placement.recorded",
                                               "event.remade",      "records"};
  return points;
}
inline const std::vector<int64_t>& advanceSeconds() {
  static const std::vector<int64_t> seconds{0, 3, 12, 60, 300, 700};
  return seconds;
}
inline int positive(int v) { return v < 0 ? -v : v; }
inline const std::string& nameAt(const std::vector<std::string>& names, int i) {
  return names[static_cast<size_t>(positive(i)) % names.size()];
}

// The steps as a table of cases spells them.
inline Step change(Kind kind, std::string path, std::string to = "", std::string who = "") {
  Step s;
  s.kind = kind;
  s.path = std::move(path);
  s.to = std::move(to);
  s.who = std::move(who);
  return s;
}
inline Step newFolder(const std::string& path, const std::string& who = "") { return change(Kind::NewFolder, path, "", who); }
inline Step newFile(const std::string& path, const std::string& who = "") { return change(Kind::NewFile, path, "", who); }
inline Step newVersion(const std::string& path, const std::string& who = "") {
  return change(Kind::NewVersion, path, "", who);
}
inline Step renameTo(const std::string& path, const std::string& to, const std::string& who = "") {
  return change(Kind::Rename, path, to, who);
}
inline Step del(const std::string& path, const std::string& who = "") { return change(Kind::Delete, path, "", who); }
inline Step restore(const std::string& path, const std::string& who = "") { return change(Kind::Restore, path, "", who); }
inline Step replaceByFolder(const std::string& path, const std::string& who = "") {
  return change(Kind::ReplaceByFolder, path, "", who);
}
inline Step remakeFolder(const std::string& path, const std::string& who = "") {
  return change(Kind::RemakeFolder, path, "", who);
}
inline Step with(Step s, int n, int m = 0, int k = 0) {
  s.n = n;
  s.m = m;
  s.k = k;
  return s;
}
inline Step role(const std::string& email, int roleId) { return with(change(Kind::Role, email), roleId); }
inline Step invite(const std::string& email) { return change(Kind::Invite, email); }
// advance: an index of advanceSeconds; delivery 0 is whole and in order.
inline Step pass(int advance = 0, int delivery = 0, int more = 0) { return with(change(Kind::Pass, ""), advance, delivery, more); }
inline Step lag(const std::string& table, int node, int passes) {
  return with(change(Kind::Lag, table + "|" + std::to_string(node)), passes);
}
// passes 0: past the hold bound.
inline Step unwritable(const std::string& folder, int passes) { return with(change(Kind::Unwritable, folder), passes); }
inline Step holdName(const std::string& path, int passes) { return with(change(Kind::HoldName, path), passes); }
inline Step restart() { return change(Kind::Restart, ""); }
inline Step resend() { return change(Kind::Resend, ""); }
inline Step kill(const std::string& point, int passage) { return with(change(Kind::Kill, point), passage); }
inline Step renameIntoFile(const std::string& path, const std::string& to, const std::string& who = "") {
  return change(Kind::RenameIntoFile, path, to, who);
}
inline Step orphanVersion(int n = 0) { return with(change(Kind::OrphanVersion, ""), n); }
inline Step stranger(const std::string& path, int what) { return with(change(Kind::Stranger, path), what); }
inline Step flood() { return change(Kind::Flood, ""); }

// The step as the table spells it (the code that makes it again).
inline std::string stepCode(const Step& s) {
  std::ostringstream o;
  auto q = [](const std::string& t) { return "\"" + t + "\""; };
  const std::string w = s.who.empty() ? "" : ", " + q(s.who);
  switch (s.kind) {
    case Kind::NewFolder: o << "newFolder(" << q(s.path) << w << ")"; break;
    case Kind::NewFile: o << "newFile(" << q(s.path) << w << ")"; break;
    case Kind::NewVersion: o << "newVersion(" << q(s.path) << w << ")"; break;
    case Kind::Rename: o << "renameTo(" << q(s.path) << ", " << q(s.to) << w << ")"; break;
    case Kind::Delete: o << "del(" << q(s.path) << w << ")"; break;
    case Kind::Restore: o << "restore(" << q(s.path) << w << ")"; break;
    case Kind::ReplaceByFolder: o << "replaceByFolder(" << q(s.path) << w << ")"; break;
    case Kind::RemakeFolder: o << "remakeFolder(" << q(s.path) << w << ")"; break;
    case Kind::Role: o << "role(" << q(s.path) << ", " << s.n << ")"; break;
    case Kind::Invite: o << "invite(" << q(s.path) << ")"; break;
    case Kind::Pass: o << "pass(" << s.n << ", " << s.m << ", " << s.k << ")"; break;
    case Kind::Lag: {
      const size_t bar = s.path.find('|');
      o << "lag(" << q(s.path.substr(0, bar)) << ", " << s.path.substr(bar + 1) << ", " << s.n << ")";
      break;
    }
    case Kind::Unwritable: o << "unwritable(" << q(s.path) << ", " << s.n << ")"; break;
    case Kind::HoldName: o << "holdName(" << q(s.path) << ", " << s.n << ")"; break;
    case Kind::Restart: o << "restart()"; break;
    case Kind::Kill: o << "kill(" << q(s.path) << ", " << s.n << ")"; break;
    case Kind::Resend: o << "resend()"; break;
    case Kind::RenameIntoFile: o << "renameIntoFile(" << q(s.path) << ", " << q(s.to) << w << ")"; break;
    case Kind::OrphanVersion: o << "orphanVersion(" << s.n << ")"; break;
    case Kind::Stranger: o << "stranger(" << q(s.path) << ", " << s.n << ")"; break;
    case Kind::Flood: o << "flood()"; break;
  }
  return o.str();
}

inline std::string scenarioCode(const Scenario& s) {
  std::string out = "{" + std::to_string(s.nodes) + ", {";
  for (size_t i = 0; i < s.steps.size(); ++i) out += (i ? ", " : "") + stepCode(s.steps[i]);
  return out + "}}";
}

// A step as the generator draws it, before the history gives it its paths:
// numbers a, b, c pick subjects by recency (0 is the entry touched last), so
// that changes act on what the changes just before them made.
struct Pick {
  Kind kind = Kind::Pass;
  int a = 0;
  int b = 0;
  int c = 0;
  int who = 0;  // among the members who may make the change
};

}  // namespace order
