// Record-order tests: the history of a box (the records the provider has, in its order, and the steps of its timeline) and the model of the box it means: its entries and the paths they had, its members, and what a step finds there.
#pragma once
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "crypto/hash.h"
#include "sync/pullorder/steps.h"

namespace order {

// Perms a member's client posts for a folder and a file (the execute bit known, not set).
inline constexpr int64_t kFolderPerms = 0x2004000;
inline constexpr int64_t kFilePerms = 0x2002000;
// The box's owner, this computer's user and the members who may be invited.
inline const char* const kOwner = "owner@vantoro.test";
inline const char* const kMe = "me@vantoro.test";
inline const char* const kStranger = "stranger@elsewhere.test";
inline const char* const kFlooder = "flood@vantoro.test";
inline const std::vector<std::string>& inviteePool() {
  static const std::vector<std::string> pool{"ann@vantoro.test", "bob@vantoro.test", "cid@vantoro.test"};
  return pool;
}
// More records than the held list keeps over all boxes (20,000), and by
// more than the 256 holds between two counts of it.
inline constexpr int kFloodRecords = 20600;
// Record numbers no file record of a history reaches: versions of such a file wait for good.
inline constexpr int64_t kNeverFile = 800000;

struct Record {
  std::string table;
  int64_t node = 0;
  int64_t id = 0;
  int64_t micro = 0;
  Json json;             // as a pull reply carries it: every member a string
  int step = -1;         // the step that made it; -1 for the box's start
  bool hostile = false;  // no member's client sends it
  bool staysHeld = false;  // may still wait when the pull is quiet: what it needs never comes, or not before the bound
  int entry = -1;        // the model's entry a file record or file event is of (-1: none)
  std::string what;      // the change, readable
};

struct ModelVersion {
  int64_t node = 0;
  int64_t id = 0;
  std::string objectName;
};
struct ModelEntry {
  int64_t node = 0;
  int64_t id = 0;
  std::string path;
  bool folder = false;
  bool deleted = false;
  std::vector<ModelVersion> versions;
  int touched = 0;
  std::vector<std::string> paths;  // every path it had
  bool hostile = false;            // a hostile record is about it
  bool intoHostile = false;        // a member moved it into a folder a hostile record may have taken elsewhere
  bool leftBehind = false;         // its move into a folder read-only past the hold bound may be given up here
  // Where a rename of it out of such a folder (or of that folder itself),
  // given up here, left it, and where the renames of the folders it lay in
  // took it since: compared nowhere, and apart from `paths`, which the
  // generator draws held names from.
  std::vector<std::string> stayed;
};
struct ModelMember {
  std::string email;
  int64_t role = 0;
  int64_t node = 0;
  int64_t id = 0;
  bool active = false;  // has made a request (the provider then records its activation)
};

// One step of the timeline as the runner meets it.
struct TimelineItem {
  Step step;
  std::vector<size_t> records;     // the records the provider has from this step on
  std::vector<int64_t> passTimes;  // Pass: the clock (micros) of each pass
  std::vector<size_t> subtree;     // Unwritable: the entries in that folder then (itself too)
  std::vector<size_t> above;       // Unwritable: folders above what lay in it, deleted with it
  int folder = -1;                 // Unwritable: the read-only folder's entry
  std::string text;                // readable
};

struct History {
  std::vector<Record> records;  // in the provider's order
  std::vector<TimelineItem> timeline;
  std::vector<ModelEntry> entries;  // entries[0] is the box's top folder
  std::vector<ModelMember> members;
  std::map<std::string, std::string> objects;  // object name -> plain bytes
  int64_t startMicros = 0;
  int64_t endMicros = 0;
  bool hostile = false;
  bool longFault = false;  // a fault outlasts the hold bound
};

// Lower-case hex SHA-1 of bytes.
inline std::string sha1Lower(const std::string& bytes) {
  std::string h = HashOfString(bytes, "sha-1");
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// The paths `places` come to as each rename of the timeline after item `t`
// takes along what lies below its path: where an entry may lie here when a
// change that would have moved it away is given up (what is not moved goes
// along with the folder it lies in).
inline std::vector<std::string> carriedAlong(const std::vector<TimelineItem>& timeline, size_t t,
                                             std::vector<std::string> places) {
  for (size_t u = t + 1; u < timeline.size(); ++u) {
    const Step& r = timeline[u].step;
    if (r.kind != Kind::Rename) continue;
    for (size_t i = 0, n = places.size(); i < n; ++i)
      if (places[i].compare(0, r.path.size() + 1, r.path + "/") == 0)
        places.push_back(r.to + places[i].substr(r.path.size()));
  }
  return places;
}

// The model of the box a history builds as it stands: its entries, where
// they lie and lay, its members, and what a step finds there. The records
// that make it are the builder's (HistoryBuilder).
class HistoryModel {
 public:
  const History& now() const { return h_; }
  static std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  static std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  static std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  static bool below(const std::string& path, const std::string& folder) {
    return folder.empty() ? !path.empty() : path.compare(0, folder.size() + 1, folder + "/") == 0;
  }
  // The live entry at `path`, or -1.
  int live(const std::string& path) const {
    for (size_t i = 0; i < h_.entries.size(); ++i)
      if (!h_.entries[i].deleted && h_.entries[i].path == path) return static_cast<int>(i);
    return -1;
  }
  bool liveFolder(const std::string& path) const {
    const int i = live(path);
    return i >= 0 && h_.entries[static_cast<size_t>(i)].folder;
  }
  // The members who may make a change (not this computer's user, not the flooder).
  std::vector<std::string> writers() const {
    std::vector<std::string> out;
    for (const ModelMember& m : h_.members)
      if (m.email != kMe && m.email != kFlooder && (m.role == 1 || m.role == 2 || m.role == 4 || m.role == 5))
        out.push_back(m.email);
    return out;
  }
  const ModelMember* member(const std::string& email) const {
    for (const ModelMember& m : h_.members)
      if (m.email == email) return &m;
    return nullptr;
  }

 protected:
  ModelMember* member(const std::string& email) {
    for (ModelMember& m : h_.members)
      if (m.email == email) return &m;
    return nullptr;
  }
  // The place of `e` among the model's entries; -1 for an entry that is not one of them (a copy).
  int entryIndex(const ModelEntry& e) const {
    const ModelEntry* first = h_.entries.data();
    return &e >= first && &e < first + h_.entries.size() ? static_cast<int>(&e - first) : -1;
  }

  // Whether the record `rec`, which the provider has from timeline item
  // `releasedAt` on, is still to come here now: its stream lagged through
  // every pass since (as the provider lags a stream, see OrderProvider::lag).
  bool stillToCome(size_t rec, size_t releasedAt) const {
    const Record& r = h_.records[rec];
    const std::string stream = r.table + "|" + std::to_string(r.node);
    std::map<std::string, int> lags;
    for (size_t u = 0; u < h_.timeline.size(); ++u) {
      const TimelineItem& item = h_.timeline[u];
      if (item.step.kind == Kind::Lag) lags[item.step.path] = std::max(lags[item.step.path], item.step.n);
      if (item.step.kind != Kind::Pass) continue;
      for (size_t p = 0; p < item.passTimes.size(); ++p) {
        for (auto it = lags.begin(); it != lags.end();) it = --it->second < 0 ? lags.erase(it) : std::next(it);
        if (u > releasedAt && !lags.count(stream)) return false;
      }
    }
    return true;
  }
  // Whether the rename record `rec` of entry `k`, made at timeline item `t`,
  // cannot have been made here yet: it is still to come, or a record before
  // it of the entry or of what lies in it now (which it waits behind) is.
  bool lateAtFault(size_t t, size_t rec, size_t k) const {
    if (stillToCome(rec, t)) return true;
    const std::string& path = h_.entries[k].path;
    for (size_t u = 0; u <= t; ++u)
      for (size_t r : h_.timeline[u].records) {
        const int e = h_.records[r].entry;
        if (r == rec || e < 0) continue;
        const std::string& p = h_.entries[static_cast<size_t>(e)].path;
        if ((p == path || below(p, path)) && stillToCome(r, u)) return true;
      }
    return false;
  }

  // ------------------------------------------------------------ the model's changes
  ModelEntry& entry(int i) { return h_.entries[static_cast<size_t>(i)]; }
  void touch(ModelEntry& e) {
    // The folder it lies in counts as touched too, just before it: a folder
    // just made is where the next changes go.
    ++touches_;
    for (ModelEntry& f : h_.entries)
      if (!f.deleted && f.folder && f.path == parentOf(e.path) && !e.path.empty()) f.touched = touches_;
    e.touched = ++touches_;
  }
  void setPath(ModelEntry& e, const std::string& path) {
    e.path = path;
    if (std::find(e.paths.begin(), e.paths.end(), path) == e.paths.end()) e.paths.push_back(path);
    if (!h_.entries.empty() && &e >= h_.entries.data() && &e < h_.entries.data() + h_.entries.size())
      cameInto(static_cast<size_t>(&e - h_.entries.data()));
  }
  // An entry whose move away from `from` (the timeline's step `t`) may be
  // given up here: where it was goes along with the folders renamed since,
  // and with those renamed later.
  void leftBehind(ModelEntry& e, const std::string& from, size_t t) {
    std::vector<std::string> places;
    for (const std::string& p : e.paths)
      if (p == from || below(p, from)) places.push_back(p);
    for (const std::string& p : carriedAlong(h_.timeline, t, places)) addPath(e, p);
    e.leftBehind = true;
  }
  // A path the entry may have besides the one the members give it (where a
  // hostile record may have taken it): counted among its paths only.
  static void addPath(ModelEntry& e, const std::string& path) {
    if (std::find(e.paths.begin(), e.paths.end(), path) == e.paths.end()) e.paths.push_back(path);
  }
  // What comes into a folder read-only past the hold bound (moved there, or
  // made at its path) cannot be put there either: given up at the bound, it
  // counts as what lay in it, with every path it has. The folder renamed
  // since stays read-only under its new name, and what comes into it there
  // counts too.
  void cameInto(size_t index) {
    const std::string& path = h_.entries[index].path;
    auto into = [&](const std::string& folder) { return path == folder || below(path, folder); };
    for (TimelineItem& t : h_.timeline) {
      if (t.step.kind != Kind::Unwritable || t.step.n != 0) continue;
      const ModelEntry* folder = t.folder > 0 ? &h_.entries[static_cast<size_t>(t.folder)] : nullptr;
      if ((into(t.step.path) || (folder && !folder->deleted && into(folder->path))) &&
          std::find(t.subtree.begin(), t.subtree.end(), index) == t.subtree.end())
        t.subtree.push_back(index);
    }
  }
  // Whether the entry counts as what lies in a folder read-only past the hold bound.
  bool inLongFault(size_t index) const {
    for (const TimelineItem& t : h_.timeline)
      if (t.step.kind == Kind::Unwritable && t.step.n == 0 &&
          std::find(t.subtree.begin(), t.subtree.end(), index) != t.subtree.end())
        return true;
    return false;
  }
  // The member who makes a change ("" the owner): one who may write now, or "".
  std::string actor(const std::string& who) const {
    const std::string email = who.empty() ? kOwner : who;
    const std::vector<std::string> w = writers();
    return std::find(w.begin(), w.end(), email) == w.end() ? "" : email;
  }
  // The deleted file a restore gives back (the last one of that path), or -1.
  int restorable(const std::string& path) const {
    int gone = -1;
    for (size_t i = 0; i < h_.entries.size(); ++i)
      if (h_.entries[i].deleted && !h_.entries[i].folder && h_.entries[i].path == path && !h_.entries[i].versions.empty())
        gone = static_cast<int>(i);
    return gone;
  }
  // Whether a member's change finds what it acts on, and room where it goes.
  bool applies(const Step& s) const {
    const int e = live(s.path);
    const bool folder = e >= 0 && h_.entries[static_cast<size_t>(e)].folder;
    switch (s.kind) {
      case Kind::NewFolder:
      case Kind::NewFile:
        return e < 0 && !s.path.empty() && liveFolder(parentOf(s.path));
      case Kind::NewVersion:
        return e >= 0 && !folder;
      case Kind::Rename:
        return e > 0 && !s.to.empty() && s.to != s.path && live(s.to) < 0 && liveFolder(parentOf(s.to)) &&
               !below(s.to, s.path);
      case Kind::Delete:
        return e > 0;
      case Kind::Restore:
        return restorable(s.path) >= 0 && e < 0 && liveFolder(parentOf(s.path));
      case Kind::ReplaceByFolder:
      case Kind::RemakeFolder:
        return e > 0 && folder == (s.kind == Kind::RemakeFolder);
      case Kind::RenameIntoFile: {
        const int file = live(parentOf(s.to));
        return e > 0 && file >= 0 && !h_.entries[static_cast<size_t>(file)].folder && live(s.to) < 0 &&
               !below(s.to, s.path);
      }
      default:
        return false;
    }
  }

  History h_;
  int touches_ = 0;
};

// The history as a failure shows it: the timeline with the records each step made.
inline std::string historyText(const History& h, size_t maxRecordsPerStep = 12) {
  std::string out;
  for (const TimelineItem& item : h.timeline) {
    out += "  " + item.text + "\n";
    size_t shown = 0;
    for (size_t i : item.records) {
      if (shown++ == maxRecordsPerStep) {
        out += "      ... " + std::to_string(item.records.size() - maxRecordsPerStep) + " more\n";
        break;
      }
      const Record& r = h.records[i];
      out += "      " + r.table + " " + std::to_string(r.node) + "/" + std::to_string(r.id) + ": " + r.what + "\n";
    }
  }
  return out;
}

}  // namespace order
