#include "sync/pull/diskstep.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/heldfolder.h"
#include "core/json.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/pull/boxfolders.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/keptplace.h"
#include "sync/pull/overlay.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/stepjournal.h"

namespace {

// A step written down: in the journal of steps (id != 0), or by an earlier
// program in the settings (id 0).
struct Note {
  int64_t id = 0;
  std::string key;
  std::string value;
  bool folderMade = false;  // a folder made (which meets no other folder made)
  std::string from, to;
};

// The notes this thread wrote for the record step it runs: settled when the
// step is undone (see stepEnded).
thread_local std::vector<Note> openNotes;
// The steps of the thread's open transaction, of the records before the one
// it runs: their change may be on disk, their rows are not committed yet.
// A kill now leaves them for the next start to settle, each on its own; a
// step whose paths meet one of theirs waits for their commit (see meetsBatch).
thread_local std::vector<Note> batchNotes;
// The notes that go once the thread's open transaction is committed: its
// rows then say what each step did (or that it did nothing).
thread_local std::vector<int64_t> goWithCommit;

// Steps of one transaction at most: what they write holds the write lock.
constexpr size_t kStepsPerBatch = 200;

const char* kindName(DiskStep::Kind k) {
  return k == DiskStep::Kind::Move ? "m" : k == DiskStep::Kind::Folder ? "f" : "r";
}

std::string noteKey(const DiskStep& s) {
  return numText(s.boxId) + "|step|" + kindName(s.kind) + "|" + s.from + "|" + s.to;
}

// The identity of the entry at `path` of the box ("<device>:<inode>"), never
// through a link; "" when nothing is there or the path cannot be held.
std::string entryIdentity(const std::string& boxName, const std::string& path) {
  struct stat st {};
  if (path.empty() || lookInBox(boxName, path, &st) != 0 || st.st_mode == 0) return "";
  return numText(static_cast<int64_t>(st.st_dev)) + ":" + numText(static_cast<int64_t>(st.st_ino));
}

// The folder the box deleted and kept on disk at `path` is a live folder's now.
void keptTakenOver(int64_t boxId, const std::string& path) {
  if (const int64_t kept = keptOnDiskAt(boxId, path); kept != 0) forgetKeptOnDisk(boxId, kept);
}

Json noteOf(const DiskStep& s, const std::string& entry) {
  Json keep = Json::array();
  for (const RowName& r : s.keep) keep.push_back(Json::array({r.id, r.name}));
  Json note{{"kind", kindName(s.kind)}, {"box", s.boxName}, {"row", s.row}, {"from", s.from}, {"to", s.to},
            {"keep", keep},             {"trashed", s.trashed}, {"leave", s.leave}};
  if (!entry.empty()) note["entry"] = entry;
  if (s.intoKept) note["intoKept"] = 1;
  if (!s.via.empty()) note["via"] = s.via;
  return note;
}

// noteOf(s, entry).dump(), written straight for a step with nothing kept or
// left whose texts are plain (printable ASCII, no quote or backslash: nothing
// to escape), as a folder made is mostly: the keys in the order the dump sorts them.
std::string noteText(const DiskStep& s, const std::string& entry) {
  const auto plain = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  };
  if (!s.keep.empty() || !s.leave.empty() ||
      !(plain(s.boxName) && plain(s.from) && plain(s.to) && plain(entry) && plain(s.via)))
    return noteOf(s, entry).dump();
  const auto quoted = [](const std::string& t) { return "\"" + t + "\""; };
  std::string out = "{\"box\":" + quoted(s.boxName) + (entry.empty() ? "" : ",\"entry\":" + quoted(entry)) +
                    ",\"from\":" + quoted(s.from) + (s.intoKept ? ",\"intoKept\":1" : "") + ",\"keep\":[],\"kind\":\"" +
                    kindName(s.kind) + "\",\"leave\":[],\"row\":" + numText(s.row) + ",\"to\":" + quoted(s.to) +
                    ",\"trashed\":[";
  for (size_t k = 0; k < s.trashed.size(); ++k) out += (k ? "," : "") + numText(s.trashed[k]);
  return out + "]" + (s.via.empty() ? "" : ",\"via\":" + quoted(s.via)) + "}";
}

DiskStep stepOf(int64_t boxId, const Json& note) {
  DiskStep s;
  const std::string kind = jsonGetString(&note, "kind", "");
  s.kind = kind == "m" ? DiskStep::Kind::Move : kind == "f" ? DiskStep::Kind::Folder : DiskStep::Kind::Removal;
  s.boxId = boxId;
  s.boxName = jsonGetString(&note, "box", "");
  s.row = jsonGetNumber(&note, "row", 0);
  s.from = jsonGetString(&note, "from", "");
  s.to = jsonGetString(&note, "to", "");
  s.intoKept = jsonGetNumber(&note, "intoKept", 0) != 0;
  s.via = jsonGetString(&note, "via", "");
  if (const Json* keep = jsonMemberOfType(&note, "keep", JSON_ARRAY))
    for (const Json& k : *keep)
      if (k.is_array() && k.size() == 2 && k[0].is_number_integer() && k[1].is_string())
        s.keep.push_back({k[0].get<int64_t>(), k[1].get<std::string>()});
  if (const Json* trashed = jsonMemberOfType(&note, "trashed", JSON_ARRAY))
    for (const Json& t : *trashed)
      if (t.is_number_integer()) s.trashed.push_back(t.get<int64_t>());
  return s;
}

// The note goes with the rows it was written for: a note of the journal
// once the thread's open transaction is committed (at once when none is
// open), an earlier program's with the rows.
void forget(const Note& n) {
  if (n.id == 0) {
    (void)sqlExec("delete from settings where section = ? and key = ?", {PULL_MOVES, n.key});
    return;
  }
  if (std::find(goWithCommit.begin(), goWithCommit.end(), n.id) == goWithCommit.end()) goWithCommit.push_back(n.id);
  diskStepsCommitted();
}

// The rows of a removal go to the trash (their event comes again with the
// next pull and finds them there).
void rowsFollowRemoval(const std::vector<int64_t>& trashed) {
  // Their versions lose the marks of a download: once in the trash, no
  // clean-up of the box's files looks at them.
  const int64_t marks = VERSION_MADE_HERE | VERSION_CACHED | VERSION_DOWNLOADING | VERSION_KEPT;
  for (const int64_t id : trashed) {
    (void)sqlExec("update versions set state = state & ~ ?1 where fileId = ?2 and state & ?1 != 0", {marks, id});
    (void)sqlExec("update files set perms = perms | " + numText(FILE_PERM_DELETED) + " where id = ?", {id});
  }
}

// Whether the entry at `path` of the box can be looked at: its folders can
// be held and a look finds it or finds nothing there (not a refusal).
bool canLookAt(const std::string& boxName, const std::string& path) {
  struct stat st {};
  return path.empty() || lookInBox(boxName, path, &st) == 0;
}

// Whether the step's change is on disk now.
bool madeOnDisk(const DiskStep& s, const std::string& entry) {
  switch (s.kind) {
    case DiskStep::Kind::Move: {
      const std::string atTo = entryIdentity(s.boxName, s.to);
      if (atTo.empty()) return false;
      // The entry that moved is at the new name: whatever has the old name
      // now (a file the user made there) is another.
      if (!entry.empty()) return atTo == entry;
      return entryIdentity(s.boxName, s.from).empty();
    }
    case DiskStep::Kind::Folder:
      return !entryIdentity(s.boxName, s.to).empty();
    case DiskStep::Kind::Removal:
      return entryIdentity(s.boxName, s.from).empty();
  }
  return false;
}

void compareLater(int64_t boxId, const std::vector<int64_t>& rows) {
  for (const int64_t row : rows)
    if (row != 0)
      (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, '')",
                    {PULL_TO_COMPARE, numText(boxId) + "|" + numText(row)});
}

// Whether the moved entry's row still has the name the move took it from
// (the rows did not follow the disk yet).
bool rowStillAtFrom(const DiskStep& s, int64_t boxId) {
  bool there = false;
  if (sqlQuery("select 1 from files where id = ? and boxId = ? and name = ?", {s.row, boxId, s.from}, 1, 1) == 0)
    there = true;
  (void)sqlFinish();
  return there;
}

// A move cut on its way through `via` that can neither go on nor go back
// (the user's entries took the place and the way back): the entry stays at
// `via`, a name of the pull's that no folder pass posts, and its rows follow
// it there, so that none names a path with nothing of its own there (a folder
// pass would post that as the user's deletion). The compare brings it where
// the box names it once the way is free; a folder the box deleted and kept at
// the place, gone from there, is forgotten.
void stuckOnItsWay(const DiskStep& s, int64_t boxId) {
  VLOG(LL_WARN, "The entry " + s.boxName + "/" + s.from + " stays at " + s.via + ": its way to " + s.to +
                    " and back are taken");
  if (rowStillAtFrom(s, boxId)) rowsFollowMove(boxId, s.row, s.from, s.via, s.keep);
  struct stat there {};
  if (lookInBox(s.boxName, s.to, &there) == 0 && !S_ISDIR(there.st_mode)) keptPlaceTaken(boxId, s.to, s.from);
  std::vector<int64_t> rows{s.row};
  for (const RowName& k : s.keep) rows.push_back(k.id);
  compareLater(boxId, rows);
}

// What a note written down asks once the step was cut: the rows of a change
// made on disk follow it, a folder made without its row goes again, and the
// note goes either way.
// Whether the note went (false: kept for later).
bool settle(const Note& n, const Json& note, int64_t boxId) {
  const DiskStep s = stepOf(boxId, note);
  const std::string entry = jsonGetString(&note, "entry", "");
  // A step whose paths cannot be looked at now (a folder that refuses even a
  // look, a link on the way) is not known as made or not: a removal taken
  // for made would send rows of a file still there to the trash, a folder
  // taken for not made would stay without its row. The note stays for the
  // next start or the step's next run, which can tell; until then the
  // folder passes leave its paths alone.
  if (!s.boxName.empty() && ((s.kind != DiskStep::Kind::Folder && !canLookAt(s.boxName, s.from)) ||
                             (s.kind != DiskStep::Kind::Removal && !canLookAt(s.boxName, s.to)))) {
    VLOG(LL_WARN, "Cannot look at the step " + s.from + " -> " + s.to + " written down before a cut: kept for later");
    goWithCommit.erase(std::remove(goWithCommit.begin(), goWithCommit.end(), n.id), goWithCommit.end());
    return false;
  }
  // Cut on its way through `via`: finished, or back where it was.
  if (!s.via.empty() && !entry.empty() && entryIdentity(s.boxName, s.via) == entry &&
      !finishMoveIntoKeptPlace(s.boxName, s.from, s.via, s.to) && entryIdentity(s.boxName, s.via) == entry) {
    stuckOnItsWay(s, boxId);
    forget(n);
    return true;
  }
  const bool made = !s.boxName.empty() && madeOnDisk(s, entry);
  if (made && s.kind == DiskStep::Kind::Move) {
    const bool rowThere = rowStillAtFrom(s, boxId);
    if (!s.via.empty()) keptPlaceTaken(boxId, s.to, s.from);
    if (rowThere || s.row == 0) {
      VLOG(LL_INFO, "Finishing a move the pull made on disk before it was cut: " + s.from + " -> " + s.to);
      rowsFollowMove(boxId, s.row, s.from, s.to, s.keep);
    }
    if (s.intoKept) keptTakenOver(boxId, s.to);
    // A folder the box deleted, kept on disk only for the entry that moved
    // out of it, goes as it goes after the step's rows.
    removeFoldersLeftEmpty(boxId, s.boxName, s.from);
    // What the record did after its disk step (the rows that went along on
    // disk but not in the rows put where the box names them) is put right
    // after the pull's next pass.
    std::vector<int64_t> rows{s.row};
    for (const RowName& k : s.keep) rows.push_back(k.id);
    compareLater(boxId, rows);
  } else if (made && s.kind == DiskStep::Kind::Removal) {
    VLOG(LL_INFO, "Finishing a removal the pull made on disk before it was cut: " + s.from);
    rowsFollowRemoval(s.trashed);
    compareLater(boxId, s.trashed);
    // A folder the box deleted, kept for the entry that went, goes with it.
    removeFoldersLeftEmpty(boxId, s.boxName, s.from);
  } else if (made && s.kind == DiskStep::Kind::Folder) {
    if (removeEmptyFolder(boxId, s.boxName, s.to))
      VLOG(LL_INFO, "Removed the empty folder " + s.to + " a pull made before it was cut");
  }
  forget(n);
  return true;
}

int64_t boxOfKey(const std::string& key) { return std::atoll(key.c_str()); }

// The keys of a section that belong to the box (they start "<box>|").
SqlCondition keysOfBox(const char* section, int64_t boxId) {
  SqlCondition c = sqlPrefixRange(numText(boxId) + "|", "key");
  c.sql = "section = ? and " + c.sql;
  c.args.insert(c.args.begin(), std::string(section));
  return c;
}

// The order in which the notes of one step are settled: moves and removals
// as written, then the folders made, each before the folder it was made in
// (one made without its row goes only once empty, so the one below it must
// go first).
std::pair<int, int64_t> settleRank(const std::string& key) {
  const bool folder = key.find("|step|f|") != std::string::npos;
  return {folder ? 1 : 0, folder ? -static_cast<int64_t>(key.size()) : int64_t{0}};
}

void stepEnded(bool kept);

// Writes the step down (on disk for the next start), before the disk changes (id 0 when it
// could not be written).
Note writeDown(const DiskStep& s, const std::string& key, const std::string& entry) {
  Note n;
  n.key = key;
  n.value = noteText(s, entry);
  n.folderMade = s.kind == DiskStep::Kind::Folder;
  n.from = s.from;
  n.to = s.to;
  n.id = journalWrite(s.boxId, key, n.value);
  return n;
}

// Whether the step's paths meet those of a step of the open transaction
// (the same path, or one below the other), but for two folders made: those
// are settled alone whatever the other did (the deeper one first).
bool meetsBatch(const DiskStep& s) {
  const auto meet = [](const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && (a == b || BoxModel::below(a, b) || BoxModel::below(b, a));
  };
  const bool folderMade = s.kind == DiskStep::Kind::Folder;
  for (const Note& n : batchNotes)
    if (!(folderMade && n.folderMade))
      for (const std::string* a : {&s.from, &s.to})
        for (const std::string* b : {&n.from, &n.to})
          if (meet(*a, *b)) return true;
  return false;
}

// Moves the entry `from` of the box folder to `to` without ever replacing
// one, through their folders held open from the box folder down (a folder
// swapped for a link cannot take the entry out). 0 or an errno value.
int moveInBox(const std::string& boxName, const std::string& from, const std::string& to) {
  InBox source, target;
  int err = holdInBox(boxName, from, &source);
  // Its own copy of the source's folder: the look for the target may let go of the one held.
  if (err == 0 && !source.own) {
    source.own = UniqueFd(::fcntl(source.folder, F_DUPFD_CLOEXEC, 0));
    err = source.own ? 0 : errno;
    source.folder = source.own.get();
  }
  if (err == 0) err = holdInBox(boxName, to, &target);
  if (err == 0) err = moveEntryAt(source.folder, source.leaf, target.folder, target.leaf);
  if (err != 0) VLOG(LL_WARN, "rename of " + from + " to " + to + " failed: " + std::strerror(err));
  return err;
}

}  // namespace

int lookInBox(const std::string& boxName, const std::string& path, struct stat* st) {
  *st = {};
  if (!isSinglePathComponent(boxName) || !isValidBoxPath(path)) return EINVAL;
  if (const int looked = lookByNameInBox(boxName, path, st); looked != ENOSYS) return looked;
  InBox held;
  const int err = holdInBox(boxName, path, &held);
  // A folder on the way that is missing, or a file in its place: nothing is there.
  if (err == ENOENT || err == ENOTDIR) return 0;
  if (err != 0) return err;
  if (::fstatat(held.folder, held.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int looked = errno;
  *st = {};
  return looked == ENOENT ? 0 : looked;
}

void rowsFollowMove(int64_t boxId, int64_t row, const std::string& from, const std::string& to,
                    const std::vector<RowName>& keep, bool leftTheDisk) {
  // The entry itself by its row: a row in the trash of the same name is
  // another entry's, and stays.
  (void)sqlExec("update files set name = ? where id = ? and boxId = ?", {to, row, boxId});
  // Only a folder takes what lies below its path along: below a file's path
  // lies nothing of its own, only the trash of a folder that had its name.
  // The rows in the trash have no place here: they follow the box's renames
  // by their paths (the rename's own step moves them).
  bool folder = row == 0;
  if (row != 0 && sqlQuery("select perms & " + numText(FILE_PERM_FOLDER) + " from files where id = ?", {row}, 1, 1) == 0)
    folder = sqlInt64(0) != 0;
  (void)sqlFinish();
  if (folder) {
    // The deleted folders kept below it went along on disk, and the one moved
    // itself (no live row: gone aside, to the pull's name or a conflict name,
    // where it stays kept until nothing of the box or the user's is in it);
    // they stay where the entry left the disk.
    if (!leftTheDisk) keptFollowMove(boxId, from, to);
    if (const int64_t kept = row == 0 ? keptOnDiskAt(boxId, from) : 0; kept != 0) keepOnDisk(boxId, kept, to);
    const SqlCondition below = sqlPrefixRange(from + "/");
    const SqlCondition rest = sqlAfterPrefix(from);
    SqlArgs args{to};
    args.insert(args.end(), rest.args.begin(), rest.args.end());
    args.push_back(boxId);
    args.insert(args.end(), below.args.begin(), below.args.end());
    args.push_back(row);
    (void)sqlExec("update files set name = ? || " + rest.sql + " where boxId = ? and " + below.sql +
                      " and id != ? and 0 = perms & " + numText(FILE_PERM_DELETED),
                  args);
  }
  for (const RowName& k : keep) (void)sqlExec("update files set name = ? where id = ?", {k.name, k.id});
}

namespace {

// moveRowEntry; with `intoKept`, into the place of a folder the box deleted
// and kept on disk at `to`, which the entry (a folder, or nothing on disk)
// takes over.
int moveRowStep(int64_t boxId, const std::string& boxName, int64_t row, const std::string& from,
                const std::string& to, const char* crashAt, bool intoKept) {
  // Looked at through its folders held open: an entry behind a link on the
  // way is not seen as gone (its rows alone would move, and the entry come
  // back as the user's once the link goes); the caller tries it again later.
  struct stat there {};
  if (const int err = lookInBox(boxName, from, &there); err != 0) return err;
  if (intoKept && there.st_mode != 0 && !S_ISDIR(there.st_mode)) return EEXIST;
  // Inside the kept folder, it leaves it on its way into its place.
  const bool inside = intoKept && BoxModel::below(from, to);
  if (there.st_mode == 0) {
    if (inside) keptPlaceTaken(boxId, to, from);
    rowsFollowMove(boxId, row, from, to, {});
    if (intoKept) keptTakenOver(boxId, to);
    return 0;
  }
  DiskStep step;
  step.kind = DiskStep::Kind::Move;
  step.intoKept = intoKept && !inside;
  if (inside) step.via = keptPlaceVia(to);
  step.boxId = boxId;
  step.boxName = boxName;
  step.row = row;
  step.from = from;
  step.to = to;
  step.crashAt = crashAt;
  const int err = runDiskStep(step);
  return intoKept && err == ENOTEMPTY ? EEXIST : err;
}

}  // namespace

int moveRowEntry(int64_t boxId, const std::string& boxName, int64_t row, const std::string& from,
                 const std::string& to, const char* crashAt) {
  return moveRowStep(boxId, boxName, row, from, to, crashAt, false);
}

int runDiskStep(const DiskStep& s, bool* kept) {
  static thread_local const bool hooked = (atStepEnd(stepEnded), true);
  (void)hooked;
  // Looked at before anything is written down: a step whose paths have a
  // link on the way (or are no box paths) is not one that can run now.
  struct stat st {};
  if (s.kind != DiskStep::Kind::Folder)
    if (const int err = lookInBox(s.boxName, s.from, &st); err != 0) return err;
  if (s.kind != DiskStep::Kind::Removal)
    if (const int err = lookInBox(s.boxName, s.to, &st); err != 0) return err;
  if (s.found) *s.found = st;
  if (s.found && s.kind == DiskStep::Kind::Folder && st.st_mode != 0) return EEXIST;
  const std::string key = noteKey(s);
  // A move into a kept folder's place is made once nothing is at `from`.
  const bool moved = s.kind == DiskStep::Kind::Move && !s.intoKept;
  const std::string entry = moved ? entryIdentity(s.boxName, s.from) : "";
  if (moved && entry.empty()) return ENOENT;
  // A step whose paths meet those of a step before it in the open
  // transaction waits for that one's rows to be committed first: each is
  // then settled alone after a cut, as the disk shows it.
  diskStepsCommitted();  // one committed by another way since
  if (meetsBatch(s) && !commitBeforeGoingOn([] { return true; })) return STEP_NOTED;
  const Note note = writeDown(s, key, entry);
  if (note.id == 0) return EIO;
  crashPoint("pull.stepWrittenDown");  // written down, the disk not changed yet
  if (insideRecordStep())
    openNotes.push_back(note);
  else
    batchNotes.push_back(note);
  racePoint("pull.diskStep");  // looked at, not changed yet
  int err = 0;
  switch (s.kind) {
    case DiskStep::Kind::Move:
      err = !s.via.empty()                              ? moveIntoKeptPlace(s.boxName, s.from, s.via, s.to)
            : !s.intoKept                                 ? moveInBox(s.boxName, s.from, s.to)
            : removeEmptyFolderOnDisk(s.boxName, s.from) ? 0
                                                         : ENOTEMPTY;
      if (err == 0) crashPoint(s.crashAt ? s.crashAt : "event.moved");  // on disk, the rows not yet
      break;
    case DiskStep::Kind::Folder: {
      // In its folder held open, never making the folders above it: one
      // missing is one whose own record or change has not come.
      InBox held;
      err = holdInBox(s.boxName, s.to, &held);
      if (err == 0 && ::mkdirat(held.folder, held.leaf.c_str(), 0777) != 0) {
        // Made already counts, as a folder only: a link or a file put there
        // meanwhile is not the folder.
        struct stat there {};
        err = errno != EEXIST ? errno
              : ::fstatat(held.folder, held.leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)
                  ? 0
                  : EEXIST;
      }
      if (err == 0) crashPoint(s.crashAt ? s.crashAt : "pull.folderMade");  // on disk, its row not yet
      break;
    }
    case DiskStep::Kind::Removal: {
      bool keptHere = false;
      if (removeSyncedEntry(s.boxId, s.boxName, s.from, &keptHere, s.leave) == 0) err = errno != 0 ? errno : EIO;
      if (kept) *kept = keptHere;
      if (err == 0) crashPoint(s.crashAt ? s.crashAt : "event.removed");  // gone from disk, the rows not yet
      break;
    }
  }
  if (err != 0) {
    // Nothing changed on disk: nothing to settle should its record be undone.
    openNotes.erase(std::remove_if(openNotes.begin(), openNotes.end(), [&](const Note& n) { return n.id == note.id; }),
                    openNotes.end());
    forget(note);
    return err;
  }
  if (!s.via.empty()) keptPlaceTaken(s.boxId, s.to, s.from);
  if (s.kind == DiskStep::Kind::Move) rowsFollowMove(s.boxId, s.row, s.from, s.to, s.keep);
  if (s.intoKept) keptTakenOver(s.boxId, s.to);
  if (s.kind == DiskStep::Kind::Removal) rowsFollowRemoval(s.trashed);
  forget(note);
  return 0;
}

bool diskStepBatchFull() { return batchNotes.size() + openNotes.size() >= kStepsPerBatch; }

void diskStepsCommitted() {
  sqlite3* db = threadBlock().db;
  if (db && sqlite3_get_autocommit(db) == 0) return;  // still open
  batchNotes.clear();
  letGoBoxFolders();
  if (goWithCommit.empty()) return;
  crashPoint("pull.batchCommitted");  // the rows committed, their notes not gone yet
  journalDelete(goWithCommit);
  goWithCommit.clear();
}

namespace {

// The notes written for a record's step that was undone (held, failed, or cut
// by the machine's stop) are settled as start-up settles them: a change that
// is on disk gets its rows, and the note goes either way; a note says only
// what is about to be done. A step that was kept took its notes with its rows.
void stepEnded(bool kept) {
  std::vector<Note> notes = std::move(openNotes);
  openNotes.clear();
  batchNotes.insert(batchNotes.end(), notes.begin(), notes.end());
  if (kept) return;
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Note& a, const Note& b) { return settleRank(a.key) < settleRank(b.key); });
  for (const Note& n : notes) {
    const JsonDoc note = jsonParse(n.value);
    if (note)
      (void)settle(n, *note, boxOfKey(n.key));
    else
      forget(n);
  }
}

}  // namespace

namespace {

// A note of an earlier program: "<box>|<row id>" for a move (from, to, and
// perhaps the entry's identity and "gone" when the entry went with the
// folder it went into), "<box>|folder|<path>" for a folder made. Finished as
// it was written: the row of a move made on disk and the rows below it take
// the new name; a folder made without its row goes when it is empty.
void settleEarlierNote(const std::string& key, const Json& note) {
  const std::vector<std::string> parts = splitOn(key, '|');
  const int64_t boxId = parts.empty() ? 0 : std::atoll(parts[0].c_str());
  const std::string boxName = jsonGetString(&note, "box", "");
  if (parts.size() == 2 && !boxName.empty()) {
    DiskStep s;
    s.kind = jsonGetNumber(&note, "gone", 0) != 0 ? DiskStep::Kind::Removal : DiskStep::Kind::Move;
    s.boxId = boxId;
    s.boxName = boxName;
    s.from = jsonGetString(&note, "from", "");
    s.to = jsonGetString(&note, "to", "");
    const int64_t row = std::atoll(parts[1].c_str());
    std::string rowName;
    if (sqlQuery("select name from files where id = ? and boxId = ?", {row, boxId}, 1, 1) == 0) rowName = sqlText(0);
    (void)sqlFinish();
    const std::string entry = jsonGetString(&note, "entry", "");
    const bool moved = s.kind == DiskStep::Kind::Move ? madeOnDisk(s, entry) : entryIdentity(boxName, s.from).empty();
    // Taken along by its folder's move to "via", and to go on from there:
    // while it is still there, it did not move on, and the folder's own note
    // takes its row along (what has the name it was to go to is another's).
    const std::string via = jsonGetString(&note, "via", "");
    const bool leftAtVia = !via.empty() && !entryIdentity(boxName, via).empty();
    if (!s.from.empty() && !s.to.empty() && rowName == s.from && moved && !leftAtVia) {
      VLOG(LL_INFO, "Finishing a rename an earlier program made on disk before it ended: " + s.from + " -> " + s.to);
      rowsFollowMove(boxId, row, s.from, s.to, {});
    }
  } else if (parts.size() >= 3 && !boxName.empty()) {
    const std::string path = jsonGetString(&note, "folder", "");
    if (removeEmptyFolder(boxId, boxName, path))
      VLOG(LL_INFO, "Removed the empty folder " + path + " an earlier program made before it ended");
  }
  (void)sqlExec("delete from settings where section = ? and key = ?", {PULL_MOVES, key});
}

}  // namespace

void finishDiskSteps() {
  // An earlier program's notes in the settings, then the journal's.
  std::vector<Note> notes;
  if (sqlQuery("select key, value from settings where section = ? order by rowid", {PULL_MOVES}, 0, 1) == 0)
    while (sqlNext()) {
      Note n;
      n.key = sqlText(0);
      n.value = sqlText(1);
      notes.push_back(std::move(n));
    }
  (void)sqlFinish();
  for (JournalNote& j : journalNotes(0)) {
    Note n;
    n.id = j.id;
    n.key = std::move(j.key);
    n.value = std::move(j.value);
    notes.push_back(std::move(n));
  }
  // An earlier program's notes first (moves before folders, a folder below
  // another before it), then this program's in the order they were written.
  const auto earlier = [](const std::string& key) { return key.find("|step|") == std::string::npos; };
  const auto rank = [&](const Note& n) {
    if (!earlier(n.key)) return std::make_pair(2 + settleRank(n.key).first, settleRank(n.key).second);
    const bool folder = splitOn(n.key, '|').size() >= 3;
    return std::make_pair(folder ? 1 : 0, folder ? -static_cast<int64_t>(n.key.size()) : int64_t{0});
  };
  std::stable_sort(notes.begin(), notes.end(), [&](const Note& a, const Note& b) { return rank(a) < rank(b); });
  for (const Note& n : notes) {
    // A note's rows and its going, whole or not at all: a kill between them
    // would leave the note gone and its rows half-followed (a note of the
    // journal goes once its rows are committed).
    OwnTransaction transaction;
    const JsonDoc note = jsonParse(n.value);
    if (!note)
      forget(n);
    else if (earlier(n.key))
      settleEarlierNote(n.key, *note);
    else
      (void)settle(n, *note, boxOfKey(n.key));
  }
  openNotes.clear();
}

bool diskStepNames(int64_t boxId, const std::string& path) {
  // The journal first: a note goes from it only once its rows are committed,
  // so the rows read after this look (in the snapshot the caller reads them
  // in) show every step whose note was gone by then. Then an earlier
  // program's notes, by a seek over the box's own (every key starts with
  // its box), not a read of the whole section.
  std::vector<std::string> notes;
  for (JournalNote& n : journalNotes(boxId)) notes.push_back(std::move(n.value));
  const SqlCondition ofBox = keysOfBox(PULL_MOVES, boxId);
  if (sqlQuery("select value from settings where " + ofBox.sql, ofBox.args, 0, 1) == 0)
    while (sqlNext()) notes.push_back(sqlText(0));
  (void)sqlFinish();
  const auto names = [&](const std::string& p) { return !p.empty() && (p == path || BoxModel::below(path, p)); };
  for (const std::string& value : notes) {
    const JsonDoc note = jsonParse(value);
    if (!note) continue;
    // An earlier program's notes name a folder made and a folder gone through too.
    for (const char* field : {"from", "to", "folder", "via"})
      if (names(jsonGetString(note.get(), field, ""))) return true;
    for (const RowName& k : stepOf(boxId, *note).keep)
      if (names(k.name)) return true;
  }
  return false;
}

std::vector<int64_t> rowsToCompare(int64_t boxId) {
  std::vector<int64_t> rows;
  const std::string prefix = numText(boxId) + "|";
  const SqlCondition ofBox = keysOfBox(PULL_TO_COMPARE, boxId);
  if (sqlQuery("select key from settings where " + ofBox.sql, ofBox.args, 0, 1) == 0)
    while (sqlNext()) rows.push_back(std::atoll(sqlText(0).c_str() + prefix.size()));
  (void)sqlFinish();
  return rows;
}

void comparedRows(int64_t boxId, const std::set<int64_t>& left) {
  const SqlCondition ofBox = keysOfBox(PULL_TO_COMPARE, boxId);
  (void)sqlExec("delete from settings where " + ofBox.sql, ofBox.args);
  compareLater(boxId, std::vector<int64_t>(left.begin(), left.end()));
}

int takeKeptFolder(int64_t boxId, const std::string& boxName, int64_t row, const std::string& here,
                   const std::string& to) {
  if (!keptForNothingBut(boxId, to, here)) return EEXIST;
  bool folder = false;
  if (sqlQuery("select perms & " + numText(FILE_PERM_FOLDER) + " from files where id = ? and boxId = ?", {row, boxId},
               1, 1) == 0)
    folder = sqlInt64(0) != 0;
  (void)sqlFinish();
  if (!folder) return EEXIST;
  VLOG(LL_VERB, "The folder " + boxName + "/" + here + " takes the place of the one the box deleted at " + to);
  return moveRowStep(boxId, boxName, row, here, to, "event.remade", true);
}

bool removeEmptyFolderOnDisk(const std::string& boxName, const std::string& path) {
  if (path.empty() || !isValidBoxPath(path)) return false;
  // Through its folder held open: a folder swapped for a link between the
  // look and the removal cannot send it out of the box.
  racePoint("pull.removeFolder");  // looked at, not removed yet
  InBox held;
  if (holdInBox(boxName, path, &held) != 0) return false;
  return ::unlinkat(held.folder, held.leaf.c_str(), AT_REMOVEDIR) == 0;
}
