// A pulled rename: the entry goes from where it is here to where the box names its new path now, below the folder that path named at the rename's place in the provider's order, with what lies in it, through one journalled step; a rename a later change of the file took the place of goes into the history.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/converge.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/fileevent.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/keptplace.h"
#include "sync/pull/overlay.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/setaside.h"

namespace pulledevent {

namespace {

constexpr int64_t TEXT_RENAME_IN_WAY = 472;

// A row below the renamed entry's path here that the rename does not take
// along for the box: made after the rename, or moved there by a rename of its
// own after it, by a path that did not lie in the renamed entry then (a
// folder that had the path then, which was not this one). With whether its
// entry is on disk.
struct NotAlong {
  int64_t id = 0;
  std::string name;
  std::string subject;
  ProviderOrder last;  // its last change known here: its record, or its own last rename
  ProviderOrder made;  // its record's place
  bool onDisk = false;
};

std::vector<NotAlong> rowsNotTakenAlong(const Event& e, const std::string& here) {
  std::vector<NotAlong> rows;
  const ProviderOrder at = orderOf(e);
  const SqlCondition below = sqlPrefixRange(here + "/");
  SqlArgs args{e.boxId};
  args.insert(args.end(), below.args.begin(), below.args.end());
  args.insert(args.end(), {at.microTime, at.node, at.id});
  BoxModel& model = boxModel(e.boxId);
  const std::string subject = "f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber);
  if (sqlQuery("select f.id, f.name, f.nodeId, f.serverId, f.microTime, (select max(r.microTime) from events r where "
               "r.subjectId = f.id and r.type = " + numText(EVENT_RENAMED) + " and r.serverId > 0) from files f where "
               "f.boxId = ? and " + below.sql + " and 0 = f.perms & " + numText(FILE_PERM_DELETED) +
                   " and ((f.microTime, f.nodeId, f.serverId) > (?, ?, ?) or exists "
               "(select 1 from events r where r.subjectId = f.id and r.type = " + numText(EVENT_RENAMED) +
                   " and r.serverId > 0 and (r.microTime, r.nodeId, r.serverId) > (?3, ?4, ?5))) order by "
                   "length(f.name), f.name",
               args, 0, 1) == 0)
    while (sqlNext()) {
      NotAlong r;
      r.id = sqlInt64(0);
      r.name = sqlText(1);
      r.subject = "f|" + numText(sqlInt64(2)) + "|" + numText(sqlInt64(3));
      r.last = {std::max(sqlInt64(4), sqlInt64(5)), 0, 0};
      r.made = {sqlInt64(4), sqlInt64(2), sqlInt64(3)};
      rows.push_back(std::move(r));
    }
  (void)sqlFinish();
  // One whose own last word named a path in the renamed entry as it was
  // named then lies in it for the box: its record came before the rename
  // here, and was put below the entry's place here by that path. So does one
  // the box names in the entry now: a later rename of a folder it lies in
  // (waiting here when its record came) took it there.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const NotAlong& r) {
                              ProviderOrder then;
                              const std::string named = model.lastNamed(r.id, r.name, r.made, &then);
                              return BoxModel::below(named, model.forward(e.detail2, at, subject, &then)) ||
                                     BoxModel::below(model.forward(named, then, r.subject),
                                                     model.forward(e.detail2, at, subject));
                            }),
             rows.end());
  // One below another of them goes with that one.
  std::vector<NotAlong> out;
  for (NotAlong& r : rows) {
    if (std::any_of(out.begin(), out.end(), [&](const NotAlong& o) { return BoxModel::below(r.name, o.name); })) continue;
    r.onDisk = !boxEntryAbsent(e.boxName, r.name);
    out.push_back(std::move(r));
  }
  return out;
}

// The rows in the trash below the path a folder's rename leaves follow it
// (called once the rename is stored): each takes the name the box gives it
// in the trash, from its own record (trashName: the rename counts when it
// came before its deletion, or moved a folder above it after that). Below a
// file's path lies nothing of its own, only the trash of a folder that had
// the name before it: that stays.
void trashFollowsRename(const Event& e) {
  if (!(e.rowPerms & FILE_PERM_FOLDER) || e.detail1.empty() || !isValidBoxPath(e.detail1) || !isValidBoxPath(e.detail2))
    return;
  BoxModel& model = boxModel(e.boxId);
  // Below the path it leaves, and below where that path is now (the
  // rename's own place is not after itself): a rename waiting here has not
  // moved the trash yet.
  std::vector<std::pair<int64_t, std::string>> rows;
  std::vector<std::string> belows{e.detail1};
  if (const std::string now = model.forward(e.detail1, orderOf(e)); now != e.detail1) belows.push_back(now);
  for (const std::string& below : belows) {
    const SqlCondition range = sqlPrefixRange(below + "/", "name");
    SqlArgs args{e.boxId};
    args.insert(args.end(), range.args.begin(), range.args.end());
    if (sqlQuery("select id, name from files where boxId = ? and " + range.sql + " and perms & " +
                     numText(FILE_PERM_DELETED) + " != 0",
                 args, 0, 1) == 0)
      while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
    (void)sqlFinish();
  }
  for (const auto& [id, name] : rows)
    if (const std::string named = model.trashName(id); !named.empty() && named != name && isValidBoxPath(named))
      (void)sqlExec("update files set name = ? where id = ?", {named, id});
}

// The rename's target as this computer has it: the folder its new path
// names, placed here, and the entry's path there. PULL_APPLIED when found;
// otherwise what the record gets.
struct Target {
  std::string named;  // where the box names the entry now
  std::string here;   // where it goes here
  bool withDeletedFolder = false;  // its folder was deleted after the rename: the entry went with it
  bool leftFirst = false;  // its folder was deleted after the rename, but a later rename of its own took it out first
};

// Whether the entry that the rename `e` put into the folder `folder` still lay
// in it at that folder's deletion (a later rename of its own, held or given
// up here, may have taken it out before): only then did it go with it.
bool stillInFolderAtDeletion(const Event& e, const BoxEntry& folder) {
  BoxModel& model = boxModel(e.boxId);
  const std::string subject = "f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber);
  const std::string entry = model.forward(e.detail2, orderOf(e), subject, &folder.deletedAt);
  const std::string there = model.forward(BoxModel::parentOf(e.detail2), orderOf(e), folder.subject, &folder.deletedAt);
  return BoxModel::below(entry, there);
}

// The key the held list and the overlay know the record by.
std::string eventKey(const Event& e) {
  return numText(e.boxId) + "|events|" + numText(e.nodeId) + "|" + numText(e.id);
}

// Whether the row is live here (0: no row).
bool rowLiveHere(int64_t row) {
  if (row == 0) return false;
  const bool live = sqlQuery("select 1 from files where id = ? and perms & " + numText(FILE_PERM_DELETED) + " = 0",
                             {row}, 1, 1) == 0;
  (void)sqlFinish();
  return live;
}

int64_t targetOf(Event& e, const std::string& shown, Target* t) {
  BoxModel& model = boxModel(e.boxId);
  t->named = model.forward(e.detail2, orderOf(e));
  // The folder the new path named at the rename's place, in its state now.
  // When no entry had that path then (the folder's record came after the
  // rename in the provider's order: its member posted it late), the folder
  // the box names by it now is the one the file lies in for every member.
  BoxEntry folder = model.entryAt(BoxModel::parentOf(e.detail2), orderOf(e));
  if (folder.spot == BoxEntry::Spot::Nothing) folder = model.entryNow(BoxModel::parentOf(t->named));
  // A file of the box where a folder of the new path should be: it waits (a
  // record still to come may move that file away), and no member's client
  // makes it meanwhile.
  if (folder.aFile()) {
    HoldNote note = diskHold("it cannot be renamed to \"" + t->named + "\" here: a file of the box is on its way",
                             shown, e.rowName);
    note.noClientMakes = true;
    return holdRecord(note);
  }
  switch (folder.spot) {
    case BoxEntry::Spot::Placed:
      break;
    case BoxEntry::Spot::Trashed:
      if (orderOf(e) < folder.deletedAt) {
        if (!stillInFolderAtDeletion(e, folder)) {
          t->leftFirst = true;
          // Its deletion not made here yet: the folder is here to go into.
          if (rowLiveHere(folder.row)) t->here = BoxModel::join(folder.here, BoxModel::baseOf(e.detail2));
          return PULL_APPLIED;
        }
        t->withDeletedFolder = true;
        t->here = BoxModel::join(folder.remote.empty() ? folder.here : folder.remote, BoxModel::baseOf(e.detail2));
        return PULL_APPLIED;
      }
      [[fallthrough]];
    case BoxEntry::Spot::NotHere:
    case BoxEntry::Spot::Nothing: {
      // The folder its new path names is not here (yet): it waits for it,
      // and nothing changes meanwhile.
      HoldNote note = diskHold(appText(TEXT_FOLDER_NOT_THERE), shown, e.rowName);
      note.waitFolder = BoxModel::parentOf(t->named);
      // Into the entry itself, as the box named it then: no member's client
      // makes it until a change still to come takes the entry away.
      note.noClientMakes = BoxModel::below(e.detail2, model.remoteAt(e.subjectId, e.rowName, orderOf(e)));
      // An entry the model knows wakes it when its own row comes.
      if (folder.spot == BoxEntry::Spot::NotHere && !folder.subject.empty() && folder.row == 0) {
        const std::vector<std::string> parts = splitOn(folder.subject, '|');
        note.waitTable = "files";
        note.waitNode = std::atoll(parts[1].c_str());
        note.waitId = std::atoll(parts[2].c_str());
      }
      VLOG(LL_VERB, "Renaming to " + t->named + " waits for its folder");
      return holdRecord(note);
    }
  }
  t->here = BoxModel::join(folder.here, BoxModel::baseOf(e.detail2));
  return PULL_APPLIED;
}

// A row that went along on disk with the renamed entry but not for the box
// (rowsNotTakenAlong), and where the box names it as of the rename.
struct Away {
  int64_t id;
  std::string subject, named;
  ProviderOrder last;
};

// The rows of `notAlong` on disk, which lie below `now` here and lay below
// `was` before the move (the same path when it is still to come).
std::vector<Away> awayOf(const Event& e, const std::vector<NotAlong>& notAlong, const std::string& now,
                         const std::string& was) {
  BoxModel& model = boxModel(e.boxId);
  const ProviderOrder at = orderOf(e);
  std::vector<Away> away;
  for (const NotAlong& r : notAlong)
    if (r.onDisk)
      away.push_back({r.id, r.subject, model.remoteOf(r.id, was + r.name.substr(now.size()), nullptr, &at), r.last});
  return away;
}

// Once the move is on disk, those lie elsewhere than the box names them.
void awayLiesElsewhere(const Event& e, const std::string& from, const std::vector<Away>& away) {
  for (const Away& a : away) {
    // One that lies elsewhere already keeps the path the box gave it then.
    if (liesElsewhere(e.boxId, a.id)) continue;
    VLOG(LL_VERB, "The entry " + e.boxName + "/" + a.named + " went along on disk with " + from + ": the box names it by " +
                      a.named + " still");
    keepElsewhere(e.boxId, a.id, a.subject, a.named, a.last);
  }
}

// Moves the entry on disk (through `via` out of the kept folder at `to`,
// when given), the rows following it; rows the rename does not
// take along stay, or, when their entry went along on disk, lie elsewhere
// than the box names them from now on.
int64_t moveEntry(Event& e, const Json& record, const FileSpot& spot, const std::string& to, const std::string& via) {
  const std::string from = e.rowName;
  const std::string shown = e.boxName + "/" + from;
  const std::vector<NotAlong> notAlong = spot.folder ? rowsNotTakenAlong(e, from) : std::vector<NotAlong>{};
  DiskStep step;
  step.kind = DiskStep::Kind::Move;
  step.boxId = e.boxId;
  step.boxName = e.boxName;
  step.row = e.subjectId;
  step.from = from;
  step.to = to;
  step.via = via;
  const std::vector<Away> away = awayOf(e, notAlong, from, from);
  for (const NotAlong& r : notAlong)
    if (!r.onDisk) step.keep.push_back({r.id, r.name});
  if (!spot.present) {
    // Nothing on disk (a file not fetched yet, or its row only): the rows
    // follow, and nothing of the record is undone from here on.
    stepKeepsWrites();
    rowsFollowMove(e.boxId, e.subjectId, from, to, step.keep);
  } else {
    const int err = runDiskStep(step);
    if (err == STEP_NOTED) return PULL_ABORT;  // written down first: the step runs again
    if (err == ENOENT) {
      HoldNote note = diskHold(appText(TEXT_FOLDER_NOT_THERE), shown, from);
      note.waitFolder = BoxModel::parentOf(e.detail2);
      return holdRecord(note);
    }
    if (err != 0) {
      const std::string text = blockedText(spot.full);
      switch (recordFaultOf(e.boxName, err)) {
        case RecordFault::Machine:
          return abortPull("Failed to move file from: " + from + " to:" + to + ". Aborting pull", text);
        case RecordFault::Never:
          return setAside(e, record, e.boxName + "/" + to, err);
        case RecordFault::Heals:
          VLOG(LL_WARN, "Failed to move file from: " + from + " to:" + to + ": " + std::strerror(err));
          return holdRecord(diskHold(std::string("it cannot be renamed to \"") + to + "\" here: " + std::strerror(err),
                                     shown, from));
      }
    }
    withdrawAlert(blockedText(spot.full));
  }
  awayLiesElsewhere(e, from, away);
  return PULL_APPLIED;
}

// What the rename does once its entry left `from` here for `to`: the rows
// that went along on disk but not for the box lie elsewhere (moveEntry
// notes them), a file kept apart by the name left has it to itself now, and
// a folder the box deleted, kept on disk for this entry, goes once empty.
void afterTheMove(const Event& e, const FileSpot& spot, const std::string& from) {
  fetchKeptApart(e.boxId, e.boxName, e.subjectId, from, spot.folder);
  removeFoldersLeftEmpty(e.boxId, e.boxName, from);
}

// A file the box put into a folder this computer gave up was kept as a row
// only: whether this rename takes it out of there (the folder the path it
// leaves named at the rename's place), into a folder that is here.
bool leavesGivenUpFolder(const Event& e, const FileSpot& spot, const std::string& to) {
  if (spot.folder || spot.present || e.subjectId == 0) return false;
  const BoxEntry left = boxModel(e.boxId).entryAt(BoxModel::parentOf(e.detail1), orderOf(e));
  if (left.spot != BoxEntry::Spot::NotHere || !left.givenUp) return false;
  const std::string into = BoxModel::parentOf(to);
  return into.empty() || !boxEntryAbsent(e.boxName, into);
}

// Such a file, in a folder that is here now, is fetched as every new file of
// the box is.
void fetchOutOfGivenUp(const Event& e) {
  static const std::string sql = "update files set state = state | " + numText(FILE_SUBSCRIBED) +
                                 " where id = ?1 and serverId > 0 and perms & " + numText(FILE_PERM_MASK_LIVE) +
                                 " = 0 and exists (select 1 from boxes b where b.id = files.boxId and b.state & " +
                                 numText(BOX_LOCAL_COPIES) + " != 0)";
  (void)sqlExec(sql, {e.subjectId});
  if (sqlChanges() > 0) VLOG(LL_VERB, "The file " + e.boxName + "/" + e.detail2 + " left a folder given up here: fetched");
}

// The entry's move was made on disk by a run a kill cut, and start-up gave
// it its rows (it lies at `to` already): the rename does what its step does
// after the disk change all the same, from where it lay here before, the
// path the box named it by right before the rename (`was`).
void moveMadeBeforeTheCut(const Event& e, const FileSpot& spot, const std::string& was, const std::string& to) {
  if (spot.folder) awayLiesElsewhere(e, was, awayOf(e, rowsNotTakenAlong(e, to), to, was));
  afterTheMove(e, spot, was);
}

// Where the entry lay here right before the rename: the path the rename
// leaves, below the folder that path named at the rename's place (or, when
// no entry had it then, the one the box names by it now), in its state now
// ("" when that folder is not here).
std::string placedBeforeRename(const Event& e) {
  if (!isValidBoxPath(e.detail1)) return "";
  BoxModel& model = boxModel(e.boxId);
  BoxEntry folder = model.entryAt(BoxModel::parentOf(e.detail1), orderOf(e));
  if (folder.spot == BoxEntry::Spot::Nothing) folder = model.entryNow(BoxModel::parentOf(e.detail1));
  if (folder.spot != BoxEntry::Spot::Placed || (!folder.folder && !folder.here.empty())) return "";
  return BoxModel::join(folder.here, BoxModel::baseOf(e.detail1));
}

// A rename whose file's deletion was made first: the row in the trash takes
// the name the box gave the file when it was deleted (this rename's, unless a
// later one of it came before the deletion), and the rows in the trash below
// it that lay there then go with it.
int64_t trashTakesRename(Event& e) {
  BoxModel& model = boxModel(e.boxId);
  const BoxModel::Deletion deleted = model.deletionOf(e.subjectId);
  // A rename after its deletion names nothing the box has.
  if (deleted.known && deleted.at < orderOf(e)) return historyOnly(e);
  const std::string subject = "f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber);
  if (!deleted.known && !model.deletedAfter(subject, orderOf(e))) {
    Target t;
    const int64_t found = targetOf(e, e.boxName + "/" + e.rowName, &t);
    if (found != PULL_APPLIED) return found;
    // No deletion of its own, and its folder's deletion came before this
    // rename out of it: the box has it live where this rename put it, which
    // the compare brings back from the trash with what it holds there.
    if (!t.withDeletedFolder) {
      (void)storeEvent(e);
      noteTouched(e.boxId, subject);
      return PULL_APPLIED;
    }
  }
  // The name the box gives it in the trash, this rename among its own.
  (void)historyOnly(e);
  if (const std::string named = model.trashName(e.subjectId);
      !named.empty() && named != e.rowName && isValidBoxPath(named)) {
    VLOG(LL_VERB, "The row " + e.rowName + " in the trash takes the name the box gave it: " + named);
    (void)sqlExec("update files set name = ? where id = ?", {named, e.subjectId});
  }
  trashFollowsRename(e);
  return PULL_APPLIED;
}

}  // namespace

int64_t renameIntoHistory(Event& e) {
  (void)historyOnly(e);
  trashFollowsRename(e);
  return PULL_APPLIED;
}

namespace {
// The rename made as the record asks (its target found, the name freed, the
// entry moved with its rows).
int64_t makeRename(Event& e, const Json& record, const FileSpot& spot, const std::string& subject);
// The rename made, held, or kept in the history, as the records known tell.
int64_t renameAsItCan(Event& e, const Json& record, const FileSpot& spot);
}  // namespace

// A rename of an entry whose later renames went into the history as no
// member's before it came (judged by where the entry lay then without it: a
// rename into itself) has them judged again once it is made.
int64_t renamedEvent(Event& e, const Json& record, const FileSpot& spot) {
  const int64_t made = renameAsItCan(e, record, spot);
  if (made == PULL_APPLIED && e.subjectId != 0)
    judgeMarkedRenamesAgain(e.boxId, orderOf(e), "subjectId = ?", {e.subjectId});
  return made;
}

namespace {

int64_t renameAsItCan(Event& e, const Json& record, const FileSpot& spot) {
  const std::string& fileName = e.rowName;
  if (fileName.empty()) return leaveOut(e, record, "rename of the top folder");
  // A later rename or the deletion of the file was made here already (the
  // records came out of order): this one is history only.
  if (laterChangeMade(e, {EVENT_RENAMED})) return renameIntoHistory(e);
  // Its deletion, later in the provider's order, was made first: the row in
  // the trash takes the path the rename gave it, with the rows in the trash
  // below it that lay there then, as every member's rows did.
  if (e.rowPerms & FILE_PERM_DELETED) return trashTakesRename(e);
  if (laterChangeMade(e, {EVENT_DELETED})) return renameIntoHistory(e);
  // A later rename or deletion of the file waits here already: this one is
  // made when it can be (what waits between the two may need the name it
  // leaves); when it cannot, the later one takes the entry from where it is
  // to where the box has it then, and this one goes into the history, unless
  // a change of another entry between the two waits behind this one (it
  // needs the entry where this one puts it): then this one waits too.
  const std::string subject = "f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber);
  if (boxModel(e.boxId).changedAfter(subject, orderOf(e))) {
    const int64_t made = makeRename(e, record, spot, subject);
    if (made != PULL_HELD) return made;
    if (heldBetweenWaitsBehind(e.boxId, eventKey(e), subject, orderOf(e), {fileName, e.detail1, e.detail2})) return made;
    (void)takeHoldNote();
    return renameIntoHistory(e);
  }
  return makeRename(e, record, spot, subject);
}

// The folder it went into was deleted after the rename (that deletion came
// first here): the entry went with it, and its row waits in the trash, by
// the path the rename gave it, for its own deletion.
int64_t renameWithDeletedFolder(Event& e, const Json& record, const FileSpot& spot, const Target& t,
                                const std::string& subject) {
  const std::string& fileName = e.rowName;
  const std::string shown = e.boxName + "/" + fileName;
  const ProviderOrder at = orderOf(e);
  VLOG(LL_VERB, "The folder of " + t.named + " was deleted after the rename, that deletion first: " + fileName +
                    " went with it");
  // What the box still has live below it keeps its place and rows, as
  // below any folder deleted alone, until its own change comes.
  std::vector<RowName> left;
  if (spot.present) {
    bool kept = false;
    if (const int64_t gone = takeOffTheDisk(e, record, spot, &kept, &left); gone != PULL_APPLIED) return gone;
    if (kept) noticeKeptEntries(shown);
    // A folder the box deleted, kept on disk for this entry alone, goes with it.
    removeFoldersLeftEmpty(e.boxId, e.boxName, fileName);
  }
  rowsFollowMove(e.boxId, e.subjectId, fileName, t.here, left, spot.present);
  (void)sqlExec("update files set perms = perms | " + numText(FILE_PERM_DELETED) + " where id = ?", {e.subjectId});
  overlayTakenOver(e.boxId, subject, at, false);
  forgetElsewhere(e.boxId, e.subjectId);
  (void)storeEvent(e);
  trashFollowsRename(e);
  return PULL_APPLIED;
}

// A folder the box deleted is still kept at the new name `to` (`kept`), for
// what this computer has live in it: the box names that by its path now, so
// it lies in this folder, which takes the old one's place when it has nothing
// on disk of its own (`keptThere`), or goes there itself while the old one is
// in the rows alone (nothing of it on disk); one lying inside it goes into
// its place, out of it first (`outOfKept`). Anything else finds the old one
// moved out of its way with what is live in it (keptplace.h). PULL_APPLIED
// when the name is the entry's to take, else what the rename gives.
int64_t keptFolderAtTarget(Event& e, const FileSpot& spot, const std::string& to, const std::string& shown, bool& kept,
                           bool& keptThere, bool& outOfKept) {
  const std::string& fileName = e.rowName;
  const KeptPlace place = keptPlaceAt(e.boxId, e.boxName, to);
  kept = place.row != 0;
  keptThere = place.onDisk;
  // It lies inside that folder, which holds nothing live of the box but
  // what lies in it.
  outOfKept = keptThere && spot.folder && spot.present && BoxModel::below(fileName, to) &&
              keptForNothingBut(e.boxId, to, fileName);
  if (!kept) return PULL_APPLIED;
  const bool becomesIt =
      outOfKept || (spot.folder && (!spot.present || !keptThere || removeEmptyFolderOnDisk(e.boxName, fileName)));
  const int err = !becomesIt && BoxModel::below(fileName, to) ? EEXIST
                                                              : takeKeptPlace(e.boxId, e.boxName, to, place, becomesIt);
  if (err == STEP_NOTED) return PULL_ABORT;  // written down first: the step runs again
  if (err != 0) return holdRecord(diskHold(keptPlaceHeldWhy(to), shown, fileName));
  if (!becomesIt) keptThere = false;
  return PULL_APPLIED;
}

int64_t makeRename(Event& e, const Json& record, const FileSpot& spot, const std::string& subject) {
  const std::string& fileName = e.rowName;
  const std::string shown = e.boxName + "/" + fileName;
  const ProviderOrder at = orderOf(e);
  // Its move made on disk by a run a kill cut, its rows given at start: it
  // lay here where the path the rename leaves puts it.
  const std::string cutFrom = stepFinishedAtStart(e.boxId, e.subjectId) ? placedBeforeRename(e) : "";
  const std::string& was = cutFrom.empty() ? fileName : cutFrom;
  // Where the box named it right before this rename (a record placed while
  // this one waited may have followed this one here already). A rename by no
  // member tells it by the path it says it leaves only where the rows bear
  // that out: the entry lies there, or where this rename's wait put it.
  // Only a rename by no member keeps it (below): none other asks.
  const bool byNoMember = e.userId == 0;
  std::string membersPath;
  if (byNoMember) {
    const bool wordBorneOut = was == e.detail1 || was == boxModel(e.boxId).forward(e.detail2, at);
    membersPath = boxModel(e.boxId).remoteAt(e.subjectId, was, at, nullptr, wordBorneOut);
  }
  Target t;
  if (const int64_t found = targetOf(e, shown, &t); found != PULL_APPLIED) return found;
  if (t.withDeletedFolder) return renameWithDeletedFolder(e, record, spot, t, subject);
  // It only passed through a folder the box deleted after it left: the later
  // rename of its own takes it from where it is here, unless a change between
  // the two waits for the place it leaves (a new entry of its name, which its
  // later rename may go into) and the folder is still here: then it goes in,
  // as for every member.
  if (t.leftFirst &&
      (t.here.empty() || !heldBetweenWaitsBehind(e.boxId, eventKey(e), subject, at, {fileName, e.detail1, e.detail2})))
    return renameIntoHistory(e);
  if (t.here != fileName) {
    // Its new path lies inside it here: a folder on its way is still inside
    // it, its own rename out still to come here.
    if (BoxModel::below(t.here, fileName)) {
      HoldNote note = diskHold("it cannot be renamed to \"" + t.named + "\" here: a folder on its way is still inside it",
                               shown, fileName);
      // Into the entry itself, as the box named it then: no member's client
      // makes it, and it is no rule of the model.
      note.noClientMakes = BoxModel::below(e.detail2, boxModel(e.boxId).remoteAt(e.subjectId, fileName, orderOf(e)));
      return holdRecord(note);
    }
    // Another live entry of the box has the new name here: its own rename
    // or deletion came before this one for every member and has not come yet.
    if (otherLiveRowAt(e.boxId, t.here, e.subjectId)) {
      HoldNote note = diskHold("another entry of the box still has the name \"" + t.here + "\"", shown, fileName);
      note.nameHeld = true;
      return holdRecord(note);
    }
    bool kept = false, keptThere = false, outOfKept = false;
    if (const int64_t free = keptFolderAtTarget(e, spot, t.here, shown, kept, keptThere, outOfKept); free != PULL_APPLIED)
      return free;
    // A local entry of the user's holds the new name: it keeps its bytes
    // under a conflict name, or this event would come back first on every
    // pull and nothing after it would ever be applied.
    if (!kept && !boxEntryAbsent(e.boxName, t.here) && setAsideLocal(e.boxName, t.here, TEXT_RENAME_IN_WAY).empty())
      return holdRecord(diskHold("a file that cannot be moved aside holds the name \"" + t.here + "\"", shown, fileName));
    const bool present = (!keptThere || outOfKept) && spot.present && ownsEntryThere(e, spot);
    FileSpot moved = spot;
    moved.present = present;
    const bool outOfGivenUp = leavesGivenUpFolder(e, moved, t.here);
    if (const int64_t done = moveEntry(e, record, moved, t.here, outOfKept ? keptPlaceVia(t.here) : ""); done != PULL_APPLIED) return done;
    if (outOfGivenUp) fetchOutOfGivenUp(e);
    afterTheMove(e, spot, fileName);
  } else if (!cutFrom.empty() && cutFrom != fileName) {
    moveMadeBeforeTheCut(e, spot, cutFrom, fileName);
  }
  // A rename of it given up here before this one goes into the history; the
  // rest given up before goes, and a later change of it given up here stays,
  // to be made from where this one puts it.
  overlayTakenOver(e.boxId, subject, at, false);
  // A rename by no member of the box (made once the wait for its actor was
  // over): the members go on naming the entry by the path it left, and what
  // they put there comes to where it is here (wherever it lies already: a
  // record placed while this one waited may have followed it).
  if (byNoMember)
    keepElsewhere(e.boxId, e.subjectId, subject, membersPath, orderOf(e));
  else
    forgetElsewhere(e.boxId, e.subjectId);
  (void)storeEvent(e);
  trashFollowsRename(e);
  aevPush(AEV_DELETED, aevNewFileInfo(e.boxId, e.boxName, e.detail1, e.rowPerms), "");
  aevPush(AEV_CREATED, aevNewFileInfo(e.boxId, e.boxName, e.detail2, e.rowPerms), "");
  return PULL_APPLIED;
}

}  // namespace

}  // namespace pulledevent
