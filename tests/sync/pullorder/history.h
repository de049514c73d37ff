// Record-order tests: a box's history built from a scenario's steps, as the provider records it (the records each member's client posts, numbered per kind and node, in the provider's order) and as the generator means it (the box every member should end up with).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "crypto/kelvox.h"
#include "sync/pullorder/historymodel.h"
#include "sync/pullorder/steps.h"

namespace order {

// Plays steps into a history: the records each change makes, numbered as the
// provider numbers them, and the model of the box they mean.
class HistoryBuilder : public HistoryModel {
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

  // ------------------------------------------------------------ the steps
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
      case Kind::Rename:
        renameEntry(s, e, by);
        text = by + " renames " + s.path + " to " + s.to;
        break;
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

  // A member's rename of the entry `e`, taking along what lies below it.
  void renameEntry(const Step& s, int e, const std::string& by) {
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
        if (s.n == 0) {
          addRenamesNotMadeYet(s, item);
          h_.longFault = true;
        }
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

  // Adds to the fault of a folder read-only past the hold bound (`s.path`)
  // what the renames not made here yet keep in it besides what lies there.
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
  void addRenamesNotMadeYet(const Step& s, TimelineItem& item) {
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
  }

  int nodes_;
  std::string key_;
  int64_t clock_ = 0;
  int64_t micro_ = 0;
  int64_t turn_ = 0;
  int64_t serial_ = 0;
  int step_ = 0;
  std::map<std::string, int64_t> lastId_;
  std::vector<size_t> made_;
};

inline History buildHistory(const Scenario& s, const std::string& boxKey, int64_t startMicros) {
  HistoryBuilder b(s.nodes, boxKey, startMicros);
  for (const Step& step : s.steps) (void)b.apply(step);
  return b.finish();
}

}  // namespace order
