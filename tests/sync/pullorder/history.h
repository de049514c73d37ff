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
  bool staysHeld = false;  // waits for good: what it needs never comes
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
  std::vector<size_t> records;        // the records the provider has from this step on
  std::vector<int64_t> passTimes;     // Pass: the clock (micros) of each pass
  std::string path;                   // Unwritable, HoldName: the path it acts on
  std::vector<size_t> subtree;        // Unwritable: the entries in that folder then (itself too)
  std::string stream;                 // Lag: "table|node"
  std::string text;                   // readable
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

class HistoryBuilder {
 public:
  HistoryBuilder(const Scenario& s, std::string boxKey, int64_t startMicros)
      : scenario_(s), key_(std::move(boxKey)), clock_(startMicros) {
    h_.startMicros = startMicros;
  }

  History build() {
    start();
    for (size_t i = 0; i < scenario_.steps.size(); ++i) {
      step_ = static_cast<int>(i) + 1;
      apply(scenario_.steps[i]);
    }
    resolveHeldNames();
    h_.endMicros = clock_;
    return std::move(h_);
  }

 private:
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
    const int64_t node = (turn_++ % scenario_.nodes) + 1;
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
    r.step = step_ == 0 ? -1 : step_;
    r.what = what;
    h_.records.push_back(std::move(r));
    made_.push_back(h_.records.size() - 1);
    return h_.records.back();
  }

  Record& userRecord(ModelMember& m) {
    auto [name, recipe] = enc("Name of " + m.email);
    auto [notes, recipe2] = enc("");
    (void)recipe2;
    Record& r = add("users",
                    Json{{"roleNodeId", "1"}, {"roleId", std::to_string(m.role)}, {"email", m.email}, {"name", name},
                         {"notes", notes}, {"cipher", recipe}},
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

  Record& versionRecord(ModelEntry& e, const std::string& actor, const std::string& content,
                        int64_t fileNode = 0, int64_t fileId = 0) {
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
      auto [h1, recipe] = enc(d1);
      // One recipe for both details, as a client encrypts them.
      const std::string iv = recipe.substr(recipe.find('|') + 1);
      int64_t err = 0;
      body["detail1"] = h1;
      body["detail2"] = EncryptString("cbc-aes-256", d2, key_, &err, iv);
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
    return event(type, actor, std::to_string(e.id), e.node, d1, d2, what);
  }

  // ------------------------------------------------------------ the model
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
  bool taken(const std::string& path) const {
    for (const ModelEntry& e : h_.entries)
      if (!e.deleted && e.path == path) return true;
    return false;
  }
  // The live (or deleted) entries that pass `fits`, the most recently touched first.
  template <typename Fits>
  std::vector<size_t> candidates(Fits fits) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < h_.entries.size(); ++i)
      if (fits(h_.entries[i])) out.push_back(i);
    std::stable_sort(out.begin(), out.end(),
                     [&](size_t x, size_t y) { return h_.entries[x].touched > h_.entries[y].touched; });
    return out;
  }
  static int pick(const std::vector<size_t>& c, int sel) {
    if (c.empty()) return -1;
    return static_cast<int>(c[static_cast<size_t>(sel < 0 ? -sel : sel) % c.size()]);
  }
  ModelEntry& entry(int i) { return h_.entries[static_cast<size_t>(i)]; }
  void touch(ModelEntry& e) {
    // The folder it lies in counts as touched too, just before it: a folder
    // just made is where the next changes go.
    const std::string parent = parentOf(e.path);
    ++touches_;
    for (ModelEntry& f : h_.entries)
      if (!f.deleted && f.folder && f.path == parent && !e.path.empty()) f.touched = touches_;
    e.touched = ++touches_;
  }
  void setPath(ModelEntry& e, const std::string& path) {
    e.path = path;
    if (std::find(e.paths.begin(), e.paths.end(), path) == e.paths.end()) e.paths.push_back(path);
    allPaths_.insert(path);
  }
  ModelMember* member(const std::string& email) {
    for (ModelMember& m : h_.members)
      if (m.email == email) return &m;
    return nullptr;
  }
  // The member who makes a change: one who may write, not this computer's user.
  std::string writer(int who) {
    std::vector<ModelMember*> writers;
    for (ModelMember& m : h_.members)
      if (m.email != kMe && m.email != kFlooder && (m.role == 1 || m.role == 2 || m.role == 4 || m.role == 5))
        writers.push_back(&m);
    ModelMember* m = writers[static_cast<size_t>(who < 0 ? -who : who) % writers.size()];
    activate(*m);
    return m->email;
  }
  // An invited member's first request: the provider records its activation.
  void activate(ModelMember& m) {
    if (m.active) return;
    m.active = true;
    event(0x400, m.email, m.email, m.node, "", "", m.email + " takes the box in");
  }

  void newEntry(const std::string& path, bool folder, const std::string& actor, const std::string& content) {
    ModelEntry e;
    e.folder = folder;
    setPath(e, path);
    fileRecord(e, actor);
    if (!folder) versionRecord(e, actor, content);
    h_.entries.push_back(std::move(e));
    touch(h_.entries.back());
  }

  // Deletes the entry as a member's client does: what lies below first, deepest first.
  void deleteTree(int i, const std::string& actor) {
    const std::string top = entry(i).path;
    std::vector<size_t> tree;
    for (size_t j = 0; j < h_.entries.size(); ++j)
      if (!h_.entries[j].deleted && below(h_.entries[j].path, top)) tree.push_back(j);
    std::sort(tree.begin(), tree.end(),
              [&](size_t x, size_t y) { return h_.entries[x].path > h_.entries[y].path; });
    tree.push_back(static_cast<size_t>(i));
    for (size_t j : tree) {
      ModelEntry& e = h_.entries[j];
      fileEvent(0x1, actor, e, "", "", actor + " deletes " + e.path);
      e.deleted = true;
    }
  }

  std::string content(const std::string& path) { return "version " + std::to_string(++serial_) + " of " + path + "\n"; }

  void start() {
    step_ = 0;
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
    TimelineItem start;
    start.step = Step{Kind::NewFolder, 0, 0, 0, 0};
    start.records = made_;
    start.text = "the box: its owner, this computer's user, its top folder";
    made_.clear();
    h_.timeline.push_back(std::move(start));
  }

  // ------------------------------------------------------------ the steps
  bool change(const Step& s, std::string& text) {
    auto liveFolder = [](const ModelEntry& e) { return !e.deleted && e.folder; };
    auto liveFile = [](const ModelEntry& e) { return !e.deleted && !e.folder; };
    auto liveEntry = [](const ModelEntry& e) { return !e.deleted && !e.path.empty(); };
    switch (s.kind) {
      case Kind::NewFolder:
      case Kind::NewFile: {
        const int f = pick(candidates(liveFolder), s.a);
        const bool folder = s.kind == Kind::NewFolder;
        const std::string path = join(entry(f).path, nameAt(folder ? folderNames() : fileNames(), s.b));
        if (taken(path)) return false;
        const std::string actor = writer(s.who);
        newEntry(path, folder, actor, content(path));
        text = actor + " makes " + path;
        return true;
      }
      case Kind::NewVersion: {
        const int f = pick(candidates(liveFile), s.a);
        if (f < 0) return false;
        const std::string actor = writer(s.who);
        versionRecord(entry(f), actor, content(entry(f).path));
        touch(entry(f));
        text = actor + " changes " + entry(f).path;
        return true;
      }
      case Kind::Rename:
      case Kind::Move: {
        const int e = pick(candidates(liveEntry), s.a);
        if (e < 0) return false;
        const std::string from = entry(e).path;
        std::string to;
        if (s.kind == Kind::Rename) {
          to = join(parentOf(from), nameAt(entry(e).folder ? folderNames() : fileNames(), s.b));
        } else {
          const int f = pick(candidates([&](const ModelEntry& x) {
                               return !x.deleted && x.folder && x.path != from && !below(x.path, from) &&
                                      x.path != parentOf(from);
                             }),
                             s.b);
          if (f < 0) return false;
          to = join(entry(f).path, baseOf(from));
        }
        if (to == from || taken(to)) return false;
        const std::string actor = writer(s.who);
        fileEvent(0x2, actor, entry(e), from, to, actor + " renames " + from + " to " + to);
        for (ModelEntry& x : h_.entries)
          if (below(x.path, from)) setPath(x, to + x.path.substr(from.size()));
        setPath(entry(e), to);
        touch(entry(e));
        text = actor + " renames " + from + " to " + to;
        return true;
      }
      case Kind::Delete: {
        const int e = pick(candidates(liveEntry), s.a);
        if (e < 0) return false;
        const std::string actor = writer(s.who);
        text = actor + " deletes " + entry(e).path;
        deleteTree(e, actor);
        return true;
      }
      case Kind::Restore: {
        const int e = pick(candidates([&](const ModelEntry& x) {
                             return x.deleted && !x.folder && !x.versions.empty() && !taken(x.path) &&
                                    taken(parentOf(x.path));
                           }),
                           s.a);
        if (e < 0) return false;
        const std::string actor = writer(s.who);
        const std::string path = entry(e).path;
        // The recovered file is new to the box: a new record and a version of the same bytes.
        newEntry(path, false, actor, h_.objects[entry(e).versions.back().objectName]);
        text = actor + " restores " + path;
        return true;
      }
      case Kind::ReplaceByFolder:
      case Kind::RemakeFolder: {
        const bool remake = s.kind == Kind::RemakeFolder;
        const int e = pick(candidates([&](const ModelEntry& x) {
                             return !x.deleted && !x.path.empty() && x.folder == remake;
                           }),
                           s.a);
        if (e < 0) return false;
        const std::string actor = writer(s.who);
        const std::string path = entry(e).path;
        deleteTree(e, actor);
        newEntry(path, true, actor, "");
        text = actor + (remake ? " deletes and makes again " : " replaces by a folder ") + path;
        return true;
      }
      case Kind::Role: {
        std::vector<ModelMember*> others;
        for (ModelMember& m : h_.members)
          if (m.email != kOwner && m.email != kMe && m.email != kFlooder) others.push_back(&m);
        if (others.empty()) return false;
        ModelMember& m = *others[static_cast<size_t>(s.a < 0 ? -s.a : s.a) % others.size()];
        const int64_t roleId = 1 + (s.b < 0 ? -s.b : s.b) % 4;
        if (roleId == m.role) return false;
        event(0x10, kOwner, m.email, m.node, std::to_string(m.role), std::to_string(roleId),
              std::string(kOwner) + " gives " + m.email + " role " + std::to_string(roleId));
        m.role = roleId;
        text = m.email + " gets role " + std::to_string(roleId);
        return true;
      }
      case Kind::Invite: {
        const std::string& email = nameAt(inviteePool(), s.a);
        if (member(email)) return false;
        h_.members.push_back(ModelMember{email, 4});
        userRecord(h_.members.back());
        text = std::string(kOwner) + " invites " + email;
        return true;
      }
      default:
        return hostileChange(s, text);
    }
  }

  bool hostileChange(const Step& s, std::string& text) {
    h_.hostile = true;
    auto liveEntry = [](const ModelEntry& e) { return !e.deleted && !e.path.empty(); };
    switch (s.kind) {
      case Kind::RenameIntoFile: {
        const int e = pick(candidates(liveEntry), s.a);
        if (e < 0) return false;
        const std::string from = entry(e).path;
        const int f = pick(candidates([&](const ModelEntry& x) {
                             return !x.deleted && !x.folder && x.path != from && !below(x.path, from);
                           }),
                           s.b);
        if (f < 0) return false;
        const std::string to = join(entry(f).path, baseOf(from));
        const std::string actor = writer(s.who);
        Record& r = fileEvent(0x2, actor, entry(e), from, to, actor + " renames " + from + " to " + to);
        r.hostile = true;
        entry(e).hostile = true;
        entry(e).paths.push_back(to);  // where a client may take it
        text = actor + " renames " + from + " below the file " + entry(f).path;
        return true;
      }
      case Kind::OrphanVersion: {
        ModelEntry never;
        never.path = "(a file that never comes)";
        Record& r = versionRecord(never, kOwner, "orphan", 1, kNeverFile + (s.a < 0 ? -s.a : s.a) % 16);
        r.hostile = r.staysHeld = true;
        text = "a version of a file that never comes";
        return true;
      }
      case Kind::Stranger: {
        const bool renames = (s.b < 0 ? -s.b : s.b) % 2 == 1;
        const int e = pick(candidates([&](const ModelEntry& x) { return liveEntry(x) && (renames || !x.folder); }), s.a);
        if (e < 0) return false;
        ModelEntry& x = entry(e);
        if (renames) {
          const std::string to = join(parentOf(x.path), "stranger-" + baseOf(x.path));
          Record& r = fileEvent(0x2, kStranger, x, x.path, to, std::string(kStranger) + " renames " + x.path);
          r.hostile = true;
          x.paths.push_back(to);
        } else {
          ModelEntry copy = x;  // the model keeps the member's versions only
          Record& r = versionRecord(copy, kStranger, "from a stranger\n", x.node, x.id);
          r.hostile = true;
        }
        x.hostile = true;
        text = std::string(kStranger) + (renames ? " renames " : " sends a version of ") + x.path;
        return true;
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
        return true;
      }
      default:
        return false;
    }
  }

  void apply(const Step& s) {
    TimelineItem item;
    item.step = s;
    if (isChange(s.kind)) {
      if (!change(s, item.text)) return;  // its pick failed: left out
      item.records = made_;
      made_.clear();
      h_.timeline.push_back(std::move(item));
      return;
    }
    switch (s.kind) {
      case Kind::Pass: {
        const int64_t advance = advanceSeconds()[static_cast<size_t>(s.a < 0 ? -s.a : s.a) % advanceSeconds().size()];
        const int passes = 1 + (s.c < 0 ? -s.c : s.c) % 3;
        for (int i = 0; i < passes; ++i) {
          clock_ += advance * 1000000;
          item.passTimes.push_back(clock_);
        }
        item.text = std::to_string(passes) + " pass(es), " + std::to_string(advance) + " s apart, delivery " +
                    std::to_string(s.b);
        break;
      }
      case Kind::Lag: {
        static const char* const kinds[] = {"users", "files", "versions", "events"};
        const int k = (s.a < 0 ? -s.a : s.a) % 4;
        const int node = (s.b < 0 ? -s.b : s.b) % scenario_.nodes + 1;
        item.stream = std::string(kinds[k]) + "|" + std::to_string(node);
        item.text = "the stream " + item.stream + " lags " + std::to_string((s.c < 0 ? -s.c : s.c) % 4 + 1) + " passes";
        break;
      }
      case Kind::Unwritable: {
        const int f = pick(candidates([](const ModelEntry& e) { return !e.deleted && e.folder && !e.path.empty(); }),
                           s.a);
        if (f < 0) return;
        item.path = entry(f).path;
        for (size_t j = 0; j < h_.entries.size(); ++j)
          if (!h_.entries[j].deleted && (h_.entries[j].path == item.path || below(h_.entries[j].path, item.path)))
            item.subtree.push_back(j);
        const bool outlasts = (s.b < 0 ? -s.b : s.b) % 5 == 4;
        if (outlasts) h_.longFault = true;
        item.text = item.path + " read-only " +
                    (outlasts ? std::string("past the hold bound")
                              : "for " + std::to_string((s.b < 0 ? -s.b : s.b) % 5 + 1) + " passes");
        break;
      }
      case Kind::HoldName:
        item.text = "a file of the user's holds a name";  // the name is picked once every path is known
        break;
      case Kind::Restart:
        item.text = "restart";
        break;
      case Kind::Resend:
        item.text = "the next pass's first reply is the last one again";
        break;
      case Kind::Kill:
        item.text = "the next pass is killed at " + nameAt(crashPoints(), s.a) + ", passage " +
                    std::to_string((s.b < 0 ? -s.b : s.b) % 5 + 1);
        break;
      default:
        return;
    }
    h_.timeline.push_back(std::move(item));
  }

  void resolveHeldNames() {
    std::vector<std::string> paths(allPaths_.begin(), allPaths_.end());
    paths.erase(std::remove(paths.begin(), paths.end(), std::string()), paths.end());
    for (TimelineItem& item : h_.timeline) {
      if (item.step.kind != Kind::HoldName) continue;
      if (paths.empty()) continue;
      item.path = nameAt(paths, item.step.a);
      item.text = "a file of the user's holds " + item.path + " for " +
                  std::to_string((item.step.b < 0 ? -item.step.b : item.step.b) % 5 + 1) + " passes";
    }
  }

  const Scenario& scenario_;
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
  std::set<std::string> allPaths_;
};

inline History buildHistory(const Scenario& s, const std::string& boxKey, int64_t startMicros) {
  return HistoryBuilder(s, boxKey, startMicros).build();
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
