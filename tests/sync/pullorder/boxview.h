// Record-order tests: the box as a user and a peer see it (paths, kinds, bytes, versions by provider numbers, members and roles, the events kept), read from a client's rows and disk or from the history's model, and the checks that compare them.
#pragma once
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/strings.h"
#include "store/dbtestutil.h"
#include "support/testsupport.h"
#include "sync/pullorder/history.h"

namespace order {

struct FileView {
  bool folder = false;
  std::set<std::string> versions;  // "node/id"
  bool operator==(const FileView& o) const { return folder == o.folder && versions == o.versions; }
};

// What a client's second live row of a name is shown by: the name and this.
inline constexpr const char* kSecondRow = " (second live row)";

struct BoxView {
  std::map<std::string, FileView> live;       // by path ("" the top folder)
  std::multiset<std::string> trash;           // "path|kind|versions"
  std::map<std::string, std::string> disk;    // by path: the bytes, "<folder>" or "<link>"
  std::map<std::string, int64_t> members;     // by address: the role
  std::set<std::string> events;               // "node/id"
};

inline std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// ------------------------------------------------------------------ reading
inline void walkDisk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out,
                     int depth = 0) {
  DIR* dir = ::opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  if (!dir || depth > 32) {
    if (dir) ::closedir(dir);
    return;
  }
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    const std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  for (const std::string& n : names) {
    const std::string path = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat((root + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[path] = "<folder>";
      walkDisk(root, path, out, depth + 1);
    } else if (S_ISLNK(st.st_mode)) {
      out[path] = "<link>";
    } else {
      out[path] = vt::readFile(root + "/" + path);
    }
  }
}

// The path a key of the live rows names.
inline std::string rowPath(std::string key) {
  const std::string mark = kSecondRow;
  while (key.size() > mark.size() && key.compare(key.size() - mark.size(), mark.size(), mark) == 0)
    key.resize(key.size() - mark.size());
  return key;
}

inline BoxView readClient(const vt::DbHome::Raw& raw, const std::string& boxFolder) {
  BoxView v;
  const std::string box = raw.one("select id from boxes where uid = 'uidorder'");
  for (const std::string& row :
       raw.rows("select f.id, f.name, f.perms & 16384, f.perms & 8388608, (select group_concat(n, ',') from (select "
                "v.nodeId || '/' || v.serverId as n from versions v where v.fileId = f.id and v.serverId > 0 order "
                "by 1)) from files f where f.boxId = " + box + " order by f.id")) {
    // id|name|folder|deleted|versions (a name holds no "|": the pools have none)
    const std::vector<std::string> c = splitOn(row, '|');
    if (c.size() != 5) continue;
    FileView f;
    f.folder = c[2] != "0";
    if (c[4] != "NULL")
      for (const std::string& n : splitOn(c[4], ',')) f.versions.insert(n);
    if (c[3] != "0") {
      v.trash.insert(c[1] + "|" + (f.folder ? "folder" : "file") + "|" + joined(f.versions));
    } else {
      std::string key = c[1];
      while (v.live.count(key)) key += kSecondRow;
      v.live[key] = f;
    }
  }
  for (const std::string& row : raw.rows("select email, roleId from users where boxId = " + box)) {
    const size_t bar = row.find('|');
    v.members[row.substr(0, bar)] = std::atoll(row.c_str() + bar + 1);
  }
  for (const std::string& row :
       raw.rows("select nodeId || '/' || serverId from events where serverId > 0 and boxId = " + box))
    v.events.insert(row);
  walkDisk(boxFolder, "", v.disk);
  return v;
}

inline BoxView readModel(const History& h) {
  BoxView v;
  for (const ModelEntry& e : h.entries) {
    FileView f;
    f.folder = e.folder;
    for (const ModelVersion& x : e.versions) f.versions.insert(std::to_string(x.node) + "/" + std::to_string(x.id));
    if (e.deleted) {
      v.trash.insert(e.path + "|" + (e.folder ? "folder" : "file") + "|" + joined(f.versions));
      continue;
    }
    v.live[e.path] = f;
    if (e.path.empty()) continue;
    if (e.folder)
      v.disk[e.path] = "<folder>";
    else if (!e.versions.empty())
      v.disk[e.path] = h.objects.at(e.versions.back().objectName);
  }
  for (const ModelMember& m : h.members) v.members[m.email] = m.role;
  for (const Record& r : h.records)
    if (r.table == "events") v.events.insert(std::to_string(r.node) + "/" + std::to_string(r.id));
  return v;
}

// ------------------------------------------------------------------ comparing
// What the comparison leaves out: paths (and all below them) that hostile
// records or a fault past the hold bound touched, and records no member's
// client sends.
struct Leave {
  std::set<std::string> paths;
  std::set<std::string> exact;   // these paths alone, not what lies below them
  std::set<std::string> events;  // "node/id"
  std::set<std::string> members;
  std::set<std::string> mayStay;  // "|table|node|id" of records that may still wait when the pull is quiet
  bool covers(const std::string& shownPath) const {
    // A second live row of a name lies at that path too: where the path is
    // left out, so is it. A file the box makes by the name of a folder that
    // a fault past the bound keeps here (its rename away given up) is kept
    // apart, not on this computer, beside that folder's row; whether two
    // such rows both want their own entry there is checked apart, on every
    // path.
    const std::string path = rowPath(shownPath);
    if (exact.count(path)) return true;
    for (const std::string& p : paths)
      if (path == p || path.compare(0, p.size() + 1, p + "/") == 0) return true;
    return false;
  }
  bool empty() const { return paths.empty() && exact.empty() && events.empty() && members.empty(); }
};

inline std::string shown(const std::string& bytes) {
  std::string out = bytes.size() > 60 ? bytes.substr(0, 60) + "..." : bytes;
  for (char& ch : out)
    if (ch == '\n') ch = ' ';
  return "\"" + out + "\"";
}

// The differences between two views, as lines naming `a` and `b`.
inline std::vector<std::string> differences(const BoxView& x, const BoxView& y, const std::string& a,
                                            const std::string& b, const Leave& leave) {
  std::vector<std::string> out;
  // Each path either side has, compared by what `text` makes of its value.
  auto compare = [&](const auto& mx, const auto& my, const char* what, auto text) {
    std::set<std::string> paths;
    for (const auto& kv : mx) paths.insert(kv.first);
    for (const auto& kv : my) paths.insert(kv.first);
    for (const std::string& p : paths) {
      if (leave.covers(p)) continue;
      const auto i = mx.find(p), j = my.find(p);
      const std::string l = i == mx.end() ? "nothing" : text(i->second);
      const std::string r = j == my.end() ? "nothing" : text(j->second);
      if (l != r) out.push_back(std::string(what) + " " + (p.empty() ? "(top)" : p) + ": " + a + " " + l + ", " + b + " " + r);
    }
  };
  compare(x.live, y.live, "row", [](const FileView& f) {
    return std::string(f.folder ? "folder" : "file") + " [" + joined(f.versions) + "]";
  });
  compare(x.disk, y.disk, "disk", [](const std::string& bytes) { return shown(bytes); });
  if (leave.empty() && x.trash != y.trash) {
    std::vector<std::string> onlyX, onlyY;
    std::set_difference(x.trash.begin(), x.trash.end(), y.trash.begin(), y.trash.end(), std::back_inserter(onlyX));
    std::set_difference(y.trash.begin(), y.trash.end(), x.trash.begin(), x.trash.end(), std::back_inserter(onlyY));
    for (const std::string& t : onlyX) out.push_back("trash: only " + a + " has " + t);
    for (const std::string& t : onlyY) out.push_back("trash: only " + b + " has " + t);
  }
  std::set<std::string> emails;
  for (const auto& [m, r] : x.members) emails.insert(m);
  for (const auto& [m, r] : y.members) emails.insert(m);
  for (const std::string& m : emails) {
    if (leave.members.count(m)) continue;
    const auto i = x.members.find(m), j = y.members.find(m);
    const std::string l = i == x.members.end() ? "none" : std::to_string(i->second);
    const std::string r = j == y.members.end() ? "none" : std::to_string(j->second);
    if (l != r) out.push_back("member " + m + ": " + a + " role " + l + ", " + b + " role " + r);
  }
  for (const std::string& e : x.events)
    if (!y.events.count(e) && !leave.events.count(e)) out.push_back("event " + e + ": kept by " + a + " only");
  for (const std::string& e : y.events)
    if (!x.events.count(e) && !leave.events.count(e)) out.push_back("event " + e + ": kept by " + b + " only");
  return out;
}

// Disk and rows of one client agree: every live row's entry is there, of its
// kind, a file holding its newest version's bytes (one never wanted here,
// or without a version, is not there), and every entry on disk has a live
// row. Whatever records came: the rows say where each file is.
inline std::vector<std::string> disagreements(const vt::DbHome::Raw& raw, const BoxView& v) {
  std::vector<std::string> out;
  const std::string box = raw.one("select id from boxes where uid = 'uidorder'");
  std::map<std::string, std::string> wanted;  // path -> lower-case SHA-1, "<folder>" or "" (nothing on disk)
  for (const std::string& row : raw.rows(
           "select f.name, f.perms & 16384, f.state & 16, (select v.chkSum from versions v where v.fileId = f.id and "
           "v.serverId > 0 order by v.microTime desc, v.id desc limit 1) from files f where f.boxId = " + box +
           " and f.perms & 8388608 = 0 and f.name != ''")) {
    const std::vector<std::string> c = splitOn(row, '|');
    if (c.size() != 4) continue;
    const std::string want = c[1] != "0" ? "<folder>" : (c[2] != "0" && c[3] != "NULL") ? c[3] : "";
    const auto [at, first] = wanted.emplace(c[0], want);
    if (first || at->second == want) continue;
    // Two live rows of one name: the client keeps a second file of a name
    // apart, not on this computer, and the entry there is the other row's.
    // Two rows that each want their own entry there cannot both have it.
    if (at->second.empty())
      at->second = want;
    else if (!want.empty())
      out.push_back("two live rows of " + c[0] + " each want their own entry there");
  }
  for (const auto& [path, want] : wanted) {
    const auto d = v.disk.find(path);
    if (want == "<folder>") {
      if (d == v.disk.end() || d->second != "<folder>") out.push_back("the row of folder " + path + " has no folder on disk");
    } else if (want.empty()) {
      if (d != v.disk.end()) out.push_back(path + " is on disk, its row wants nothing there");
    } else if (d == v.disk.end() || d->second == "<folder>" || d->second == "<link>") {
      out.push_back("the row of file " + path + " has no file on disk");
    } else if (sha1Lower(d->second) != want) {
      out.push_back(path + " on disk is not its newest version: " + shown(d->second));
    }
  }
  for (const auto& [path, bytes] : v.disk)
    if (!wanted.count(path)) out.push_back(path + " is on disk without a live row");
  return out;
}

}  // namespace order
