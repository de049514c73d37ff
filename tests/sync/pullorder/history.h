// Record-order tests: a box's history built from a scenario's steps, as the provider records it (the records each member's client posts, numbered per kind and node, in the provider's order) and as the generator means it (the box every member should end up with).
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
#include "crypto/kelvox.h"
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

// Plays steps into a history: the records each change makes, numbered as the
// provider numbers them, and the model of the box they mean.
class HistoryBuilder {
 public:
  HistoryBuilder(int nodes, std::string boxKey, int64_t startMicros)
      : nodes_(nodes < 1 ? 1 : nodes), key_(std::move(boxKey)), clock_(startMicros) {
    h_.startMicros = startMicros;
    start();
  }

  // Plays one step; false when it is left out (its entry is not there, its
  // new path is taken, its member may not make it).
  bool apply(const Step& s) {
    ++step_;
    TimelineItem item;
    item.step = s;
    const bool applied = isChange(s.kind) ? change(s, item.text) : timelineStep(s, item);
    if (!applied) return false;  // its checks come before its first record
    item.records = made_;
    made_.clear();
    h_.timeline.push_back(std::move(item));
    return true;
  }

  History finish() {
    h_.endMicros = clock_;
    return std::move(h_);
  }

  // ------------------------------------------------------------ the model as it stands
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

 private:
  ModelMember* member(const std::string& email) {
    for (ModelMember& m : h_.members)
      if (m.email == email) return &m;
    return nullptr;
  }

  // ------------------------------------------------------------ records
  std::string hex32(int64_t n) const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032llX", static_cast<unsigned long long>(n));
    return buf;
  }
  std::pair<std::string, std::string> enc(const std::string& plain) {
    const std::string iv = hex32(++serial_ * 7919);
    int64_t err = 0;
    return {EncryptString("cbc-aes-256", plain, key_, &err, iv), "cbc-aes-256|" + iv};
  }
  std::string newObjectName() { return sha1Lower("object " + std::to_string(++serial_)); }

  // Numbers the record as the provider does: nodes in turn, each kind
  // counted per node over all boxes (so a box's own stream has gaps).
  Record& add(const std::string& table, Json body, const std::string& what) {
    const int64_t node = (turn_++ % nodes_) + 1;
    int64_t& last = lastId_[table + "|" + std::to_string(node)];
    last += 1 + ((turn_ * 7) % 5 == 0 ? 2 : 0);
    micro_ = std::max(micro_ + 1, clock_);
    Record r;
    r.table = table;
    r.node = node;
    r.id = last;
    r.micro = micro_;
    body["table"] = table;
    body["nodeId"] = std::to_string(node);
    body["id"] = std::to_string(last);
    body["microTime"] = std::to_string(micro_);
    r.json = std::move(body);
    r.step = step_;
    r.what = what;
    h_.records.push_back(std::move(r));
    made_.push_back(h_.records.size() - 1);
    return h_.records.back();
  }

  Record& userRecord(ModelMember& m) {
    auto [name, recipe] = enc("Name of " + m.email);
    const std::string iv = recipe.substr(recipe.find('|') + 1);
    int64_t err = 0;
    Record& r = add("users",
                    Json{{"roleNodeId", "1"}, {"roleId", std::to_string(m.role)}, {"email", m.email}, {"name", name},
                         {"notes", EncryptString("cbc-aes-256", "", key_, &err, iv)}, {"cipher", recipe}},
                    m.email + " joins as role " + std::to_string(m.role));
    m.node = r.node;
    m.id = r.id;
    return r;
  }

  Record& fileRecord(ModelEntry& e, const std::string& actor) {
    Json body{{"perms", std::to_string(e.folder ? kFolderPerms : kFilePerms)}, {"objectName", newObjectName()}};
    if (e.path.empty()) {
      body["name"] = "";
      body["cipher"] = enc("").second;
    } else {
      auto [hex, recipe] = enc(e.path);
      body["name"] = hex;
      body["cipher"] = recipe;
    }
    Record& r = add("files", std::move(body),
                    actor + " makes " + (e.folder ? "folder " : "file ") + (e.path.empty() ? "(top)" : e.path));
    e.node = r.node;
    e.id = r.id;
    return r;
  }

  // A version of the entry; with fileNode and fileId, of that file record instead (the entry keeps its versions).
  Record& versionRecord(ModelEntry& e, const std::string& actor, const std::string& content, int64_t fileNode = 0,
                        int64_t fileId = 0) {
    const std::string object = newObjectName();
    h_.objects[object] = content;
    const std::string parent = e.versions.empty() ? "" : e.versions.back().objectName;
    Record& r = add("versions",
                    Json{{"fileNodeId", std::to_string(fileNode ? fileNode : e.node)},
                         {"fileId", std::to_string(fileId ? fileId : e.id)},
                         {"size", std::to_string(content.size())},
                         {"modDate", "2025-12-31 12:00:00"},
                         {"chkSum", sha1Lower(content)},
                         {"email", actor},
                         {"parent", parent},
                         {"objectName", object},
                         {"cipher", "cbc-aes-256|" + hex32(++serial_)}},
                    actor + " sends a version of " + (fileId ? "file " + std::to_string(fileId) : e.path));
    if (!fileId) e.versions.push_back({r.node, r.id, object});
    return r;
  }

  Record& event(int64_t type, const std::string& actor, const std::string& subject, int64_t subjectNode,
                const std::string& d1, const std::string& d2, const std::string& what) {
    Json body{{"type", std::to_string(type)}, {"email", actor}, {"subject", subject},
              {"subjectNodeId", std::to_string(subjectNode)}};
    if (type == 0x2) {
      // One recipe for both details, as a client encrypts them.
      auto [h1, recipe] = enc(d1);
      int64_t err = 0;
      body["detail1"] = h1;
      body["detail2"] = EncryptString("cbc-aes-256", d2, key_, &err, recipe.substr(recipe.find('|') + 1));
      body["cipher"] = recipe;
    } else {
      body["detail1"] = d1;
      body["detail2"] = d2;
      body["cipher"] = "";
    }
    return add("events", std::move(body), what);
  }

  Record& fileEvent(int64_t type, const std::string& actor, const ModelEntry& e, const std::string& d1,
                    const std::string& d2, const std::string& what) {
    Record& r = event(type, actor, std::to_string(e.id), e.node, d1, d2, what);
    r.entry = entryIndex(e);
    return r;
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
  // An invited member's first request: the provider records its activation.
  void activate(ModelMember& m) {
    if (m.active) return;
    m.active = true;
    event(0x400, m.email, m.email, m.node, "", "", m.email + " takes the box in");
  }
  void newEntry(const std::string& path, bool folder, const std::string& by, const std::string& content) {
    ModelEntry e;
    e.folder = folder;
    setPath(e, path);
    const size_t made = h_.records.size();
    fileRecord(e, by);
    if (!folder) versionRecord(e, by, content);
    h_.entries.push_back(std::move(e));
    h_.records[made].entry = static_cast<int>(h_.entries.size() - 1);
    cameInto(h_.entries.size() - 1);
    touch(h_.entries.back());
  }
  // Deletes the entry as a member's client does: what lies below first, deepest first.
  void deleteTree(int i, const std::string& by) {
    const std::string top = entry(i).path;
    std::vector<size_t> tree;
    for (size_t j = 0; j < h_.entries.size(); ++j)
      if (!h_.entries[j].deleted && below(h_.entries[j].path, top)) tree.push_back(j);
    std::sort(tree.begin(), tree.end(), [&](size_t x, size_t y) { return h_.entries[x].path > h_.entries[y].path; });
    tree.push_back(static_cast<size_t>(i));
    // A folder deleted with what lay in a read-only folder cannot go while
    // that stays: its deletion waits for it, and is given up with it. What a
    // member deleted there before is kept too, by the path it had then, and
    // holds the folders it lay in the same way.
    for (TimelineItem& t : h_.timeline) {
      if (t.step.kind != Kind::Unwritable) continue;
      std::vector<size_t> kept = tree;
      for (size_t k : t.subtree)
        if (h_.entries[k].deleted && below(h_.entries[k].path, top)) kept.push_back(k);
      for (size_t k : kept) {
        if (std::find(t.subtree.begin(), t.subtree.end(), k) == t.subtree.end()) continue;
        for (size_t j : tree)
          if (h_.entries[j].folder && below(h_.entries[k].path, h_.entries[j].path) &&
              std::find(t.subtree.begin(), t.subtree.end(), j) == t.subtree.end() &&
              std::find(t.above.begin(), t.above.end(), j) == t.above.end())
            t.above.push_back(j);
      }
    }
    for (size_t j : tree) {
      ModelEntry& e = h_.entries[j];
      fileEvent(0x1, by, e, "", "", by + " deletes " + e.path);
      e.deleted = true;
    }
  }
  std::string content(const std::string& path) { return "version " + std::to_string(++serial_) + " of " + path + "\n"; }

  void start() {
    ModelMember owner{kOwner, 5};
    ModelMember me{kMe, 4};
    owner.active = me.active = true;
    h_.members = {owner, me};
    userRecord(h_.members[0]);
    userRecord(h_.members[1]);
    ModelEntry top;
    top.folder = true;
    setPath(top, "");
    fileRecord(top, kOwner);
    h_.entries.push_back(std::move(top));
    TimelineItem first;
    first.step = Step{};  // a pass of no passes: nothing for the runner but the records
    first.records = made_;
    first.text = "the box: its owner, this computer's user, its top folder";
    made_.clear();
    h_.timeline.push_back(std::move(first));
  }

  bool change(const Step& s, std::string& text) {
    if (s.kind == Kind::Role || s.kind == Kind::Invite) return memberChange(s, text);
    if (s.kind != Kind::RenameIntoFile && isHostile(s.kind)) return hostileChange(s, text, kOwner);
    const std::string by = actor(s.who);
    if (by.empty() || !applies(s)) return false;
    activate(*member(by));
    if (s.kind == Kind::RenameIntoFile) return hostileChange(s, text, by);
    const int e = live(s.path);
    switch (s.kind) {
      case Kind::NewFolder:
      case Kind::NewFile:
        newEntry(s.path, s.kind == Kind::NewFolder, by, content(s.path));
        text = by + " makes " + s.path;
        break;
      case Kind::NewVersion:
        versionRecord(entry(e), by, content(s.path));
        touch(entry(e));
        text = by + " changes " + s.path;
        break;
      case Kind::Rename: {
        fileEvent(0x2, by, entry(e), s.path, s.to, by + " renames " + s.path + " to " + s.to);
        // Into a folder a hostile record may have taken elsewhere here: the
        // client may find no folder there and leave the entry (and what lies
        // in it) where it was, so the paths it had count as touched too.
        bool intoHostile = false;
        for (const ModelEntry& x : h_.entries)
          if (x.folder && x.hostile)
            for (const std::string& p : x.paths)
              if (!p.empty() && (s.to == p || below(s.to, p))) intoHostile = true;
        if (intoHostile) {
          entry(e).intoHostile = true;
          for (ModelEntry& x : h_.entries)
            if (below(x.path, s.path)) x.intoHostile = true;
        }
        // Only a folder takes what lies below its path along: below a file's
        // path lies nothing of its own, only the trash of a folder that had
        // the name before it.
        if (entry(e).folder)
          for (ModelEntry& x : h_.entries) {
            // Where it was before a move given up here, it goes along too.
            if (x.leftBehind)
              for (const std::string& p : std::vector<std::string>(x.paths))
                if (below(p, s.path)) addPath(x, s.to + p.substr(s.path.size()));
            for (size_t k = 0, n = x.stayed.size(); k < n; ++k)
              if (below(x.stayed[k], s.path)) x.stayed.push_back(s.to + x.stayed[k].substr(s.path.size()));
            if (below(x.path, s.path)) {
              // Where a hostile record may have taken it in the folder, it
              // goes along with the folder too; the members' path stays the
              // one the history gives it.
              if (x.hostile)
                for (const std::string& p : std::vector<std::string>(x.paths))
                  if (p != x.path && below(p, s.path)) addPath(x, s.to + p.substr(s.path.size()));
              setPath(x, s.to + x.path.substr(s.path.size()));
            }
          }
        // What lies in a folder read-only past the hold bound cannot be
        // moved out of it here, nor that folder out of the folder it lies
        // in: the rename is given up at the bound and the entry keeps its
        // place, going along with the folder it lies in there when that is
        // renamed.
        if (inLongFault(static_cast<size_t>(e))) entry(e).stayed.push_back(s.path);
        setPath(entry(e), s.to);
        touch(entry(e));
        text = by + " renames " + s.path + " to " + s.to;
        break;
      }
      case Kind::Delete:
        text = by + " deletes " + s.path;
        deleteTree(e, by);
        break;
      case Kind::Restore:
        // The recovered file is new to the box: a new record and a version of the same bytes.
        newEntry(s.path, false, by, h_.objects[entry(restorable(s.path)).versions.back().objectName]);
        text = by + " restores " + s.path;
        break;
      default:  // ReplaceByFolder, RemakeFolder
        deleteTree(e, by);
        newEntry(s.path, true, by, "");
        text = by + (s.kind == Kind::RemakeFolder ? " deletes and makes again " : " replaces by a folder ") + s.path;
        break;
    }
    return true;
  }

  bool memberChange(const Step& s, std::string& text) {
    ModelMember* m = member(s.path);
    if (s.kind == Kind::Invite) {
      if (m || s.path.empty()) return false;
      h_.members.push_back(ModelMember{s.path, 4});
      userRecord(h_.members.back());
      text = std::string(kOwner) + " invites " + s.path;
      return true;
    }
    if (!m || m->email == kOwner || m->email == kMe || m->email == kFlooder || s.n < 1 || s.n > 4 || s.n == m->role)
      return false;
    event(0x10, kOwner, m->email, m->node, std::to_string(m->role), std::to_string(s.n),
          std::string(kOwner) + " gives " + m->email + " role " + std::to_string(s.n));
    m->role = s.n;
    text = m->email + " gets role " + std::to_string(s.n);
    return true;
  }

  bool hostileChange(const Step& s, std::string& text, const std::string& by) {
    const int e = live(s.path);
    switch (s.kind) {
      case Kind::RenameIntoFile: {
        Record& r = fileEvent(0x2, by, entry(e), s.path, s.to, by + " renames " + s.path + " to " + s.to);
        // Held until the hold bound (a record still to come might move the
        // file out of the way), holding nothing of its own file back.
        r.hostile = r.staysHeld = true;
        entry(e).hostile = true;
        entry(e).paths.push_back(s.to);  // where a client may take it
        text = by + " renames " + s.path + " below the file " + parentOf(s.to);
        break;
      }
      case Kind::OrphanVersion: {
        ModelEntry never;
        never.path = "(a file that never comes)";
        Record& r = versionRecord(never, kOwner, "orphan", 1, kNeverFile + positive(s.n) % 16);
        r.hostile = r.staysHeld = true;
        text = "a version of a file that never comes";
        break;
      }
      case Kind::Stranger: {
        const bool renames = positive(s.n) % 2 == 1;
        if (e <= 0 || (!renames && entry(e).folder)) return false;
        ModelEntry& x = entry(e);
        if (renames) {
          const std::string to = join(parentOf(x.path), "stranger-" + baseOf(x.path));
          Record& r = fileEvent(0x2, kStranger, x, x.path, to, std::string(kStranger) + " renames " + x.path);
          r.hostile = true;
          x.paths.push_back(to);
        } else {
          ModelEntry copy = x;  // the model keeps the members' versions only
          Record& r = versionRecord(copy, kStranger, "from a stranger\n", x.node, x.id);
          r.hostile = true;
        }
        x.hostile = true;
        text = std::string(kStranger) + (renames ? " renames " : " sends a version of ") + x.path;
        break;
      }
      case Kind::Flood: {
        if (!member(kFlooder)) {
          h_.members.push_back(ModelMember{kFlooder, 4});
          userRecord(h_.members.back());
        }
        activate(*member(kFlooder));
        ModelEntry never;
        for (int i = 0; i < kFloodRecords; ++i) {
          Record& r = versionRecord(never, kFlooder, "flood", 1, kNeverFile + 100);
          r.hostile = r.staysHeld = true;
        }
        text = std::string(kFlooder) + " floods the box with " + std::to_string(kFloodRecords) + " versions";
        break;
      }
      default:
        return false;
    }
    h_.hostile = true;
    return true;
  }

  bool timelineStep(const Step& s, TimelineItem& item) {
    switch (s.kind) {
      case Kind::Pass: {
        const int64_t advance = advanceSeconds()[static_cast<size_t>(positive(s.n)) % advanceSeconds().size()];
        const int passes = 1 + positive(s.k) % 3;
        for (int i = 0; i < passes; ++i) {
          clock_ += advance * 1000000;
          item.passTimes.push_back(clock_);
        }
        item.text = std::to_string(passes) + " pass(es), " + std::to_string(advance) + " s apart, delivery " +
                    std::to_string(s.m);
        return true;
      }
      case Kind::Lag:
        if (s.n < 1) return false;
        item.text = "the stream " + s.path + " lags " + std::to_string(s.n) + " passes";
        return true;
      case Kind::Unwritable:
        if (s.path.empty() || !liveFolder(s.path)) return false;
        for (size_t j = 0; j < h_.entries.size(); ++j)
          if (!h_.entries[j].deleted && (h_.entries[j].path == s.path || below(h_.entries[j].path, s.path)))
            item.subtree.push_back(j);
        item.folder = live(s.path);
        // What a member moved out of it since the last pass still lies in it
        // here when the fault begins: the rename's record comes later, and
        // past the bound the rename is given up, the entry (and what it
        // holds) staying in the folder.
        // So does what a member moved into it since the last pass: that
        // rename is given up too, and the entry stays where it was, going
        // along with the folder it lies in there when that is renamed.
        // The same for a rename before the last pass whose record, or a
        // record of the entry or of what lies in it that came before it, a
        // late stream has kept from every pass since: the rename cannot be
        // made here before the fault begins.
        if (s.n == 0)
          for (size_t t = h_.timeline.size(), passed = 0; t-- > 0;) {
            const TimelineItem& moved = h_.timeline[t];
            if (moved.step.kind == Kind::Pass) ++passed;
            if (moved.step.kind != Kind::Rename) continue;
            const bool from = moved.step.path == s.path || below(moved.step.path, s.path);
            const bool into = moved.step.to == s.path || below(moved.step.to, s.path);
            if (from == into) continue;
            for (size_t r : moved.records) {
              if (h_.records[r].entry < 0) continue;
              const size_t k = static_cast<size_t>(h_.records[r].entry);
              if (passed > 0 && (h_.entries[k].path != moved.step.to || !lateAtFault(t, r, k))) continue;
              for (size_t j = 0; j < h_.entries.size(); ++j)
                if (!h_.entries[j].deleted && (j == k || below(h_.entries[j].path, h_.entries[k].path))) {
                  if (into) leftBehind(h_.entries[j], moved.step.path, t);
                  if (std::find(item.subtree.begin(), item.subtree.end(), j) == item.subtree.end())
                    item.subtree.push_back(j);
                }
            }
          }
        if (s.n == 0) h_.longFault = true;
        item.text = s.path + " read-only " +
                    (s.n == 0 ? std::string("past the hold bound") : "for " + std::to_string(s.n) + " passes");
        return true;
      case Kind::HoldName:
        if (s.path.empty() || s.n < 1) return false;
        item.text = "a file of the user's holds " + s.path + " for " + std::to_string(s.n) + " passes";
        return true;
      case Kind::Restart:
        item.text = "restart";
        return true;
      case Kind::Resend:
        item.text = "the next pass's first reply is the last one again";
        return true;
      case Kind::Kill:
        if (s.n < 1) return false;
        item.text = "the next pass is killed at " + s.path + ", passage " + std::to_string(s.n);
        return true;
      default:
        return false;
    }
  }

  int nodes_;
  std::string key_;
  History h_;
  int64_t clock_ = 0;
  int64_t micro_ = 0;
  int64_t turn_ = 0;
  int64_t serial_ = 0;
  int touches_ = 0;
  int step_ = 0;
  std::map<std::string, int64_t> lastId_;
  std::vector<size_t> made_;

};

inline History buildHistory(const Scenario& s, const std::string& boxKey, int64_t startMicros) {
  HistoryBuilder b(s.nodes, boxKey, startMicros);
  for (const Step& step : s.steps) (void)b.apply(step);
  return b.finish();
}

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
