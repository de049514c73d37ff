// A pulled file or folder record: checked, matched with this client's own row when its post came back, and otherwise put where the box names it now, below the folder its path named at its place in the provider's order (a folder made on disk through one journalled step).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/datapaths.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/local/boxpath.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/converge.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/keptplace.h"
#include "sync/pull/overlay.h"
#include "sync/pull/pulledform.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/setaside.h"

namespace {

constexpr int64_t TEXT_FOLDER_IN_WAY = 471;

struct FileRecord {
  int64_t boxId = 0;
  std::string boxName;
  int64_t node = 0, id = 0, microTime = 0, perms = 0;
  std::string objectName, name;
  bool folder = false;
  int64_t newState = 0;  // the state of a new row: whether its content is wanted on disk
  // No live row had the record's own name when its own row was looked for
  // (nothing is written before the name is looked at again).
  bool nameFree = false;
  ProviderOrder order() const { return {microTime, node, id}; }
  std::string subject() const { return "f|" + numText(node) + "|" + numText(id); }
};

const char* const kInsert =
    "insert into files (microTime, boxId, nodeId, serverId, perms, objectName, name, state) values (?, ?, ?, ?, ?, ?, "
    "?, ?)";

int64_t insertRow(const FileRecord& f, const std::string& name, int64_t perms, int64_t state) {
  if (sqlExec(kInsert, {f.microTime, f.boxId, f.node, f.id, perms, f.objectName, name, state}) != 0) return 0;
  const int64_t row = getLastInsertId();
  keepRecordPath(row, f.name);
  return row;
}

// The entry went into the trash before its record came here: its own
// deletion, or its folder's after it was made (what lies in a folder goes
// before it), was made first. Only its row is kept, in the trash.
int64_t intoTheTrash(const FileRecord& f, const std::string& name) {
  VLOG(LL_VERB, "The entry " + f.boxName + "/" + name + " was deleted before its record came: its row goes to the trash");
  const int64_t row = insertRow(f, name, f.perms | FILE_PERM_DELETED, 0);
  // A folder the box deleted before this one took its path, kept here for
  // what was left in it: what lies in it for this one is elsewhere.
  if (const int64_t kept = f.folder && row != 0 ? keptOnDiskAt(f.boxId, f.name) : 0; kept != 0 && kept != row)
    noteTouched(f.boxId, f.subject(), {f.name});
  return PULL_APPLIED;
}

// This client's own row (its post came back with the provider's numbers),
// found by the object name; with a second row of the name, it stands for
// that one (a copy set aside). false when there is none; `nameFree` then
// tells whether no live row has the record's name either.
bool confirmOwnRow(const FileRecord& f, bool* nameFree) {
  int64_t firstId = 0, firstServerId = 0, duplicateId = 0;
  bool found = false;
  if (sqlQuery("select id, serverId from files where boxId = ? and (objectName = ? or (name = ? and 0 = perms & " +
                   numText(FILE_PERM_DELETED) + ")) order by serverId desc",
               {f.boxId, f.objectName, f.name}, 0, 1) == 0 &&
      sqlNext()) {
    found = true;
    firstId = sqlInt64(0);
    firstServerId = sqlInt64(1);
    if (sqlNext()) duplicateId = sqlInt64(0);
  }
  (void)sqlFinish();
  *nameFree = !found;
  if (!found || firstServerId > 0) return false;
  int64_t bits = 0;
  int64_t newPerms = f.perms;
  if (duplicateId != 0) {
    bits = FILE_DUPLICATE;
    newPerms |= FILE_PERM_DELETED;
  }
  (void)sqlExec(
      "update files set nodeId = ?, serverId = ?, microTime = ?, perms = (perms & 8388608) | ?, objectName = ?, "
      "state = state | ? where id = ?",
      {f.node, f.id, f.microTime, newPerms, f.objectName, bits, firstId}, 1);
  keepRecordPath(firstId, f.name);
  if (duplicateId == 0 && !f.folder) {
    (void)sqlExec("update files set lastActivity = ? where boxId = ? and name = ? and 0 = perms & 8388608",
                  {UTCToLocal(0), f.boxId, BoxModel::parentOf(f.name)});
    lockedValueSet(&appState.activityHoldOff, 20);
  }
  return true;
}

// The box's top folder: one live row, which every claim and post at the top
// level goes through. A second record of it (a member's client that lost its
// row posts one again) is kept apart, without a word.
int64_t topFolder(const FileRecord& f, const Json& record) {
  bool live = false;
  if (sqlQuery("select 1 from files where boxId = ? and name = '' and 0 = perms & " + numText(FILE_PERM_DELETED),
               {f.boxId}, 1, 1) == 0)
    live = true;
  (void)sqlFinish();
  if (live) return refuseRecord(f.boxId, "files", record, "a second top folder", "", false);
  // The box's own folder, as the user has it below the box root: made with
  // the box's top folder (its first pull).
  if (!isValidBoxName(f.boxName) || mkDir(getSetting("boxRoot") + f.boxName, false, 1) != 0)
    return abortPull("Cannot make the folder of box " + f.boxName + ". Aborting pull");
  (void)insertRow(f, "", f.perms, 0);
  return PULL_APPLIED;
}

int64_t folderNotMade(const FileRecord& f, const Json& record, const std::string& shown, const std::string& here,
                      int err);

// Makes the folder `here` on disk for the record, through one journalled
// step: a file or link of the user's in its way keeps its bytes under a
// conflict name. PULL_APPLIED when it is there (the row is inserted by the
// caller in the same step).
int64_t makeFolder(const FileRecord& f, const Json& record, const std::string& here) {
  const std::string shown = f.boxName + "/" + here;
  // The step's look at `here` before it writes anything down (through its
  // folders held open: a link on the way, whatever it points to, is no folder
  // of the box, and the record waits for it to go) says what is there.
  struct stat there {};
  DiskStep step;
  step.kind = DiskStep::Kind::Folder;
  step.boxId = f.boxId;
  step.boxName = f.boxName;
  step.to = here;
  step.found = &there;
  int err = runDiskStep(step);
  if (err == EEXIST && S_ISDIR(there.st_mode)) return PULL_APPLIED;  // the user made it already
  if (err == EEXIST && there.st_mode != 0) {
    if (setAsideLocal(f.boxName, here, TEXT_FOLDER_IN_WAY).empty())
      return holdRecord(diskHold("a file that cannot be moved aside holds its name", shown, here));
    err = runDiskStep(step);
  }
  // A folder above it that the box has here (a live row) is not on disk (the
  // user took it away): it is made again first, each in a step of its own.
  // One without a row is one whose own record has not come: the record waits.
  for (size_t slash = here.find('/'); err == ENOENT && slash != std::string::npos; slash = here.find('/', slash + 1)) {
    const std::string above = here.substr(0, slash);
    if (!boxEntryAbsent(f.boxName, above)) continue;
    bool live = false;
    if (sqlQuery("select 1 from files where boxId = ? and name = ? and perms & ? = ? limit 1",
                 {f.boxId, above, FILE_PERM_MASK_LIVE, FILE_PERM_FOLDER}, 1, 1) == 0)
      live = true;
    (void)sqlFinish();
    if (!live) break;
    DiskStep again = step;
    again.to = above;
    again.found = nullptr;  // made meanwhile counts, as a folder
    err = runDiskStep(again);
    if (err == 0) err = runDiskStep(step);
  }
  if (err == 0 || (err == EEXIST && S_ISDIR(there.st_mode))) return PULL_APPLIED;
  if (err == STEP_NOTED) return PULL_ABORT;  // written down first: the step runs again
  return folderNotMade(f, record, shown, here, err);
}

// The condition a folder not made at `here` for `err` met, when every folder
// made in the same folder meets it too: a folder that refuses a new entry or
// one on the way (EACCES, EPERM), a link on the way to it (ELOOP, looked at
// again: a link at `here` itself is that record's own). "" otherwise.
std::string sharedFolderCause(const std::string& boxName, const std::string& here, int err) {
  if (err != EACCES && err != EPERM && err != ELOOP) return "";
  struct stat there {};
  if (err == ELOOP && lookInBox(boxName, here, &there) != ELOOP) return "";
  return numText(err) + "|" + BoxModel::parentOf(here);
}

// What the record gets when its folder cannot be made at `here` for `err`.
int64_t folderNotMade(const FileRecord& f, const Json& record, const std::string& shown, const std::string& here,
                      int err) {
  if (err == ENOENT) return holdRecord(diskHold(appText(TEXT_FOLDER_NOT_THERE), shown, here));
  switch (recordFaultOf(f.boxName, err)) {
    case RecordFault::Machine:
      return abortPull("Cannot make the folder " + shown + " (" + std::strerror(err) + "). Aborting pull");
    case RecordFault::Heals: {
      HoldNote note = diskHold(std::string("its folder cannot be made: ") + std::strerror(err), shown, here);
      note.cause = sharedFolderCause(f.boxName, here, err);
      return holdRecord(note);
    }
    case RecordFault::Never:
      noticeLeftOut(shown, err);
      return refuseRecord(f.boxId, "files", record, std::string("its folder cannot be made: ") + std::strerror(err), "",
                          false);
  }
  return PULL_ABORT;
}

// The folder is made here at `here` after the box put files into it (by its
// path `named`) while this computer had given it up: those rows, kept off
// this computer, lie in it now and are fetched as every new file is.
void fetchWhatCameMeanwhile(const FileRecord& f, const std::string& here, const std::string& named) {
  if (named != here) {
    std::vector<std::pair<int64_t, std::string>> rows;
    const SqlCondition below = sqlPrefixRange(named + "/");
    SqlArgs args{f.boxId};
    args.insert(args.end(), below.args.begin(), below.args.end());
    if (sqlQuery("select id, name from files where boxId = ? and " + below.sql + " and 0 = perms & " +
                     numText(FILE_PERM_DELETED) + " and state & " + numText(FILE_SUBSCRIBED) + " = 0",
                 args, 0, 1) == 0)
      while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
    (void)sqlFinish();
    for (const auto& [id, name] : rows)
      if (boxEntryAbsent(f.boxName, name))
        (void)sqlExec("update files set name = ? where id = ?", {here + name.substr(named.size()), id});
  }
  if (f.newState == 0) return;
  const SqlCondition below = sqlPrefixRange(here + "/");
  SqlArgs args{f.boxId};
  args.insert(args.end(), below.args.begin(), below.args.end());
  (void)sqlExec("update files set state = state | " + numText(FILE_SUBSCRIBED) + " where boxId = ? and " + below.sql +
                    " and perms & " + numText(FILE_PERM_MASK_LIVE) + " = 0 and state & " + numText(FILE_SUBSCRIBED) +
                    " = 0 and instr(substr(name, length(?) + 2), '/') = 0 and not exists (select 1 from files o where "
                    "o.boxId = files.boxId and o.name = files.name and o.id != files.id and 0 = o.perms & " +
                    numText(FILE_PERM_DELETED) + ")",
                [&] {
                  SqlArgs a = args;
                  a.push_back(here);
                  return a;
                }());
  if (sqlChanges() > 0) VLOG(LL_VERB, "The files put into " + f.boxName + "/" + here + " while it was given up are fetched");
}

// Where the new entry goes here: below the folder that its path named at its
// place in the provider's order, in that folder's state now. PULL_APPLIED
// with *here set, PULL_APPLIED with *here empty when its row went to the
// trash or stays off this computer, or what the record gets.
int64_t spotFor(const FileRecord& f, const std::string& path, const ProviderOrder& at, const std::string& named,
                const ProviderOrder* movedOn, std::string* here) {
  here->clear();
  const BoxEntry folder = boxModel(f.boxId).entryAt(BoxModel::parentOf(path), at);
  const std::string shown = f.boxName + "/" + named;
  const auto waitForFolder = [&] {
    HoldNote note = diskHold(appText(TEXT_FOLDER_NOT_THERE), shown, named);
    note.waitFolder = BoxModel::parentOf(named);
    // An entry the model knows wakes it when its own row comes.
    if (folder.spot == BoxEntry::Spot::NotHere && !folder.subject.empty() && folder.row == 0) {
      const std::vector<std::string> parts = splitOn(folder.subject, '|');
      note.waitTable = "files";
      note.waitNode = std::atoll(parts[1].c_str());
      note.waitId = std::atoll(parts[2].c_str());
    }
    return holdRecord(note);
  };
  switch (folder.spot) {
    case BoxEntry::Spot::Placed:
      break;
    case BoxEntry::Spot::Trashed:
      // Its folder was deleted after it was made: what lay in it went first
      // (its own deletion, or a rename out, comes late), and its row waits
      // in the trash for that change. A folder deleted before the record
      // is not the one it names: another, still to come, has the path.
      if (!(at < folder.deletedAt) || (movedOn && *movedOn < folder.deletedAt)) return waitForFolder();
      (void)intoTheTrash(f, BoxModel::join(folder.remote.empty() ? folder.here : folder.remote, BoxModel::baseOf(path)));
      return PULL_APPLIED;
    case BoxEntry::Spot::NotHere:
      // Its folder was given up here for good: the file is kept as a row
      // only, not on this computer, for what the box does with it later.
      if (folder.givenUp && !f.folder) {
        VLOG(LL_INFO, "Not keeping " + shown + " here: its folder was given up on this computer");
        (void)insertRow(f, named, f.perms, 0);
        return PULL_APPLIED;
      }
      return waitForFolder();
    case BoxEntry::Spot::Nothing:
      // The folder its path names is not here (yet): it waits for it, as
      // what goes into a folder waits for that folder's own record.
      return waitForFolder();
  }
  if (!folder.folder) return holdRecord(diskHold("a file of the box is on its way", shown, named));
  *here = BoxModel::join(folder.here, BoxModel::baseOf(path));
  bool nameTaken = false;
  if (!(f.nameFree && *here == f.name) &&
      sqlQuery("select 1 from files where boxId = ? and name = ? and 0 = perms & " + numText(FILE_PERM_DELETED) +
                   " limit 1",
               {f.boxId, *here}, 1, 1) == 0)
    nameTaken = true;
  (void)sqlFinish();
  if (!nameTaken) return PULL_APPLIED;
  // Another entry of the box has the name here: its rename or deletion
  // comes before this record and has not come yet (a node that lags).
  // Once that has had time to come, two files of one name (two members
  // made it at once) are kept apart, the second not on this computer; a
  // folder never shares its place (a deletion of the other would take what
  // comes into it along).
  if (!heldNameWaitOver() || f.folder) {
    HoldNote note = diskHold("another entry of the box still has its name", f.boxName + "/" + *here, *here);
    note.nameHeld = true;
    here->clear();
    return holdRecord(note);
  }
  VLOG(LL_VERB, "adding duplicate file entry marked conflict");
  (void)insertRow(f, *here, f.perms, 0);
  here->clear();
  return PULL_APPLIED;
}

// Where the new entry goes, as the model says, and its row there.
int64_t placeNewEntry(const FileRecord& f, const Json& record) {
  BoxModel& model = boxModel(f.boxId);
  const std::string named = model.forward(f.name, f.order(), f.subject());
  if (model.deletedAfter(f.subject(), f.order())) return intoTheTrash(f, named);
  // The places its record and its own renames that wait here for its row
  // gave it, in the provider's order: it goes to the last one it can go to
  // now, and those renames move it on once they can.
  // Taken from the last: a flood of renames costs the places it looks at.
  std::string here;
  int64_t spot = PULL_HELD;
  HoldNote last;
  std::optional<RuleKey> key;
  std::optional<ProviderOrder> later;  // the place after the one looked at
  for (bool first = true; spot == PULL_HELD; first = false) {
    const ModelRule* renamed = model.renameAfterFromLast(f.subject(), f.order(), key);
    const std::string path = renamed ? renamed->to : f.name;
    const ProviderOrder at = renamed ? renamed->order : f.order();
    // A folder deleted after the place went without it when it had moved on
    // before: it waits for the next place instead.
    spot = spotFor(f, path, at, named, later ? &*later : nullptr, &here);
    if (spot != PULL_HELD) break;
    HoldNote note = takeHoldNote();
    if (first) last = std::move(note);
    if (!renamed) break;
    later = at;
  }
  if (spot == PULL_HELD) return holdRecord(last);
  if (spot != PULL_APPLIED || here.empty()) return spot;
  // A folder the box deleted is still on disk there, for what this computer
  // has live in it: the new entry takes its name at once, as one renamed
  // there does (a folder becomes the kept one, the box naming what is live
  // in it by its path now; a file finds it gone out of its way).
  if (const int err = takeKeptPlace(f.boxId, f.boxName, here, keptPlaceAt(f.boxId, f.boxName, here), f.folder);
      err != 0) {
    if (err == STEP_NOTED) return PULL_ABORT;  // written down first: the step runs again
    return holdRecord(diskHold(keptPlaceHeldWhy(here), f.boxName + "/" + here, here));
  }
  if (f.folder) {
    if (const int64_t made = makeFolder(f, record, here); made != PULL_APPLIED) return made;
  }
  // Its row goes in now: nothing of the record is undone from here on.
  stepKeepsWrites();
  const int64_t row = insertRow(f, here, f.perms, f.folder ? 0 : f.newState);
  if (f.folder && row != 0) fetchWhatCameMeanwhile(f, here, named);
  // A folder the box deleted, kept on disk by this record's path for what it
  // holds, may hold what the box has in this one (their records named the
  // path when this one had it, and came here first): that lies elsewhere.
  if (f.folder && row != 0)
    if (const int64_t kept = keptOnDiskAt(f.boxId, f.name); kept != 0 && kept != row)
      noteTouched(f.boxId, f.subject(), {f.name});
  if (!(f.perms & FILE_PERM_DELETED)) aevPush(AEV_CREATED, aevNewFileInfo(f.boxId, f.boxName, here, f.perms), "");
  return PULL_APPLIED;
}

}  // namespace

int64_t pullFile(int64_t boxId, const std::string& boxName, const std::string& boxKey, int64_t boxState,
                 const Json& record) {
  FileRecord f;
  f.boxId = boxId;
  f.boxName = boxName;
  f.node = recordNumber(record, "nodeId");
  f.id = recordNumber(record, "id");
  f.microTime = recordNumber(record, "microTime");
  f.perms = recordNumber(record, "perms");
  f.objectName = recordField(record, "objectName");
  f.folder = (f.perms & FILE_PERM_FOLDER) != 0;
  f.newState = (boxState & BOX_LOCAL_COPIES) ? FILE_SUBSCRIBED : 0;
  const std::string recipe = recordField(record, "cipher");
  std::string problem = recordNumbersProblem(record);
  if (problem.empty() && !isValidObjectName(f.objectName)) problem = "not a valid object name";
  if (problem.empty() && !isValidCipherRecipe(recipe)) problem = "not a usable cipher recipe";
  if (problem.empty() && !decryptRecordName(recipe, recordField(record, "name"), boxKey, f.name))
    problem = "the name does not decrypt";
  if (problem.empty()) problem = pulledNameProblem(f.name, f.folder);
  if (problem.empty() && isExcludedBoxPath(f.name)) problem = "a name that is never synchronised";
  if (!problem.empty()) return refuseRecord(boxId, "files", record, problem);
  VLOG(LL_FLOW, "microTime:" + numText(f.microTime) + " boxName:" + boxName + " fileName:" + f.name +
                    " boxId:" + numText(boxId) + " nodeId:" + numText(f.node) + " serverId:" + numText(f.id) +
                    " perms:" + hexText(f.perms) + " objectName:" + f.objectName);
  if (confirmOwnRow(f, &f.nameFree)) return PULL_APPLIED;
  if (f.name.empty()) return topFolder(f, record);
  return placeNewEntry(f, record);
}
