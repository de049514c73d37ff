#include "sync/local/folderscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/dates.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/boxpath.h"
#include "sync/local/compare.h"
#include "sync/local/perms.h"
#include "sync/local/tFolder.h"

namespace {

constexpr int64_t TEXT_INVALID_NAME = 124;

bool matches(const std::shared_ptr<RegexPattern>& pattern, const std::string& name) {
  return pattern && pattern->valid() && regexSearch(*pattern, name);
}

// The names of a folder in listing order ("." and ".." left out); false when
// it cannot be opened.
bool listFolder(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return false;
  while (struct dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  closedir(dir);
  return true;
}

// A folder's names in listing order with a descriptor of the folder, so that
// each entry is looked at relative to it (a lookup of the whole path per
// entry was most of a rescan's system time).
struct Listing {
  int fd = -1;
  std::vector<std::string> names;
  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (fd >= 0) close(fd);
  }
};

bool listFolderAt(const std::string& path, Listing& out) {
  out.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.fd < 0) return false;
  int own = dup(out.fd);
  DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
  if (!dir) {
    if (own >= 0) close(own);
    return false;
  }
  while (struct dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.names.push_back(std::move(n));
  }
  closedir(dir);
  return true;
}

// A link in a box folder is left out of the box. The user is told once per
// path and run: the folder scans come back to it every few seconds.
void noteSkippedLink(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!told.insert(path).second) return;
  }
  VLOG(LL_INFO, "Skipping the symbolic link " + path + ": links are not synchronised");
}

// The box name of a path "Box/dir/..." (the path itself when it has no "/").
std::string firstComponent(const std::string& path) {
  size_t slash = path.find('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// Appends the UTF-16LE form of `utf8` to `out`. Written into room made
// first: no input byte gives more than two output bytes (a four-byte
// sequence gives two units), and a push per byte cost more than the digest's
// hash itself.
void appendUtf16le(std::string& out, std::string_view utf8) {
  const size_t at = out.size();
  out.resize(at + utf8.size() * 2);
  char* const start = out.data() + at;
  char* p = start;
  auto unit = [&p](uint32_t u) {
    *p++ = static_cast<char>(u & 0xff);
    *p++ = static_cast<char>((u >> 8) & 0xff);
  };
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
      *p++ = 0;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = 1;
    if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      len = 4;
    } else {
      cp = 0xfffd;
    }
    if (len > 1) {
      if (i + len > utf8.size()) {
        cp = 0xfffd;
        len = utf8.size() - i;
      } else {
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  out.resize(at + static_cast<size_t>(p - start));
}

}  // namespace

std::string utf16leBytes(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  appendUtf16le(out, utf8);
  return out;
}

namespace {

// The disk side of an entry from its status (`found`: the status was read),
// written over `d` (the room of its date text kept).
void fillDiskSide(bool found, const struct stat& st, const std::string& path, int64_t rowPerms, DiskSide& d) {
  d.size = -1;
  d.date.clear();
  d.perms = 0;
  d.mode = 0;
  if (found && S_ISLNK(st.st_mode)) noteSkippedLink(path);
  if (!found || S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode))
    d.size = -2;
  else if (S_ISREG(st.st_mode))
    d.size = static_cast<int64_t>(st.st_size);
  else
    return;  // sockets, pipes, devices: nothing to share
  // st_mtime counts UTC seconds already: written as a local date it is the UTC text.
  formatLocalDateInto(static_cast<int64_t>(st.st_mtime), d.date);
  d.mode = st.st_mode;
  d.perms = filePermsOfMode(st.st_mode, rowPerms);
}

DiskSide diskSideOf(bool found, const struct stat& st, const std::string& path, int64_t rowPerms) {
  DiskSide d;
  fillDiskSide(found, st, path, rowPerms, d);
  return d;
}

// An entry below a box folder, by its name in the listed folder `dirFd`
// (`where` + "/" + `name` names it for the log), written over `d`. Links are
// not followed.
void fillDiskSideAt(int dirFd, const std::string& name, const std::string& where, int64_t rowPerms, DiskSide& d) {
  struct stat st {};
  bool found = fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // The path is only written for a link: a rescan looks at every entry.
  fillDiskSide(found, st, found && S_ISLNK(st.st_mode) ? where + "/" + name : std::string(), rowPerms, d);
}

// The rows directly inside a listed folder: its names with the
// "size|modDate" text each is compared by. The texts share one buffer and the
// names sit in one sorted vector, so that a folder of a hundred files costs a
// few allocations rather than several a row.
class FolderScanRows {
 public:
  void add(std::string_view name, std::string_view size, std::string_view date) {
    Row r;
    r.name.assign(name);
    r.at = texts_.size();
    texts_.append(size);
    texts_ += '|';
    texts_.append(date);
    r.length = texts_.size() - r.at;
    rows_.push_back(std::move(r));
  }
  // After the last add: the names in order, the last row of a repeated name
  // winning (as a map assigned row by row would keep it). The rows of one
  // range of the name index come in order already, each name once.
  void seal() {
    if (std::adjacent_find(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
          return !(a.name < b.name);
        }) == rows_.end())
      return;
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    std::vector<Row> unique;
    unique.reserve(rows_.size());
    for (Row& r : rows_) {
      if (!unique.empty() && unique.back().name == r.name)
        unique.back() = std::move(r);
      else
        unique.push_back(std::move(r));
    }
    rows_.swap(unique);
  }
  bool find(std::string_view name, std::string_view& text) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                               [](const Row& r, std::string_view n) { return std::string_view(r.name) < n; });
    if (it == rows_.end() || it->name != name) return false;
    text = std::string_view(texts_).substr(it->at, it->length);
    return true;
  }

 private:
  struct Row {
    std::string name;
    size_t at = 0;
    size_t length = 0;
  };
  std::vector<Row> rows_;
  std::string texts_;
};

}  // namespace

DiskSide diskSide(const std::string& root, const std::string& path, int64_t rowPerms) {
  std::string full = root + path;
  struct stat st {};
  // The box folder may itself be a link (the user keeps the box elsewhere);
  // below it nothing is followed.
  bool below = path.find('/') != std::string::npos;
  int rc = below ? lstat(full.c_str(), &st) : stat(full.c_str(), &st);
  return diskSideOf(rc == 0, st, path, rowPerms);
}

int64_t boxFileSize(const std::string& path) { return diskSide(getSetting("boxRoot"), path, 0).size; }

std::string fileDateText(const std::string& path, uint8_t absolute) {
  std::string full = absolute ? path : getSetting("boxRoot") + path;
  struct stat st {};
  if (lstat(full.c_str(), &st) != 0) return "";
  // st_mtime counts UTC seconds already: written as a local date it is the UTC text.
  return FormatLocalDate(static_cast<int64_t>(st.st_mtime));
}

bool isBoxFolderOnDisk(const std::string& path) {
  std::string root = getSetting("boxRoot");
  std::string box = firstComponent(path);
  struct stat st {};
  if (box.empty() || stat((root + box).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  size_t pos = box.size();
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(0, next);
    if (lstat((root + part).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    pos = next;
  }
  return true;
}

std::string hashScan(int64_t boxId, const std::string& boxName, const std::string& folder, int64_t* result) {
  std::string where = folder.empty() ? boxName : boxName + "/" + folder;
  VLOG(LL_VERB, "Look for new entries under " + where);
  Listing listing;
  std::string root = getSetting("boxRoot");
  if (!isBoxFolderOnDisk(where) || !listFolderAt(root + where, listing)) {
    if (!networkMode()) {
      VLOG(LL_WARN, "ExamineDirectory on [" + where + "] failed!");
      *result = 69;
    } else {
      VLOG(LL_VERB, "ExamineDirectory on [" + where + "] failed. Maybe deleted or renamed.");
      *result = 98;
    }
    return "";
  }
  int64_t hashError = 0;
  int64_t hash = HashInit("sha-1", &hashError);

  // "size|modDate" of the current version of each row directly inside the
  // folder ("|" for a folder row). Below a folder one range of the name
  // index holds them; the top folder's range is the whole box, so there each
  // listed name is looked up on its own instead.
  FolderScanRows rows;
  const bool top = folder.empty();
  if (!top) {
    const std::string prefix = folder + "/";
    const SqlCondition below = sqlPrefixRange(prefix, "f.name");
    SqlArgs args = {boxId};
    args.insert(args.end(), below.args.begin(), below.args.end());
    // The range holds the names that begin with the prefix byte for byte:
    // what follows it is cut off here, and the rows further down (a "/" in
    // the rest) are left out here too. Done in SQL (substr, length, like)
    // it cost more than the look-ups of the row.
    if (sqlQuery("select f.name, v.size, v.modDate from files f left join versions v on f.id = v.fileId and "
                 "f.objectName = v.objectName where f.boxId = ? and f.perms & " +
                     std::to_string(FILE_PERM_DELETED) + " = 0 and " + below.sql,
                 args, 0, 0) == 0) {
      while (sqlNext()) {
        std::string_view name = sqlTextView(0);
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        name.remove_prefix(prefix.size());
        if (name.find('/') != std::string_view::npos) continue;
        rows.add(name, sqlTextView(1), sqlTextView(2));
      }
    }
    (void)sqlFinish();
    rows.seal();
  }
  auto rowOf = [&](const std::string& name, std::string& out) {
    if (!top) {
      std::string_view found;
      if (!rows.find(name, found)) return false;
      out.assign(found);
      return true;
    }
    bool found = false;
    if (sqlQuery("select v.size, v.modDate from files f left join versions v on f.id = v.fileId and f.objectName = "
                 "v.objectName where f.boxId = ? and f.perms & " +
                     std::to_string(FILE_PERM_DELETED) + " = 0 and f.name = ?",
                 {boxId, name}, 1, 1) == 0) {
      out = sqlText(0) + "|" + sqlText(1);
      found = true;
    }
    (void)sqlFinish();
    return found;
  };

  // One read transaction for the look-ups of a top folder's names: a
  // thousand names then share one lock of the database and one look at
  // whether it changed, instead of a read transaction each. Held only while
  // the folder is listed; the rows it reads are the same.
  std::optional<DbReadSnapshot> snapshot;
  if (top) snapshot.emplace();

  // The lines go to the hash in one piece: the digest of the concatenation
  // is the same, and one call into the library replaces one a line.
  std::string bytes;
  bool complete = true;
  std::string known;
  // Made anew for each entry they would cost an allocation or two each.
  DiskSide disk;
  std::string sd;
  std::string line;
  for (const std::string& name : listing.names) {
    VLOG(LL_VERB, "Looking at " + name);
    if (matches(appState.ignorePattern, name) || matches(appState.invalidNamePattern, name)) {
      VLOG(LL_VERB, "ignored");
      continue;
    }
    fillDiskSideAt(listing.fd, name, where, 0, disk);
    int64_t size = disk.size;
    if (size == -1) {
      // A link (or an entry gone since the listing) is not part of the box.
      VLOG(LL_VERB, "ignored");
      continue;
    }
    sd = std::to_string(size);
    sd += '|';
    sd += disk.date;
    int64_t perms = disk.perms;
    if (!rowOf(name, known)) {
      VLOG(LL_VERB, "no db entry for " + name);
      complete = false;
      break;
    }
    if (size != -2 && sd != known) {
      VLOG(LL_VERB, "db entry for " + name + " should be [" + sd + "] but is [" + known + "] instead.");
      complete = false;
      break;
    }
    line = name;
    line += '|';
    line += sd;
    line += '|';
    line += hexTextUpper(perms);
    VLOG(LL_VERB, "Adding " + line);
    appendUtf16le(bytes, line);
  }
  if (hash != 0 && !bytes.empty()) (void)HashUpdate(hash, bytes.data(), static_cast<int64_t>(bytes.size()));
  std::string digest = hash != 0 ? HashFinish(hash, &hashError) : "";
  *result = 0;
  if (!complete) return "";
  VLOG(LL_VERB, where + " makes " + digest);
  return digest;
}

int64_t fsDbSync(int64_t boxId, const std::string& folderPath, SyncEntryList& adds, SyncEntryList& dels,
                 uint8_t readOnly) {
  VLOG(LL_VERB, "Look for new entries under " + folderPath);
  std::vector<std::string> names;
  std::string root = getSetting("boxRoot");
  if (!isBoxFolderOnDisk(folderPath) || !listFolder(root + folderPath, names)) {
    VLOG(LL_WARN, "ExamineDirectory on [" + folderPath + "] failed!");
    return 69;
  }
  std::string boxName = firstComponent(folderPath);
  // The folder is scanned again every few seconds: a name the user was told
  // of is not told again while it stays as it is.
  std::vector<std::string> invalid;
  for (const std::string& name : names)
    if (!matches(appState.ignorePattern, name) && matches(appState.invalidNamePattern, name)) invalid.push_back(name);
  for (const std::string& name : invalidNamesToTell(folderPath, invalid))
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_INVALID_NAME, {{"FILE", name}}));
  for (const std::string& name : names) {
    syncEntry entry;
    VLOG(LL_VERB, "Looking at " + name);
    if (matches(appState.ignorePattern, name)) {
      VLOG(LL_VERB, "ignored");
      continue;
    }
    if (matches(appState.invalidNamePattern, name)) {
      VLOG(LL_VERB, "ignoring invalid [" + name + "]. It matches the pattern of invalid names");
      continue;
    }
    if (appState.quitFlag.load() || needWeQuit() == 1) {
      VLOG(LL_VERB, "User abort");
      return 98;
    }
    entry.readOnly = readOnly;
    entry.fs.name = folderPath + "/" + name;
    DiskSide disk = diskSide(root, entry.fs.name, 0);
    int64_t size = disk.size;
    if (size == -1) {
      VLOG(LL_VERB, "ignoring [" + entry.fs.name + "]: a link or gone");
      continue;
    }
    if (doWeHandleThis(size == -2 ? 1 : 0) != 1) continue;
    entry.fs.size = size;
    entry.fs.date = disk.date;
    int64_t rc = sqlQuery(
        "select f.perms, f.state, v.size, v.modDate, v.chkSum, f.id, f.nodeId, f.serverId, f.objectName, v.state "
        "from files f left join versions v on (v.fileId = f.id and v.state & " +
            std::to_string(VERSION_CACHED) + " != 0 and v.state & " + std::to_string(VERSION_KEPT) +
            " = 0) where f.perms & " + std::to_string(FILE_PERM_DELETED) + " = 0 and f.name = ? and f.boxId = ?",
        {pathInBox(entry.fs.name), boxId}, 1, 0);
    if (rc != 0 && rc != DB_NO_ROW) {
      (void)sqlFinish();
      return rc;
    }
    if (rc == 0) {
      entry.db.name = entry.fs.name;
      entry.db.perms = sqlInt64(0);
      entry.db.state = sqlInt64(1);
      entry.db.size = sqlInt64(2);
      entry.db.date = sqlText(3);
      entry.db.chkSum = sqlText(4);
      entry.id = sqlInt64(5);
      entry.nodeId = sqlInt64(6);
      entry.serverId = sqlInt64(7);
      entry.objectName = sqlText(8);
      entry.db.vState = sqlInt64(9);
    }
    (void)sqlFinish();
    entry.fs.perms = filePermsOfMode(disk.mode, entry.db.perms);
    if ((entry.db.perms & FILE_PERM_FOLDER) && !(entry.db.state & FILE_FOLDER_SEEN) && size == -2)
      (void)sqlExec("update files set state = state | " + std::to_string(FILE_FOLDER_SEEN) + " where id = ?",
                    {entry.id});
    if (entry.db.name.empty() || !(entry.db.state & FILE_SUBSCRIBED)) {
      entry.boxId = boxId;
      entry.boxName = boxName;
      int64_t code = dbFsRelation(&entry, adds, dels);
      if (code != 0) return code;
    }
  }
  return 0;
}
