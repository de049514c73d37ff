// Record-order tests: one step of a box's timeline (a member's change, a pull pass and how its replies come, a fault on this computer, a restart or a kill) and the scenario they make, in a form a test table can spell out and a failure can print.
#pragma once
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace order {

// What a step does. The numbers a, b, c (and who) pick their subjects by
// recency: 0 is the entry touched last, so that a step acts on what the
// steps just before it made, and a step whose pick fails is left out when
// the history is built (a shrunk list of steps is still a history).
enum class Kind : int {
  // A member's change, as that member's client posts it.
  NewFolder,        // a: folder it goes in, b: name
  NewFile,          // a: folder it goes in, b: name (a new file and its first version)
  NewVersion,       // a: file
  Rename,           // a: file or folder, b: new name in the same folder
  Move,             // a: file or folder, b: folder it goes into (same name)
  Delete,           // a: file or folder (a folder with all below it, deepest first)
  Restore,          // a: deleted file, given back under its name (a new file and version)
  ReplaceByFolder,  // a: file, deleted and a folder of its name made
  RemakeFolder,     // a: folder, deleted and made again under its name
  Role,             // a: member, b: role
  Invite,           // a: a member not yet in the box
  // How the changes reach this computer.
  Pass,  // a: clock advance before it, b: delivery (0: whole and in order), c: passes more
  Lag,   // a: kind, b: node: that stream delivers nothing in the next c + 1 passes
  // Faults on this computer, healed after b + 1 passes (Unwritable: b = 4 outlasts the hold bound).
  Unwritable,  // a: folder made read-only
  HoldName,    // a: a path the history uses, held by a file of the user's
  // Lives.
  Restart,  // the next pass runs in a fresh process
  Kill,     // the next pass is killed at crash point a, its b + 1-th passage
  Resend,   // the next pass's first reply is the last reply given, sent again
  // Hostile records: no member's client sends them.
  RenameIntoFile,  // a: file or folder renamed below the regular file b
  OrphanVersion,   // a version of a file that never comes
  Stranger,        // a: file, b: 0 a version, 1 a rename, by someone not in the box
  Flood,           // a member sends more records than the held list keeps, all to be held
};

struct Step {
  Kind kind = Kind::Pass;
  int a = 0;
  int b = 0;
  int c = 0;
  int who = 0;  // the member who makes a change (among those who may)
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
                                               "records"};
  return points;
}
inline const std::vector<int64_t>& advanceSeconds() {
  static const std::vector<int64_t> seconds{0, 3, 12, 60, 300, 700};
  return seconds;
}

inline int indexOf(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return 0;
}
inline const std::string& nameAt(const std::vector<std::string>& names, int i) {
  return names[static_cast<size_t>(i < 0 ? -i : i) % names.size()];
}

// The steps as a table of cases spells them.
inline Step newFolder(int in, const std::string& name, int who = 0) {
  return {Kind::NewFolder, in, indexOf(folderNames(), name), 0, who};
}
inline Step newFile(int in, const std::string& name, int who = 0) {
  return {Kind::NewFile, in, indexOf(fileNames(), name), 0, who};
}
inline Step newVersion(int file, int who = 0) { return {Kind::NewVersion, file, 0, 0, who}; }
// The new name is taken from the pool of the renamed entry's kind.
inline Step rename(int entry, int name, int who = 0) { return {Kind::Rename, entry, name, 0, who}; }
inline Step renameFolder(int entry, const std::string& name, int who = 0) {
  return rename(entry, indexOf(folderNames(), name), who);
}
inline Step renameFile(int entry, const std::string& name, int who = 0) {
  return rename(entry, indexOf(fileNames(), name), who);
}
inline Step moveInto(int entry, int folder, int who = 0) { return {Kind::Move, entry, folder, 0, who}; }
inline Step remove(int entry, int who = 0) { return {Kind::Delete, entry, 0, 0, who}; }
inline Step restore(int deleted, int who = 0) { return {Kind::Restore, deleted, 0, 0, who}; }
inline Step replaceByFolder(int file, int who = 0) { return {Kind::ReplaceByFolder, file, 0, 0, who}; }
inline Step remakeFolder(int folder, int who = 0) { return {Kind::RemakeFolder, folder, 0, 0, who}; }
inline Step role(int member, int roleId) { return {Kind::Role, member, roleId, 0, 0}; }
inline Step invite(int member) { return {Kind::Invite, member, 0, 0, 0}; }
inline Step pass(int advance = 0, int delivery = 0, int more = 0) { return {Kind::Pass, advance, delivery, more, 0}; }
inline Step lag(int kind, int node, int passes) { return {Kind::Lag, kind, node, passes, 0}; }
inline Step unwritable(int folder, int passes) { return {Kind::Unwritable, folder, passes, 0, 0}; }
inline Step holdName(int path, int passes) { return {Kind::HoldName, path, passes, 0, 0}; }
inline Step restart() { return {Kind::Restart, 0, 0, 0, 0}; }
inline Step resend() { return {Kind::Resend, 0, 0, 0, 0}; }
inline Step kill(const std::string& point, int passage) {
  return {Kind::Kill, indexOf(crashPoints(), point), passage, 0, 0};
}
inline Step renameIntoFile(int entry, int file) { return {Kind::RenameIntoFile, entry, file, 0, 0}; }
inline Step orphanVersion(int n = 0) { return {Kind::OrphanVersion, n, 0, 0, 0}; }
inline Step stranger(int entry, int what) { return {Kind::Stranger, entry, what, 0, 0}; }
inline Step flood(int size = 0) { return {Kind::Flood, size, 0, 0, 0}; }

// The step as the table spells it (the code that makes it again).
inline std::string stepCode(const Step& s) {
  std::ostringstream o;
  const std::string w = s.who != 0 ? ", " + std::to_string(s.who) : "";
  auto q = [](const std::string& t) { return "\"" + t + "\""; };
  switch (s.kind) {
    case Kind::NewFolder: o << "newFolder(" << s.a << ", " << q(nameAt(folderNames(), s.b)) << w << ")"; break;
    case Kind::NewFile: o << "newFile(" << s.a << ", " << q(nameAt(fileNames(), s.b)) << w << ")"; break;
    case Kind::NewVersion: o << "newVersion(" << s.a << w << ")"; break;
    case Kind::Rename: o << "rename(" << s.a << ", " << s.b << w << ")"; break;
    case Kind::Move: o << "moveInto(" << s.a << ", " << s.b << w << ")"; break;
    case Kind::Delete: o << "remove(" << s.a << w << ")"; break;
    case Kind::Restore: o << "restore(" << s.a << w << ")"; break;
    case Kind::ReplaceByFolder: o << "replaceByFolder(" << s.a << w << ")"; break;
    case Kind::RemakeFolder: o << "remakeFolder(" << s.a << w << ")"; break;
    case Kind::Role: o << "role(" << s.a << ", " << s.b << ")"; break;
    case Kind::Invite: o << "invite(" << s.a << ")"; break;
    case Kind::Pass: o << "pass(" << s.a << ", " << s.b << ", " << s.c << ")"; break;
    case Kind::Lag: o << "lag(" << s.a << ", " << s.b << ", " << s.c << ")"; break;
    case Kind::Unwritable: o << "unwritable(" << s.a << ", " << s.b << ")"; break;
    case Kind::HoldName: o << "holdName(" << s.a << ", " << s.b << ")"; break;
    case Kind::Restart: o << "restart()"; break;
    case Kind::Resend: o << "resend()"; break;
    case Kind::Kill: o << "kill(" << q(nameAt(crashPoints(), s.a)) << ", " << s.b << ")"; break;
    case Kind::RenameIntoFile: o << "renameIntoFile(" << s.a << ", " << s.b << ")"; break;
    case Kind::OrphanVersion: o << "orphanVersion(" << s.a << ")"; break;
    case Kind::Stranger: o << "stranger(" << s.a << ", " << s.b << ")"; break;
    case Kind::Flood: o << "flood(" << s.a << ")"; break;
  }
  return o.str();
}

inline std::string scenarioCode(const Scenario& s) {
  std::string out = "{" + std::to_string(s.nodes) + ", {";
  for (size_t i = 0; i < s.steps.size(); ++i) out += (i ? ", " : "") + stepCode(s.steps[i]);
  return out + "}}";
}

}  // namespace order
