// A pulled deletion: the entry leaves the disk (into the user's trash) through one journalled step and its row goes to the trash by the path the box names it by; what the box still has live below it stays on disk with its folders until its own change comes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "box/cleanversions.h"
#include "core/appevents.h"
#include "core/datapaths.h"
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
#include "sync/pull/overlay.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/setaside.h"

namespace pulledevent {

namespace {

// Whether the folder holding `full` lets this process add or remove entries
// in it: asked with the rights the process acts with, as a write there is.
bool parentWritable(const std::string& full) {
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ||
         ::faccessat(AT_FDCWD, full.substr(0, slash).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether the folder `full` holds something and refuses to let it go (read-only here).
bool refusesItsEntries(const std::string& full) {
  if (::faccessat(AT_FDCWD, full.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
  std::error_code ignored;
  return !std::filesystem::is_empty(full, ignored) || ignored;
}

// The live rows below `path` here: the box deleted what lay in a folder
// before the folder (a member's client deletes it first), so what is still
// live there waits for its own change (a deletion or a rename out, late
// here) and stays on disk until then (`leave`). What waits for no change any
// more (its own deletion or rename out was given up here) goes with the
// folder for good (`along`: its row, and where its own change was, or the
// one it lies in that goes along for that).
struct Below {
  std::vector<std::string> leave;
  std::vector<RowName> leaveRows;  // their rows
  struct Along {
    int64_t id;
    std::string subject;
    ProviderOrder at;
    size_t with = SIZE_MAX;  // the entry of `along` it lies in, when it goes for that one's change
  };
  std::vector<Along> along;
};

Below liveBelow(int64_t boxId, const std::string& path) {
  Below out;
  const SqlCondition below = sqlPrefixRange(path + "/");
  SqlArgs args{boxId};
  args.insert(args.end(), below.args.begin(), below.args.end());
  struct Row {
    int64_t id;
    std::string name, subject;
  };
  std::vector<Row> rows;
  if (sqlQuery("select id, name, nodeId, serverId from files where boxId = ? and " + below.sql + " and 0 = perms & " +
                   numText(FILE_PERM_DELETED),
               args, 0, 1) == 0)
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlText(1), "f|" + numText(sqlInt64(2)) + "|" + numText(sqlInt64(3))});
  (void)sqlFinish();
  std::map<std::string, ProviderOrder> givenUp;
  for (const auto& [key, e] : overlayEntries(boxId))
    if (!e.elsewhere && !e.kept && (e.kind == ChangeKind::Deletion || e.kind == ChangeKind::Rename))
      givenUp[e.subject] = e.order;
  // What lies below one that goes along goes with it, and what lies below
  // one that stays stays with it, whatever its own change (shallowest first):
  // the removal leaves a folder that stays in place whole, so an entry in it
  // keeps its place on disk, and its row stays live there.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name.size() < b.name.size(); });
  // Each found by the paths of the folders above a row (the one nearest the
  // top first), not by a look at every other: a row costs its depth.
  std::vector<std::pair<std::string, ProviderOrder>> going;
  std::map<std::string, size_t> goingAt;
  std::set<std::string> staying;
  for (const Row& r : rows) {
    const auto it = givenUp.find(r.subject);
    auto under = going.end();
    for (size_t slash = r.name.find('/'); under == going.end() && slash != std::string::npos;
         slash = r.name.find('/', slash + 1))
      if (const auto at = goingAt.find(r.name.substr(0, slash)); at != goingAt.end())
        under = going.begin() + static_cast<std::ptrdiff_t>(at->second);
    bool inOneThatStays = false;
    for (size_t slash = r.name.rfind('/'); !inOneThatStays && slash != std::string::npos && slash > 0;
         slash = r.name.rfind('/', slash - 1))
      inOneThatStays = staying.count(r.name.substr(0, slash)) != 0;
    if (!inOneThatStays && (it != givenUp.end() || under != going.end())) {
      const ProviderOrder at = it != givenUp.end() ? it->second : under->second;
      const size_t with = it != givenUp.end() ? SIZE_MAX : static_cast<size_t>(under - going.begin());
      out.along.push_back({r.id, r.subject, at, with});
      goingAt.emplace(r.name, going.size());
      going.emplace_back(r.name, at);
    } else {
      out.leave.push_back(r.name), out.leaveRows.push_back({r.id, r.name});
      staying.insert(r.name);
    }
  }
  return out;
}

// The entry leaves the disk as a pulled deletion takes it: PULL_APPLIED when
// it is gone (or kept for what the removal is not about), otherwise what the
// record gets.
int64_t removeFromDisk(Event& e, const Json& record, const FileSpot& spot, bool* kept) {
  const std::string shown = e.rowBoxName + "/" + e.rowName;
  if (spot.folder && (!parentWritable(spot.full) || refusesItsEntries(spot.full))) {
    // Its folder refuses the removal, or it refuses that of what it holds
    // (read-only here, not empty): nothing of what it holds is taken first,
    // the record waits whole. Taken first, what lay deeper would be gone
    // from the disk with its rows still live.
    VLOG(LL_WARN, "Failed to delete file: " + spot.full + ": " + std::strerror(EACCES));
    return holdRecord(diskHold(std::string("it cannot be removed here: ") + std::strerror(EACCES), shown, e.rowName));
  }
  DiskStep step;
  step.kind = DiskStep::Kind::Removal;
  step.boxId = e.boxId;
  step.boxName = e.rowBoxName;
  step.from = e.rowName;
  step.trashed = {e.subjectId};
  const Below below = spot.folder ? liveBelow(e.boxId, e.rowName) : Below{};
  step.leave = below.leave;
  for (const Below::Along& a : below.along) step.trashed.push_back(a.id);
  VLOG(LL_VERB, "removing:" + spot.full);
  const int err = runDiskStep(step, kept);
  if (err == 0) {
    withdrawAlert(blockedText(spot.full));
    // What went with it for good lies in the trash where the box had it
    // when its own change was given up here; what went only for the entry
    // it lies in keeps its place in that one there, and comes back with it.
    BoxModel& model = boxModel(e.boxId);
    std::vector<std::pair<std::string, std::string>> hereAndNamed;  // per entry of `along`
    for (const Below::Along& a : below.along) {
      std::string here;
      if (sqlQuery("select name from files where id = ?", {a.id}, 1, 1) == 0) here = sqlText(0);
      (void)sqlFinish();
      std::string named;
      if (a.with < hereAndNamed.size() && BoxModel::below(here, hereAndNamed[a.with].first)) {
        const auto& [folderHere, folderNamed] = hereAndNamed[a.with];
        named = folderNamed + here.substr(folderHere.size());
        VLOG(LL_VERB, "The entry " + e.rowBoxName + "/" + here + " went with its folder, whose own change was given up");
      } else {
        named = model.forward(model.remoteAt(a.id, here, a.at), a.at);
        VLOG(LL_VERB, "The entry " + e.rowBoxName + "/" + here + " went with its folder, its own change given up here");
      }
      (void)cleanFileVersions(e.boxId, a.id, "", 1);
      const bool valid = !named.empty() && isValidBoxPath(named);
      if (valid) (void)sqlExec("update files set name = ? where id = ?", {named, a.id});
      hereAndNamed.emplace_back(here, valid ? named : here);
    }
    return PULL_APPLIED;
  }
  if (err == STEP_NOTED) return PULL_ABORT;  // written down first: the step runs again
  switch (recordFaultOf(e.rowBoxName, err)) {
    case RecordFault::Machine:
      return abortPull("Failed to delete file: " + spot.full + ". Aborting pull", blockedText(spot.full));
    case RecordFault::Never:
      return setAside(e, record, shown, err);
    case RecordFault::Heals:
      VLOG(LL_WARN, "Failed to delete file: " + spot.full + ": " + std::strerror(err));
      return holdRecord(diskHold(std::string("it cannot be removed here: ") + std::strerror(err), shown, e.rowName));
  }
  return PULL_ABORT;
}

}  // namespace

namespace {

// Once the folder's removal is on disk: kept for what the box still has
// live in it (on disk, or only in its rows), it goes once that has left,
// and until then it is the folder those rows lie in.
void keptForWhatIsLive(const Event& e, const FileSpot& spot, std::vector<RowName>* left) {
  if (!spot.folder) return;
  std::vector<RowName> live = liveBelow(e.boxId, e.rowName).leaveRows;
  const bool absent = boxEntryAbsent(e.rowBoxName, e.rowName);
  if (!live.empty() || !absent) {
    keepOnDisk(e.boxId, e.subjectId, e.rowName);
    if (absent) keptOffDisk(e.boxId, e.subjectId);
    if (left) *left = std::move(live);
  }
}

}  // namespace

int64_t takeOffTheDisk(Event& e, const Json& record, const FileSpot& spot, bool* kept,
                       std::vector<RowName>* left) {
  if (const int64_t removed = removeFromDisk(e, record, spot, kept); removed != PULL_APPLIED) return removed;
  keptForWhatIsLive(e, spot, left);
  return PULL_APPLIED;
}

namespace {

// The deleted row takes the path the box gives it in the trash (walked
// forward from its own record to the deletion's place, and on through the
// renames of the folders above it since), if that is not its path here (a
// rename of it, or of a folder it lies in, was not made here). The rows in
// the trash below it have their paths already.
void nameInTheTrash(const Event& e) {
  const std::string named = boxModel(e.boxId).trashName(e.subjectId);
  if (named.empty() || named == e.rowName || !isValidBoxPath(named)) return;
  VLOG(LL_VERB, "The deleted row " + e.rowName + " goes to the trash as " + named + ", the path the box gives it");
  (void)sqlExec("update files set name = ? where id = ?", {named, e.subjectId});
}

}  // namespace

// The renames after this file's deletion that went into the history as no
// member's because this file had their new path's folder (its deletion not
// known here then) are members' renames now: the box names their entries by
// them, and the compare brings those entries there.
void renamesBelowAFileNoMore(const Event& e) {
  if (e.rowPerms & FILE_PERM_FOLDER) return;
  const ProviderOrder at = orderOf(e);
  // None after it at all (one seek of the few kept as no member's): nothing
  // to look for below its path.
  const bool any = sqlQuery("select 1 from events where boxId = ? and type = " + numText(EVENT_RENAMED) +
                                " and state & " + numText(EVENT_STATE_NO_CLIENT_MAKES) +
                                " != 0 and (microTime, nodeId, serverId) > (?, ?, ?) limit 1",
                            {e.boxId, at.microTime, at.node, at.id}, 1, 1) != DB_NO_ROW;
  (void)sqlFinish();
  if (!any) return;
  const std::string path = boxModel(e.boxId).remoteAt(e.subjectId, e.rowName, at);
  if (!isValidBoxPath(path)) return;
  const SqlCondition below = sqlPrefixRange(path + "/", "detail2");
  judgeMarkedRenamesAgain(e.boxId, at, below.sql, below.args);
}

void judgeMarkedRenamesAgain(int64_t boxId, const ProviderOrder& at, const std::string& which, const SqlArgs& whichArgs) {
  BoxModel& model = boxModel(boxId);
  struct Marked {
    int64_t id, row;
    std::string to;
    ProviderOrder order;
  };
  std::vector<Marked> marked;
  SqlArgs args{boxId};
  args.insert(args.end(), whichArgs.begin(), whichArgs.end());
  if (sqlQuery("select id, subjectId, detail2, microTime, nodeId, serverId from events where boxId = ? and type = " +
                   numText(EVENT_RENAMED) + " and " + which + " and state & " +
                   numText(EVENT_STATE_NO_CLIENT_MAKES) + " != 0",
               args, 0, 1) == 0)
    while (sqlNext())
      if (const ProviderOrder order{sqlInt64(3), sqlInt64(4), sqlInt64(5)}; at < order)
        marked.push_back({sqlInt64(0), sqlInt64(1), sqlText(2), order});
  (void)sqlFinish();
  for (const Marked& m : marked) {
    const std::string subject = BoxModel::subjectOfRow(boxId, m.row);
    if (subject.empty() || model.renameNoClientMakes(m.row, model.nameOfRow(m.row), m.to, m.order)) continue;
    (void)sqlExec("update events set state = state & ~" + numText(EVENT_STATE_NO_CLIENT_MAKES) + " where id = ?", {m.id});
    model.noteRename(m.order, true);
    noteTouched(boxId, subject, {m.to});
  }
}

int64_t deletedEvent(Event& e, const Json& record, const FileSpot& spot) {
  const std::string& fileName = e.rowName;
  if (fileName.empty()) {
    VLOG(LL_WARN, "Refusing to delete top vantoro folder. Event ignored");
    return leaveOut(e, record, "deletion of the top folder");
  }
  const bool zap = (e.fileState & FILE_ZAP_REQUEST) != 0;
  // Its removal made on disk by a run a kill cut, and its rows sent to the
  // trash at start by the path they had here: the deletion does all the
  // same what its step does after the disk change, as for a live row.
  const bool removedBeforeTheCut = (e.rowPerms & FILE_PERM_DELETED) && stepFinishedAtStart(e.boxId, e.subjectId);
  const bool trashed = (e.rowPerms & FILE_PERM_DELETED) && !removedBeforeTheCut;
  const std::string subject = "f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber);
  bool kept = false;
  // A row in the trash has nothing on disk: what has its name there is another entry's.
  const bool present = spot.present && !(e.rowPerms & FILE_PERM_DELETED) && ownsEntryThere(e, spot);
  // What lies in it here but in another folder for the box goes there: the
  // compare brings each entry below it where the box names it.
  const bool offTheDisk = (present || removedBeforeTheCut) && !zap;
  if (offTheDisk && spot.folder) noteTouched(e.boxId, subject, {fileName});
  if (present && !zap)
    if (const int64_t removed = takeOffTheDisk(e, record, spot, &kept); removed != PULL_APPLIED) return removed;
  if (removedBeforeTheCut && !zap) keptForWhatIsLive(e, spot, nullptr);
  // Off the disk: the rows follow, and nothing of the record is undone from here on.
  stepKeepsWrites();
  // A folder above it deleted before this record came, and kept on disk for
  // the entry alone, goes with it.
  if (!zap && !trashed) removeFoldersLeftEmpty(e.boxId, e.rowBoxName, fileName);
  // The local copy went to the trash above: only the versions' marks and objects go here.
  (void)cleanFileVersions(e.boxId, e.subjectId, "", 1);
  if (!trashed) {
    (void)sqlExec("update files set perms = perms | " + numText(FILE_PERM_DELETED) + " where id = ?", {e.subjectId});
    // The entry leaves its name here when it was on disk (a file fetched, a
    // folder taken off the disk).
    if (spot.folder ? present && !zap : (e.fileState & FILE_SUBSCRIBED) != 0)
      fetchKeptApart(e.boxId, e.rowBoxName, e.subjectId, fileName, spot.folder);
  }
  (void)sqlExec("delete from versions where serverId = 0 and fileId = ?", {e.subjectId});
  (void)storeEvent(e);
  renamesBelowAFileNoMore(e);
  nameInTheTrash(e);
  overlayTakenOver(e.boxId, subject, orderOf(e), true);
  forgetElsewhere(e.boxId, e.subjectId);
  aevPush(AEV_DELETED, aevNewFileInfo(e.boxId, e.rowBoxName, fileName, e.rowPerms), "");
  if (kept) noticeKeptEntries(e.rowBoxName + "/" + fileName);
  return PULL_APPLIED;
}

}  // namespace pulledevent
