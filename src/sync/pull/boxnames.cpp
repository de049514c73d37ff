// Where the box names a row of it: now, at a place of the provider's order,
// and in the trash (by its own record walked forward to its deletion's
// place, and by the renames of the folders above it since).
#include "sync/pull/boxmodel.h"

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/modelwalk.h"
#include "sync/pull/overlay.h"

using modelwalk::kBeforeAll;
using modelwalk::kDeepestPath;
using modelwalk::kMostSteps;
using modelwalk::orderRow;

bool BoxModel::ownHistoryRename(int64_t row, OwnRename which, const ProviderOrder& at, ModelRule& out) {
  std::string sql = "select microTime, nodeId, serverId, detail1, detail2 from events where subjectId = ? and " +
                    modelwalk::membersRenames();
  SqlArgs args{row};
  if (which == OwnRename::LastBefore) sql += " and (microTime, nodeId, serverId) < (?, ?, ?)";
  if (which == OwnRename::FirstAfter) sql += " and (microTime, nodeId, serverId) > (?, ?, ?)";
  if (which != OwnRename::Last) args.insert(args.end(), {at.microTime, at.node, at.id});
  sql += which == OwnRename::FirstAfter ? " order by microTime, nodeId, serverId limit 1"
                                        : " order by microTime desc, nodeId desc, serverId desc limit 1";
  const bool found = sqlQuery(sql, args, 1, 1) == 0;
  if (found) {
    out = ModelRule{};
    out.kind = ModelRule::Kind::Rename;
    out.order = orderRow(0);
    out.row = row;
    out.from = sqlText(3);
    out.to = sqlText(4);
  }
  (void)sqlFinish();
  return found;
}

int64_t BoxModel::folderRowAt(const std::string& path) {
  if (path.empty()) return 0;
  int64_t folder = 0;
  if (sqlQuery("select id from files where boxId = ? and name = ? and 0 = perms & " + numText(FILE_PERM_DELETED) +
                   " and perms & " + numText(FILE_PERM_FOLDER) + " != 0 limit 1",
               {boxId_, path}, 1, 1) == 0)
    folder = sqlInt64(0);
  (void)sqlFinish();
  // A folder the box deleted, kept on disk for what is still live in it.
  return folder != 0 ? folder : keptOnDiskAt(boxId_, path);
}

std::string BoxModel::remoteOf(int64_t row, const std::string& here, bool* deleted, const ProviderOrder* before,
                               ProviderOrder* deletedAt, const std::string* subjectOfIt) {
  if (deleted) *deleted = false;
  load();
  if (rules_.empty()) return here;
  const std::string subject = subjectOfIt ? *subjectOfIt : subjectOfRow(boxId_, row);
  // Not placed by a change of its own the overlay has: it lies in the
  // folder it lies in here, wherever the box names that one.
  const auto ownOf = [&](ModelRule::Kind kind) { return subject.empty() ? nullptr : rules_.ofKind(subject, kind); };
  const auto* deletions = ownOf(ModelRule::Kind::Deletion);
  // Its last deletion before `before` and after `after`.
  const auto deletion = [&](const ProviderOrder* after) {
    const RuleKey* d = rules_.latestBefore(deletions, before);
    if (!d || (after && !(*after < d->order))) return;
    if (deleted) *deleted = true;
    if (deletedAt && (after || *deletedAt < d->order)) *deletedAt = d->order;
  };
  const auto earlier = [&](ModelRule::Kind kind) {
    const auto* list = ownOf(kind);
    const RuleKey* first = list && !list->empty() ? &*list->begin() : nullptr;
    return first && (!before || first->order < *before);
  };
  const bool placed = earlier(ModelRule::Kind::Rename) || earlier(ModelRule::Kind::Elsewhere);
  if (const int64_t folder = placed ? 0 : folderRowAt(parentOf(here)); folder != 0 && folder != row) {
    deletion(nullptr);
    return join(remoteOf(folder, parentOf(here), nullptr, before), baseOf(here));
  }
  std::string p = here;
  ProviderOrder cur = kBeforeAll;
  for (int n = 0; n < kMostSteps; ++n) {
    const ModelRule* next = nullptr;
    const auto take = [&](const ModelRule* r) {
      if (r && (!next || r->order < next->order)) next = r;
    };
    if (const auto* list = rules_.bySubject(subject); list && !subject.empty())
      take(rules_.firstAfter(list, cur, before));
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      if (const auto* list = rules_.byFrom(p.substr(0, slash))) take(rules_.firstAfter(list, cur, before));
    if (!next) break;
    cur = next->order;
    if (next->subject == subject) {
      if (next->kind == ModelRule::Kind::Deletion) {
        if (deleted) *deleted = true;
        if (deletedAt) *deletedAt = next->order;
      } else if (next->kind == ModelRule::Kind::Elsewhere) {
        // Where the box names it, moved on by every rename after that, its own too.
        return forward(next->to, next->order, subject, before);
      } else if (next->kind == ModelRule::Kind::Rename) {
        // Where the rename put it, moved on by every change after it (of the
        // history too: its rows here did not follow those).
        const ProviderOrder renamed = next->order;
        deletion(&renamed);
        return forward(next->to, renamed, subject, before);
      }
    } else if (next->kind != ModelRule::Kind::Deletion && below(p, next->from)) {
      p = next->to + p.substr(next->from.size());
    }
  }
  return p;
}

std::string BoxModel::remoteAt(int64_t row, const std::string& here, const ProviderOrder& at,
                               ProviderOrder* lastRename, bool renameAtCounts) {
  load();
  if (lastRename) *lastRename = ProviderOrder{};
  // Its own last rename before `at`: of the history, or of the overlay.
  ModelRule last;
  bool found = ownHistoryRename(row, OwnRename::LastBefore, at, last);
  std::string subject;
  bool trashed = false;
  if (sqlQuery("select nodeId, serverId, perms & " + numText(FILE_PERM_DELETED) + " from files where id = ?", {row}, 1,
               1) == 0) {
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
    trashed = sqlInt64(2) != 0;
  }
  (void)sqlFinish();
  if (const RuleKey* k = subject.empty() ? nullptr
                                         : rules_.latestBefore(rules_.ofKind(subject, ModelRule::Kind::Rename), &at);
      k && (!found || last.order < k->order)) {
    found = true;
    last = rules_.at(*k);
  }
  if (found) {
    if (lastRename) *lastRename = last.order;
    return forward(last.to, last.order, "", &at);
  }
  return remoteBeforeOwnRename(row, here, at, subject, trashed, renameAtCounts);
}

std::string BoxModel::remoteBeforeOwnRename(int64_t row, const std::string& here, const ProviderOrder& at,
                                            const std::string& subject, bool trashed, bool renameAtCounts) {
  // Not renamed itself before: it lay in the folder it lay in when it was
  // renamed next, by the name that rename left; or, in the trash, in the
  // folder it lay in when it was deleted; or else in the folder it lies in
  // here. Wherever the box named that one then (its rows may lag: a rename
  // kept in the history only, its folder's later change being due, moved
  // nothing here).
  static thread_local int depth = 0;
  if (depth > kDeepestPath) return remoteOf(row, here, nullptr, &at);
  struct Deeper {
    Deeper() { ++depth; }
    ~Deeper() { --depth; }
  } deeper;
  ModelRule last;
  bool found = ownHistoryRename(row, OwnRename::FirstAfter, at, last);
  // A held or given-up one counts too, the one at `at` itself among them (a
  // waiting rename being made now: it left the name the box had for it),
  // unless that one's word is no member's.
  if (const auto* list = subject.empty() ? nullptr : rules_.ofKind(subject, ModelRule::Kind::Rename)) {
    const RuleKey* k = rules_.firstFrom(list, at);
    if (k && !renameAtCounts && !(at < k->order)) {
      const auto next = list->upper_bound(RuleKey{at, INT_MAX, INT64_MAX});
      k = next == list->end() ? nullptr : &*next;
    }
    if (k && (!found || k->order < last.order)) {
      found = true;
      last = rules_.at(*k);
    }
  }
  if (found && isValidBoxPath(last.from)) {
    const std::string folderThen = parentOf(last.from);
    if (folderThen.empty()) return last.from;
    const BoxEntry folder = entryAt(folderThen, last.order);
    if (folder.row == 0 || folder.row == row) return last.from;
    return join(remoteAt(folder.row, folder.here, at), baseOf(last.from));
  }
  if (trashed) {
    // Deleted: from its own record, walked forward to `at` (in the trash
    // since its deletion, it went along with the renames of the folders
    // above it), never from where its row lies here.
    const Deletion d = deletionOf(row);
    if (!d.known) return remoteOf(row, here, nullptr, &at);
    if (const std::string then = namedByRecord(row, d.at < at ? &d.at : &at); isValidBoxPath(then))
      return d.at < at ? forward(then, d.at, subject, &at) : then;
    return remoteOf(row, here, nullptr, &at);
  }
  const auto* elsewhere = subject.empty() ? nullptr : rules_.ofKind(subject, ModelRule::Kind::Elsewhere);
  const bool placed = elsewhere && !elsewhere->empty() && elsewhere->begin()->order < at;
  if (const int64_t folder = placed ? 0 : folderRowAt(parentOf(here)); folder != 0 && folder != row)
    return join(remoteAt(folder, parentOf(here), at), baseOf(here));
  return remoteOf(row, here, nullptr, &at);
}

BoxModel::Deletion BoxModel::deletionOf(int64_t row) {
  Deletion d;
  if (sqlQuery("select microTime, nodeId, serverId from events where subjectId = ? and type = " +
                   numText(EVENT_DELETED) + " and serverId > 0 order by microTime, nodeId, serverId limit 1",
               {row}, 1, 1) == 0) {
    d.known = true;
    d.at = orderRow(0);
  }
  (void)sqlFinish();
  return d;
}

BoxModel::FolderDeletion BoxModel::folderDeletionOf(int64_t row) {
  // Where its record and each of its own renames placed it: the paths the
  // folders that held it had then.
  std::vector<ProviderOrder> placed;
  if (sqlQuery("select microTime, nodeId, serverId from files where id = ?", {row}, 1, 1) == 0)
    placed.push_back(orderRow(0));
  (void)sqlFinish();
  if (placed.empty()) return FolderDeletion::NeverHeldIt;
  if (sqlQuery("select microTime, nodeId, serverId from events where subjectId = ? and " + modelwalk::membersRenames() +
                   " order by microTime, nodeId, serverId",
               {row}, 0, 1) == 0)
    while (sqlNext()) placed.push_back(orderRow(0));
  (void)sqlFinish();
  // Right after a place: what the change at it did counts.
  const auto after = [](ProviderOrder o) {
    ++o.id;
    return o;
  };
  // The folders in the trash that may have held it: those by the paths
  // above it then, and by where the renames since took those paths (a row in
  // the trash follows them). Which of them did is asked of their records.
  std::map<int64_t, ProviderOrder> folders;  // by row, with its record's place
  for (const ProviderOrder& t : placed) {
    const ProviderOrder then = after(t);
    const std::string named = namedByRecord(row, &then);
    if (!isValidBoxPath(named)) continue;
    for (const std::string& path : {named, forward(named, t)})
      for (std::string folder = parentOf(path); !folder.empty(); folder = parentOf(folder)) {
        if (sqlQuery("select id, microTime, nodeId, serverId from files where boxId = ? and name = ? and perms & ? = ?",
                     {boxId_, folder, FILE_PERM_FOLDER | FILE_PERM_DELETED, FILE_PERM_FOLDER | FILE_PERM_DELETED}, 0,
                     1) == 0)
          while (sqlNext())
            if (sqlInt64(0) != row) folders.emplace(sqlInt64(0), orderRow(1));
        (void)sqlFinish();
      }
  }
  // Whether the folder held it at `at`: its path then lay below the folder's.
  const auto heldAt = [&](int64_t folder, const ProviderOrder& at) {
    const std::string entry = namedByRecord(row, &at), there = namedByRecord(folder, &at);
    return isValidBoxPath(entry) && isValidBoxPath(there) && below(entry, there);
  };
  FolderDeletion found = FolderDeletion::NeverHeldIt;
  for (const auto& [folder, made] : folders) {
    const Deletion d = deletionOf(folder);
    if (!d.known || d.at < placed.front()) continue;
    if (heldAt(folder, d.at)) return FolderDeletion::WentWith;
    for (const ProviderOrder& t : placed)
      if (t < d.at && made < after(t) && heldAt(folder, after(t))) found = FolderDeletion::LeftBefore;
  }
  return found;
}

void keepRecordPath(int64_t row, const std::string& named) {
  if (row != 0) (void)sqlExec("insert or replace into recordPaths (fileId, name) values (?, ?)", {row, named});
}

std::string BoxModel::recordPathOf(int64_t row, const std::string& here, const ProviderOrder& made) {
  std::string named;
  bool found = false;
  if (sqlQuery("select name from recordPaths where fileId = ?", {row}, 1, 1) == 0) {
    found = true;
    named = sqlText(0);
  }
  (void)sqlFinish();
  if (found) return named;
  // Its own first rename after its record left the path the box named it by
  // then; else it is where the renames of the folders above it took it.
  if (ModelRule own; ownHistoryRename(row, OwnRename::FirstAfter, made, own) && isValidBoxPath(own.from))
    return backward(own.from, made, &own.order);
  return backward(here, made);
}

std::string BoxModel::lastNamed(int64_t row, const std::string& here, const ProviderOrder& made, ProviderOrder* at) {
  // The same place in an honest history; the rename is the one that counts
  // where its place lies before the record it renames.
  if (ModelRule own; ownHistoryRename(row, OwnRename::Last, made, own)) {
    *at = own.order;
    return own.to;
  }
  *at = made;
  return recordPathOf(row, here, made);
}

std::string BoxModel::nameOfRow(int64_t row) {
  std::string name;
  if (sqlQuery("select name from files where id = ?", {row}, 1, 1) == 0) name = sqlText(0);
  (void)sqlFinish();
  return name;
}

std::string BoxModel::namedByRecord(int64_t row, const ProviderOrder* until, std::string* subjectHere) {
  std::string here, subject;
  ProviderOrder made;
  bool found = false;
  if (sqlQuery("select name, nodeId, serverId, microTime, boxId from files where id = ?", {row}, 1, 1) == 0) {
    found = true;
    here = sqlText(0);
    subject = "f|" + numText(sqlInt64(1)) + "|" + numText(sqlInt64(2));
    made = {sqlInt64(3), sqlInt64(1), sqlInt64(2)};
    if (subjectHere && sqlInt64(4) == boxId_) *subjectHere = subject;
  }
  (void)sqlFinish();
  if (!found) return "";
  // From its own last rename (the same place in an honest history, and the
  // one that counts where a rename's place lies before the record it
  // renames), or else from the path its record named.
  std::string named;
  ProviderOrder from = made;
  if (ModelRule own; ownHistoryRename(row, until ? OwnRename::LastBefore : OwnRename::Last,
                                      until ? *until : kBeforeAll, own)) {
    named = own.to;
    from = own.order;
  } else {
    named = recordPathOf(row, here, made);
  }
  if (!isValidBoxPath(named)) return "";
  // Its own renames of the history before `until` end at `from`: none of
  // them is looked for again on the way.
  return walkForward(named, from, subject, until, row);
}

std::string BoxModel::trashName(int64_t row) {
  const Deletion d = deletionOf(row);
  // In the trash with a folder, its own deletion still to come: where the
  // box names it now.
  if (!d.known) return namedByRecord(row);
  // Where the box named it at its deletion, moved on by the renames of the
  // folders above it since.
  // The row's subject comes with it: one look at its row, not two.
  std::string subject;
  const std::string then = namedByRecord(row, &d.at, &subject);
  if (then.empty()) return "";
  return forward(then, d.at, subject);
}

ProviderOrder BoxModel::arrivalOf(int64_t row, const std::string& subject, const ProviderOrder& made) {
  // No rename in the history and none in the overlay: every row came to its
  // path with its record.
  if (rules_.empty() && !historyAfter(kBeforeAll)) return made;
  ProviderOrder came = made;
  // Its own rename is one of the history's: none to look for while the history has none.
  if (ModelRule own; historyAfter(kBeforeAll) && ownHistoryRename(row, OwnRename::Last, kBeforeAll, own))
    came = std::max(came, own.order);
  for (const auto kind : {ModelRule::Kind::Rename, ModelRule::Kind::Elsewhere})
    if (const RuleKey* last = rules_.latestBefore(rules_.ofKind(subject, kind))) came = std::max(came, last->order);
  return came;
}
