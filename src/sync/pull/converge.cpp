#include "sync/pull/converge.h"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/appevents.h"
#include "core/datapaths.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "store/writemark.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/fileevent.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/keptplace.h"
#include "sync/pull/modelwalk.h"
#include "sync/pull/overlay.h"
#include "sync/pull/pullresult.h"
#include "sync/pull/recordstep.h"

namespace {

struct Touched {
  bool highestRead = false;
  bool startRead = false;  // the rows start-up's recovery named were read
  ProviderOrder highest = modelwalk::kBeforeAll;  // the latest place of a record applied to the box
  std::set<std::string> subjects;
  std::set<std::string> paths;
  std::set<int64_t> rows;
};
// Per box, on the pull thread (start-up's recovery runs before it, on its own thread).
thread_local std::map<int64_t, Touched> touched;

// The latest place of the records the box has rows of (files, events), read once.
ProviderOrder highestApplied(int64_t boxId) {
  ProviderOrder highest = modelwalk::kBeforeAll;
  for (const char* table : {"files", "events"}) {
    if (sqlQuery(std::string("select microTime, nodeId, serverId from ") + table +
                     " where boxId = ? and serverId > 0 order by microTime desc, nodeId desc, serverId desc limit 1",
                 {boxId}, 1, 1) == 0)
      highest = std::max(highest, modelwalk::orderRow(0));
    (void)sqlFinish();
  }
  return highest;
}

// A row as the compare reads it, with what it asks of its record: read for
// the rows of a folder at once, and taken as they were read while the
// database did not change (`read`).
struct Row {
  int64_t id = 0;
  std::string name;
  int64_t perms = 0;
  std::string subject;
  ProviderOrder made;
  bool hasPath = false;  // the path its record named (recordPaths), when kept
  std::string path;
  bool renamed = false;  // its own last rename of the history
  ModelRule lastRename;
  bool onlyOfSubject = false;  // no other row has its subject
  modelwalk::DbStamp read;
  uint64_t readWhile = 0;  // the span of Below it was read in (0: none), see Below::stillAsRead
  bool belowOneThatCameBack = false;  // it lay in the trash below a row the compare brought back
};

// The rows of the box that `where` (on files as f) picks and the provider
// numbered, with their records' paths and own last renames: two statements
// for all of them.
std::vector<Row> readRows(int64_t boxId, const std::string& where, const SqlArgs& whereArgs) {
  std::vector<Row> rows;
  std::map<int64_t, size_t> byId;
  SqlArgs args{boxId};
  args.insert(args.end(), whereArgs.begin(), whereArgs.end());
  // The model finds a subject's renames by one row of it: by this row for certain when it is the only one.
  if (sqlQuery("select f.id, f.name, f.perms, f.nodeId, f.serverId, f.microTime, p.name, p.fileId is not null, "
               "not exists (select 1 from files g where g.nodeId = f.nodeId and g.boxId = f.boxId and g.serverId = "
               "f.serverId and g.id != f.id) from files f left join recordPaths p on p.fileId = f.id "
               "where f.boxId = ? and f.serverId > 0 and " + where,
               args, 0, 1) == 0)
    while (sqlNext()) {
      Row r;
      r.id = sqlInt64(0);
      r.name = sqlText(1);
      r.perms = sqlInt64(2);
      r.subject = "f|" + numText(sqlInt64(3)) + "|" + numText(sqlInt64(4));
      r.made = {sqlInt64(5), sqlInt64(3), sqlInt64(4)};
      r.path = sqlText(6);
      r.hasPath = sqlInt64(7) != 0;
      r.onlyOfSubject = sqlInt64(8) != 0;
      byId.emplace(r.id, rows.size());
      rows.push_back(std::move(r));
    }
  (void)sqlFinish();
  if (rows.empty()) return rows;
  if (sqlQuery("select subjectId, microTime, nodeId, serverId, detail1, detail2 from events where subjectId in "
               "(select f.id from files f where f.boxId = ? and f.serverId > 0 and " + where + ") and " +
                   modelwalk::membersRenames() + " order by microTime, nodeId, serverId",
               args, 0, 1) == 0)
    while (sqlNext())
      if (const auto it = byId.find(sqlInt64(0)); it != byId.end()) {
        Row& r = rows[it->second];
        r.renamed = true;
        r.lastRename = ModelRule{};
        r.lastRename.row = r.id;
        r.lastRename.order = modelwalk::orderRow(1);
        r.lastRename.from = sqlText(4);
        r.lastRename.to = sqlText(5);
      }
  (void)sqlFinish();
  const modelwalk::DbStamp read = modelwalk::dbStampNow();
  for (Row& r : rows) r.read = read;
  return rows;
}

bool readRow(int64_t boxId, int64_t id, Row& r) {
  std::vector<Row> rows = readRows(boxId, "f.id = ?", {id});
  if (rows.empty()) return false;
  const bool belowOneThatCameBack = r.belowOneThatCameBack;
  r = std::move(rows.front());
  r.belowOneThatCameBack = belowOneThatCameBack;
  return true;
}

// The row as it is now: as it was read while nothing changed since (inside
// the compare's write transaction), else read again.
bool freshRow(int64_t boxId, Row& r) { return modelwalk::dbStampNow() == r.read || readRow(boxId, r.id, r); }

// The live row's entry goes from where it lies here to `to`, where the box
// names it (its folder is here), through the journalled step, and the
// folders the box deleted that were kept on disk only for it go. It waits
// (PULL_HELD) while `to` lies inside it, another live row has that name, or
// something on disk holds it: but for a folder the box deleted and kept
// there, whose place a folder with nothing on disk of its own takes when it
// was kept for nothing of the box but this entry, and which goes out of the
// way otherwise (keptplace.h). PULL_ABORT on the machine's stop.
int64_t moveRow(int64_t boxId, const std::string& boxName, const Row& r, const std::string& to) {
  if (BoxModel::below(to, r.name) || pulledevent::otherLiveRowAt(boxId, to, r.id)) return PULL_HELD;
  int err = 0;
  if (boxEntryAbsent(boxName, to)) {
    VLOG(LL_VERB, "The entry " + boxName + "/" + r.name + " goes where the box names it: " + to);
    err = moveRowEntry(boxId, boxName, r.id, r.name, to, "event.remade");
  } else {
    // Only a folder the box deleted and kept on disk gives way: it becomes
    // this folder when kept for it alone, else it goes out of the way with
    // what is live in it.
    err = takeKeptFolder(boxId, boxName, r.id, r.name, to);
    if (err == EEXIST && !BoxModel::below(r.name, to) && (err = keptFolderAside(boxId, boxName, to)) == 0)
      err = moveRowEntry(boxId, boxName, r.id, r.name, to, "event.remade");
  }
  if (err == STEP_NOTED) return PULL_ABORT;
  if (err != 0) return PULL_HELD;
  removeFoldersLeftEmpty(boxId, boxName, r.name);
  // What waits for the entry at either path (a file for its folder) is
  // looked at again.
  PulledRecord moved;
  moved.kind = ChangeKind::Rename;
  moved.paths = {r.name, to};
  noteApplied(boxId, moved);
  return PULL_APPLIED;
}

// The row in the trash comes back, live at `to`: a folder made there on disk
// (through the journalled step) unless one is there, a file fetched as new
// ones are. What lay below it in the trash is compared after it.
int64_t comeBack(int64_t boxId, const std::string& boxName, const Row& r, const std::string& to) {
  if (pulledevent::otherLiveRowAt(boxId, to, r.id)) return PULL_HELD;
  const bool folder = (r.perms & FILE_PERM_FOLDER) != 0;
  if (folder && boxEntryAbsent(boxName, to)) {
    DiskStep step;
    step.kind = DiskStep::Kind::Folder;
    step.boxId = boxId;
    step.boxName = boxName;
    step.to = to;
    if (const int err = runDiskStep(step); err == STEP_NOTED) return PULL_ABORT;
    else if (err != 0) return PULL_HELD;
  }
  int64_t fetched = 0;
  if (!folder && sqlQuery("select state & " + numText(BOX_LOCAL_COPIES) + " from boxes where id = ?", {boxId}, 1, 1) == 0 &&
      sqlInt64(0) != 0)
    fetched = FILE_SUBSCRIBED;
  (void)sqlFinish();
  VLOG(LL_VERB, "The row " + r.name + " in the trash comes back as " + to + ": the box has it live");
  (void)sqlExec("update files set name = ?, perms = perms & ~" + numText(FILE_PERM_DELETED) +
                    ", state = state | ? where id = ?",
                {to, fetched, r.id});
  aevPush(AEV_CREATED, aevNewFileInfo(boxId, boxName, to, folder ? FILE_PERM_FOLDER : 0), "");
  return PULL_APPLIED;
}

// The rows the compare starts from, in the order of their ids, read a
// hundred at a time when the first of them is asked for (each read again by
// freshRow when the database changed since).
class StartRows {
 public:
  StartRows(int64_t boxId, const std::set<int64_t>& ids) : boxId_(boxId), ids_(ids) {}
  // The row `id` as it is now; false when there is none.
  bool take(int64_t id, Row& out) {
    auto it = read_.find(id);
    if (it == read_.end()) {
      readFrom(id);
      it = read_.find(id);
    }
    if (it == read_.end()) return false;
    out = std::move(it->second);
    read_.erase(it);
    return freshRow(boxId_, out);
  }

 private:
  static constexpr size_t kAtOnce = 100;
  void readFrom(int64_t id) {
    read_.clear();
    // One statement for every read: the ids missing at the end are 0 (no row's).
    std::string where = "f.id in (";
    SqlArgs ids;
    auto it = ids_.lower_bound(id);
    for (size_t n = 0; n < kAtOnce; ++n) {
      where += n == 0 ? "?" : ", ?";
      ids.push_back(it != ids_.end() ? *it++ : int64_t{0});
    }
    for (Row& r : readRows(boxId_, where + ")", ids)) read_.emplace(r.id, std::move(r));
  }
  int64_t boxId_;
  const std::set<int64_t>& ids_;
  std::map<int64_t, Row> read_;
};

// Where the box names the row now: walked forward from the path its record
// named at the record's place, or from its own last rename (the same place
// in an honest history, and the one that counts where a rename's place lies
// before the record it renames). "" when either path is not one of the box.
std::string namedNow(BoxModel& model, const Row& r) {
  std::string named = r.hasPath ? r.path : model.recordPathOf(r.id, r.name, r.made);
  ProviderOrder from = r.made;
  if (r.renamed) {
    named = r.lastRename.to;
    from = r.lastRename.order;
  }
  if (!isValidBoxPath(named)) return "";
  // No rename of its own after that (the model finds the subject's renames
  // by this row): only its folders' renames move it, one walk per folder.
  if (std::optional<RuleKey> last; r.onlyOfSubject && !model.renameAfterFromLast(r.subject, from, last))
    return model.forwardByFolder(named, from);
  return model.forward(named, from, r.subject);
}

// One row against where the box names it now.
int64_t compareRow(int64_t boxId, const std::string& boxName, const Row& r) {
  if (r.name.empty()) return PULL_APPLIED;  // the box's top folder
  BoxModel& model = boxModel(boxId);
  // Its own change after the one that placed it (its record, or its own
  // last rename made here) waits here or was given up: the overlay says
  // where it is. A held change of it before the one that placed it was
  // taken over by that one (it goes into the history only) and keeps nothing.
  // One noted to lie elsewhere (it went along on disk with a folder's
  // rename, or a rename by no member moved it) is compared the same way:
  // the note goes once its row is where the box names it, or in the trash.
  const bool trashed = (r.perms & FILE_PERM_DELETED) != 0;
  if (trashed) forgetElsewhere(boxId, r.id);
  const ProviderOrder placed = r.renamed ? r.lastRename.order : r.made;
  if (model.changedAfter(r.subject, placed)) return PULL_APPLIED;
  // Walked forward from its own record, never from where its row lies here.
  const std::string target = trashed ? model.trashName(r.id) : namedNow(model, r);
  if (!isValidBoxPath(target)) return PULL_APPLIED;
  if (trashed) {
    // No deletion of its own, and no folder the box deleted held it at that
    // deletion's place, as the records tell: the box has it live below a
    // folder here, and it comes back there when the pull put it in the
    // trash: with a folder whose deletion came here before its own rename
    // out of it (it lay in that folder before), or below one that comes
    // back. One no folder the box deleted ever held (the user deleted it
    // here, that deletion on its way) stays.
    if (!model.deletionOf(r.id).known && !model.deletedAfter(r.subject, placed)) {
      const BoxEntry folder = model.entryNow(BoxModel::parentOf(target));
      if (folder.spot == BoxEntry::Spot::Placed && (folder.folder || folder.here.empty())) {
        const BoxModel::FolderDeletion took = model.folderDeletionOf(r.id);
        if (took == BoxModel::FolderDeletion::LeftBefore ||
            (took == BoxModel::FolderDeletion::NeverHeldIt && r.belowOneThatCameBack))
          return comeBack(boxId, boxName, r, BoxModel::join(folder.here, BoxModel::baseOf(target)));
      }
    }
    // In the trash: rows only, by the name the box gives it there.
    if (target != r.name) {
      VLOG(LL_VERB, "The deleted row " + r.name + " takes the name the box gives it in the trash: " + target);
      (void)sqlExec("update files set name = ? where id = ?", {target, r.id});
    }
    return PULL_APPLIED;
  }
  const BoxEntry folder = model.entryNow(BoxModel::parentOf(target));
  if (folder.spot != BoxEntry::Spot::Placed || (!folder.folder && !folder.here.empty())) return PULL_HELD;
  const std::string to = BoxModel::join(folder.here, BoxModel::baseOf(target));
  if (to != r.name) {
    if (const int64_t moved = moveRow(boxId, boxName, r, to); moved != PULL_APPLIED) return moved;
  }
  forgetElsewhere(boxId, r.id);
  return PULL_APPLIED;
}

// The rows below the folders the compare goes into: each subtree read at
// once, the first time a folder in it is asked for, and its rows found by
// the folder they lie in. They stay right across the compare's own writes:
// a row the compare finds under another name than it was read by has what
// lies below either name read again (`moved`), which also catches what a
// step took along with it. Only a commit of another connection (the
// transaction ended between steps and another thread wrote) drops them.
class Below {
 public:
  explicit Below(int64_t boxId) : boxId_(boxId) {}
  // The rows right below `folder` (live and in the trash) not given yet:
  // each folder's rows are given once, so the compare sees a row once.
  std::vector<Row> take(const std::string& folder) {
    (void)holds();
    if (!covers(folder)) read(folder);
    const auto it = byFolder_.find(folder);
    if (it == byFolder_.end()) return {};
    std::vector<Row> out = std::move(it->second);
    byFolder_.erase(it);
    for (Row& r : out) r.readWhile = span_;
    return out;
  }
  // A row given: when nothing was written since it was read (no write of
  // ours, no commit of another's), it is as the database has it now and
  // needs no read again (freshRow).
  void stillAsRead(Row& r) {
    const modelwalk::DbStamp now = modelwalk::dbStampNow();
    if (holds() && r.readWhile == span_ && r.read.changes == now.changes && r.read.mark.db == now.mark.db &&
        r.read.mark.epoch == now.mark.epoch)
      r.read = now;
  }
  // The row read at `was` lies at `now`: what lies below the two is read again.
  void moved(const std::string& was, const std::string& now) {
    for (const std::string* path : {&was, &now}) {
      forget(*path);
      read(*path);
    }
  }

 private:
  // Whether what was read holds still: nobody but this connection committed
  // since. When not, all of it is dropped.
  bool holds() {
    const WriteMark now = dbWriteMark();
    if (now.db != nullptr && now == mark_) return true;  // the same transaction, in which nobody else can commit
    int64_t others = -1;
    if (now.db != nullptr && sqlQuery("pragma data_version", {}, 1, 1) == 0) others = sqlInt64(0);
    (void)sqlFinish();
    // Outside a write transaction anyone may write at any time.
    const bool same = now.db != nullptr && now.db == mark_.db && now.epoch == mark_.epoch && others >= 0 &&
                      others == others_;
    mark_ = now;
    others_ = others;
    if (!same) {
      roots_.clear();
      byFolder_.clear();
      ++span_;
    }
    return same;
  }
  bool covers(std::string folder) const {
    for (;;) {
      if (roots_.count(folder)) return true;
      if (folder.empty()) return false;
      folder = BoxModel::parentOf(folder);
    }
  }
  void read(const std::string& folder) {
    roots_.insert(folder);
    const SqlCondition below = sqlPrefixRange(folder + "/", "f.name");
    for (Row& r : readRows(boxId_, below.sql, below.args))
      byFolder_[BoxModel::parentOf(r.name)].push_back(std::move(r));
  }
  // What was read at and below `folder`.
  void forget(const std::string& folder) {
    byFolder_.erase(folder);
    const std::string from = folder + "/", to = folder + "0";  // '0' follows '/'
    byFolder_.erase(byFolder_.lower_bound(from), byFolder_.lower_bound(to));
    roots_.erase(roots_.lower_bound(from), roots_.lower_bound(to));
    roots_.erase(folder);
  }

  int64_t boxId_;
  std::set<std::string> roots_;
  std::map<std::string, std::vector<Row>> byFolder_;
  WriteMark mark_;
  int64_t others_ = -1;  // the connection's data version when last looked at
  // Counts the commits of others seen: what was read before one is no
  // longer known to hold.
  uint64_t span_ = 1;
};

// The row and everything below its path (a file's too), each in a step of
// its own (in the write steps `steps`), a folder before what it holds. The rows that cannot go where the box names them yet
// land in `left`.
int64_t compareBelow(int64_t boxId, const std::string& boxName, Row first, std::set<int64_t>& seen,
                     std::set<int64_t>& left, WriteSteps& steps) {
  std::deque<Row> work;
  work.push_back(std::move(first));
  Below below(boxId);
  while (!work.empty()) {
    Row r = std::move(work.front());
    work.pop_front();
    if (!seen.insert(r.id).second) continue;
    const std::string was = r.name;
    const bool wasTrashed = (r.perms & FILE_PERM_DELETED) != 0;
    below.stillAsRead(r);
    const int64_t result = applyAsOneStep([&] {
      if (!freshRow(boxId, r)) return PULL_IGNORED;
      return compareRow(boxId, boxName, r);
    });
    steps.afterStep();
    if (result == PULL_ABORT) return PULL_ABORT;
    if (result == PULL_IGNORED) continue;
    if (result == PULL_HELD) left.insert(r.id);
    // Below a file's path lie rows in the trash only: those of a folder that
    // had the name before it, or ones a rename of this entry took along
    // while its record, and so its kind, had not come. They are compared too.
    if (!freshRow(boxId, r) || r.name.empty()) continue;
    // What lay below a row that came back from the trash went there with it.
    const bool cameBack = wasTrashed && !(r.perms & FILE_PERM_DELETED);
    const bool renamed = was != r.name && !was.empty();
    if (renamed) below.moved(was, r.name);
    for (Row& b : below.take(r.name)) work.push_back(std::move(b));
    // A step that gave the row another name took along only the live rows
    // below a live entry it moved on disk: the rows in the trash below it,
    // and all below a row that took its name in the trash or came back from
    // it, lie where it was still. They are compared from there.
    if (renamed)
      for (Row& b : below.take(was)) {
        b.belowOneThatCameBack = cameBack;
        work.push_back(std::move(b));
      }
  }
  return PULL_APPLIED;
}

// The rows at `path` here, live or in the trash, and those right below it
// whose folder has no row here (the rows below one that has are reached
// through it).
std::vector<int64_t> rowsAt(int64_t boxId, const std::string& path) {
  std::vector<int64_t> out;
  if (sqlQuery("select id from files where boxId = ? and name = ?", {boxId, path}, 0, 1) == 0)
    while (sqlNext()) out.push_back(sqlInt64(0));
  (void)sqlFinish();
  if (!out.empty()) return out;
  const SqlCondition below = sqlPrefixRange(path + "/");
  SqlArgs args{boxId};
  args.insert(args.end(), below.args.begin(), below.args.end());
  args.push_back(path);
  if (sqlQuery("select id from files where boxId = ? and " + below.sql +
                   " and instr(substr(name, length(?) + 2), '/') = 0",
               args, 0, 1) == 0)
    while (sqlNext()) out.push_back(sqlInt64(0));
  (void)sqlFinish();
  return out;
}

int64_t rowOfSubject(int64_t boxId, const std::string& subject) {
  const size_t a = subject.find('|'), b = subject.rfind('|');
  if (a == std::string::npos || b == a) return 0;
  int64_t row = 0;
  if (sqlQuery("select id from files where nodeId = ? and boxId = ? and serverId = ? limit 1",
               {std::atoll(subject.c_str() + a + 1), boxId, std::atoll(subject.c_str() + b + 1)}, 1, 1) == 0)
    row = sqlInt64(0);
  (void)sqlFinish();
  return row;
}

}  // namespace

bool comesOutOfOrder(int64_t boxId, const ProviderOrder& at) {
  Touched& t = touched[boxId];
  if (!t.highestRead) {
    t.highestRead = true;
    t.highest = highestApplied(boxId);
  }
  return at < t.highest;
}

bool appliedOutOfOrder(int64_t boxId, const ProviderOrder& at) {
  const bool late = comesOutOfOrder(boxId, at);
  Touched& t = touched[boxId];
  t.highest = std::max(t.highest, at);
  return late;
}

void noteTouched(int64_t boxId, const std::string& subject, const std::vector<std::string>& paths) {
  Touched& t = touched[boxId];
  if (!subject.empty()) t.subjects.insert(subject);
  for (const std::string& p : paths)
    if (isValidBoxPath(p)) t.paths.insert(p);
}

bool stepFinishedAtStart(int64_t boxId, int64_t row) {
  const bool finished = sqlQuery("select 1 from settings where section = ? and key = ?",
                                 {PULL_TO_COMPARE, numText(boxId) + "|" + numText(row)}, 1, 1) == 0;
  (void)sqlFinish();
  return finished;
}

int64_t convergeTouched(int64_t boxId, const std::string& boxName) {
  Touched& t = touched[boxId];
  // The steps start-up finished: once per process, when the box's first pass ends.
  std::set<int64_t> fromStart;
  if (!t.startRead) {
    t.startRead = true;
    for (const int64_t row : rowsToCompare(boxId)) {
      t.rows.insert(row);
      fromStart.insert(row);
    }
  }
  // The rows noted to lie elsewhere than the box names them, after each pass.
  for (const auto& [key, e] : overlayEntries(boxId))
    if (e.elsewhere) t.rows.insert(e.row);
  if (t.subjects.empty() && t.rows.empty() && t.paths.empty()) return PULL_APPLIED;
  std::set<int64_t> rows = std::move(t.rows);
  t.rows.clear();
  {
    // One read lock for all the lookups, not one each.
    const DbReadSnapshot snapshot;
    for (const std::string& s : t.subjects)
      if (const int64_t row = rowOfSubject(boxId, s); row != 0) rows.insert(row);
    for (const std::string& p : t.paths)
      for (const int64_t row : rowsAt(boxId, p)) rows.insert(row);
  }
  t.subjects.clear();
  t.paths.clear();
  boxModel(boxId).readRules();
  WriteSteps steps;
  const BoxModel::Batch batch(boxModel(boxId));
  std::set<int64_t> seen, left;
  StartRows startRows(boxId, rows);
  for (const int64_t row : rows) {
    Row first;
    if (seen.count(row) || !startRows.take(row, first)) {
      if (!seen.count(row)) forgetElsewhere(boxId, row);  // gone from the box
      seen.insert(row);
      continue;
    }
    if (compareBelow(boxId, boxName, std::move(first), seen, left, steps) == PULL_ABORT) {
      // What was not looked at yet is looked at after the next pass.
      for (const int64_t r : rows)
        if (!seen.count(r)) t.rows.insert(r);
      return PULL_ABORT;
    }
  }
  // What cannot go where the box names it yet is looked at again after the next pass.
  t.rows.insert(left.begin(), left.end());
  if (!fromStart.empty()) {
    std::set<int64_t> stay;
    for (const int64_t row : left)
      if (fromStart.count(row)) stay.insert(row);
    comparedRows(boxId, stay);
  }
  return PULL_APPLIED;
}
