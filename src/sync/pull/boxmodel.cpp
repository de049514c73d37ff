#include "sync/pull/boxmodel.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/modelwalk.h"
#include "sync/pull/overlay.h"

using modelwalk::kBeforeAll;
using modelwalk::kDeepestPath;
using modelwalk::kMostSteps;
using modelwalk::membersRenames;
using modelwalk::orderRow;

namespace {

thread_local std::map<int64_t, std::unique_ptr<BoxModel>> models;

// The most renames of the history leaving one path that a batch keeps.
constexpr int64_t kLeavingKept = 256;

// The renames of the history of folders after a place that leave (detail1) or
// take (detail2) a path, in the provider's order.
std::string renamesOfPath(const char* column, bool folders) {
  return "select microTime, nodeId, serverId, detail1, detail2, subjectId from events where boxId = ?1 and " +
         membersRenames() + " and " + column + " = ?2 and (microTime, nodeId, serverId) > (?3, ?4, ?5)" +
         (folders ? " and exists (select 1 from files f where f.id = events.subjectId and f.perms & " +
                        numText(FILE_PERM_FOLDER) + " != 0)"
                  : std::string()) +
         " order by microTime, nodeId, serverId limit ?6";
}

ModelRule renameRow() {
  ModelRule r;
  r.kind = ModelRule::Kind::Rename;
  r.order = orderRow(0);
  r.from = sqlText(3);
  r.to = sqlText(4);
  r.row = sqlInt64(5);
  return r;
}

}  // namespace

modelwalk::DbStamp modelwalk::dbStampNow() {
  DbStamp s;
  s.mark = dbWriteMark();
  if (s.mark.db != nullptr) s.changes = sqlite3_total_changes64(s.mark.db);
  return s;
}

std::string BoxModel::parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BoxModel::baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string BoxModel::join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool BoxModel::below(const std::string& path, const std::string& folder) {
  return folder.empty() ? !path.empty()
                        : path.size() > folder.size() && path[folder.size()] == '/' &&
                              path.compare(0, folder.size(), folder) == 0;
}

int64_t BoxModel::rowOfSubject(const std::string& subject, bool* folder) {
  const std::vector<std::string> parts = splitOn(subject, '|');
  if (parts.size() != 3 || parts[0] != "f") return 0;
  // A live row before one in the trash, then the first made: picked here
  // from the few rows of the subject, without a sort of them.
  int64_t row = 0, rowPerms = 0;
  if (sqlQuery("select id, perms from files where boxId = ? and nodeId = ? and serverId = ?",
               {boxId_, std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str())}, 0, 1) == 0)
    while (sqlNext()) {
      const int64_t id = sqlInt64(0), perms = sqlInt64(1);
      const auto rank = [](int64_t p, int64_t i) { return std::make_pair((p & FILE_PERM_DELETED) != 0, i); };
      if (row == 0 || rank(perms, id) < rank(rowPerms, row)) row = id, rowPerms = perms;
    }
  (void)sqlFinish();
  if (folder && row != 0) *folder = (rowPerms & FILE_PERM_FOLDER) != 0;
  return row;
}

// The places of the box's last renames, read once, both at the first look
// of either: each is one index entry, the last of the box's renames.
void BoxModel::readLastRenames() {
  if (lastRenameRead_) return;
  lastRenameRead_ = true;
  if (sqlQuery("select microTime, nodeId, serverId from events where boxId = ? and " + membersRenames() +
                   " order by microTime desc, nodeId desc, serverId desc limit 1",
               {boxId_}, 1, 1) == 0)
    lastRename_ = orderRow(0);
  (void)sqlFinish();
  // Every rename the provider numbered, a member's or not yet one (its actor
  // may come, or a later record may make it a member's again), a file's too:
  // a bound that only errs towards asking. Those after it raise it only when
  // they may be a folder's (noteRename).
  if (sqlQuery("select microTime, nodeId, serverId from events where boxId = ? and type = " + numText(EVENT_RENAMED) +
                   " and serverId > 0 order by microTime desc, nodeId desc, serverId desc limit 1",
               {boxId_}, 1, 1) == 0)
    lastFolderRename_ = orderRow(0);
  (void)sqlFinish();
}

bool BoxModel::historyAfter(const ProviderOrder& at) {
  readLastRenames();
  return at < lastRename_;
}

void BoxModel::noteRename(const ProviderOrder& at, bool mayBeAFolder) {
  if (lastRenameRead_ && lastRename_ < at) lastRename_ = at;
  if (mayBeAFolder && lastRenameRead_ && lastFolderRename_ < at) lastFolderRename_ = at;
}

bool BoxModel::folderHistoryAfter(const ProviderOrder& at) {
  readLastRenames();
  return at < lastFolderRename_;
}

bool BoxModel::historyRename(const char* column, const std::string& path, const ProviderOrder& at, ModelRule* out,
                             bool folders) {
  // One seek of the index of renames by the path they leave (detail1) or take
  // (detail2); of folders only when asked (only a folder takes what lies
  // below its path along).
  const bool found =
      sqlQuery(renamesOfPath(column, folders), {boxId_, path, at.microTime, at.node, at.id, int64_t{1}}, 1, 1) == 0;
  if (found) *out = renameRow();
  (void)sqlFinish();
  return found;
}

BoxModel::Memo* BoxModel::memo() {
  if (batches_ == 0) return nullptr;
  const modelwalk::DbStamp now = modelwalk::dbStampNow();
  if (now.mark.db == nullptr) return nullptr;
  if (!(memo_.stamp == now) || memo_.rulesRead != rulesRead_) {
    memo_ = Memo{};
    memo_.stamp = now;
    memo_.rulesRead = rulesRead_;
    memo_.made = ++memosMade_;
  }
  return &memo_;
}

bool BoxModel::folderRenameLeaving(const std::string& path, const ProviderOrder& at, ModelRule* out) {
  Memo* m = memo();
  if (!m || m->leavingMany.count(path)) return historyRename("detail1", path, at, out, true);
  auto it = m->leaving.find(path);
  if (it == m->leaving.end()) {
    std::vector<ModelRule> all;
    if (sqlQuery(renamesOfPath("detail1", true), {boxId_, path, kBeforeAll.microTime, kBeforeAll.node,
                                                 kBeforeAll.id, kLeavingKept + 1},
                 0, 1) == 0)
      while (sqlNext()) all.push_back(renameRow());
    (void)sqlFinish();
    if (static_cast<int64_t>(all.size()) > kLeavingKept) {
      m->leavingMany.insert(path);
      return historyRename("detail1", path, at, out, true);
    }
    it = m->leaving.emplace(path, std::move(all)).first;
  }
  const auto next = std::upper_bound(it->second.begin(), it->second.end(), at,
                                     [](const ProviderOrder& o, const ModelRule& r) { return o < r.order; });
  if (next == it->second.end()) return false;
  *out = *next;
  return true;
}

BoxModel::Step BoxModel::nextStep(const std::string& path, const ProviderOrder& at, const std::string& subject,
                                  const ProviderOrder* until, int64_t noneOfRow) {
  load();
  Step step;
  const auto take = [&](const ModelRule& r, Meets meets) {
    if (until && !(r.order < *until)) return;
    if (step.meets == Meets::Nothing || r.order < step.rename.order) {
      step.rename = r;
      step.meets = meets;
    }
  };
  const bool history = historyAfter(at);
  const bool folders = history && path.find('/') != std::string::npos && folderHistoryAfter(at);
  ModelRule h;
  // The folders the path lies in, each by the path it leaves.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (const auto* list = rules_.byFrom(folder))
      if (const ModelRule* r = rules_.firstAfter(list, at); r && r->kind == ModelRule::Kind::Rename && r->folder)
        take(*r, Meets::Moves);
    if (folders && folderRenameLeaving(folder, at, &h)) take(h, Meets::Moves);
  }
  if (subject.empty()) {
    // The path itself: an entry leaving it, or one coming to it.
    if (const auto* list = rules_.byFrom(path))
      if (const ModelRule* r = rules_.firstAfter(list, at); r && r->kind == ModelRule::Kind::Rename)
        take(*r, Meets::Leaves);
    if (history && historyRename("detail1", path, at, &h)) take(h, Meets::Leaves);
    if (const auto* list = rules_.byTo(path))
      if (const ModelRule* r = rules_.firstAfter(list, at); r && r->kind == ModelRule::Kind::Rename)
        take(*r, Meets::Comes);
    if (history && historyRename("detail2", path, at, &h)) take(h, Meets::Comes);
    return step;
  }
  // The entry's own renames, of the overlay and of the history: the first
  // after `at` (a walk along a flood of them takes each once).
  if (const ModelRule* r = rules_.firstAfter(rules_.ofKind(subject, ModelRule::Kind::Rename), at))
    take(*r, Meets::Leaves);
  if (const int64_t row = history ? rowOfSubject(subject) : 0; row != 0 && row != noneOfRow) {
    ModelRule own;
    if (ownHistoryRename(row, OwnRename::FirstAfter, at, own)) {
      own.subject = subject;
      take(own, Meets::Leaves);
    }
  }
  return step;
}

std::string BoxModel::forward(const std::string& path, const ProviderOrder& at, const std::string& subject,
                              const ProviderOrder* until) {
  return walkForward(path, at, subject, until, 0);
}

std::string BoxModel::walkForward(const std::string& path, const ProviderOrder& at, const std::string& subject,
                                  const ProviderOrder* until, int64_t noneOfRow) {
  // A walk without a subject is the same from each path and place it passes
  // (unless cut by the bound), so a batch keeps where each one ends.
  Memo* m = nullptr;
  if (batches_ > 0 && subject.empty() && !until) {
    load();
    m = memo();
  }
  const uint64_t made = m ? m->made : 0;
  std::vector<std::pair<std::string, ProviderOrder>> passed;
  std::string p = path;
  ProviderOrder cur = at;
  if (!subject.empty()) {
    // Each of the entry's own renames gives it its target, whatever path it
    // had: the walk goes on from its last one after `at` (before `until`),
    // so that a flood of them costs a lookup, not a step each.
    const ModelRule* last = nullptr;
    if (const RuleKey* k = rules_.latestBefore(rules_.ofKind(subject, ModelRule::Kind::Rename), until);
        k && at < k->order)
      last = &rules_.at(*k);
    ModelRule own;
    if (const int64_t row = historyAfter(at) ? rowOfSubject(subject) : 0;
        row != 0 && ownHistoryRename(row, until ? OwnRename::LastBefore : OwnRename::Last, until ? *until : at, own) &&
        at < own.order && (!last || last->order < own.order))
      last = &own;
    if (last) {
      p = last->to;
      cur = last->order;
    }
  }
  int n = 0;
  for (; n < kMostSteps; ++n) {
    if (m)
      if (const auto it = m->walked.find({p, cur}); it != m->walked.end() && n + it->second.steps <= kMostSteps) {
        p = it->second.to;
        n += it->second.steps;
        break;
      }
    if (m) passed.emplace_back(p, cur);
    const Step s = nextStep(p, cur, subject.empty() ? "-" : subject, until, noneOfRow);
    if (s.meets == Meets::Nothing) break;
    const ModelRule& r = s.rename;
    if (s.meets == Meets::Leaves)
      p = r.to;
    else if (below(p, r.from))
      p = r.to + p.substr(r.from.size());
    cur = r.order;
  }
  // The memory goes when the walk changed what it holds for (a rule read anew).
  if (m && memo() == m && m->made == made && n < kMostSteps)
    for (size_t i = 1; i < passed.size(); ++i)  // the first place is the caller's own
      m->walked[passed[i]] = Memo::Walked{p, n - static_cast<int>(i)};
  return p;
}

std::string BoxModel::forwardByFolder(const std::string& path, const ProviderOrder& at) {
  // A name below the folder stands for the entry's own: only the renames of
  // the folders above it are asked for, as for the entry.
  const size_t cut = path.rfind('/') + 1;  // 0 at the top
  std::string p = forward(path.substr(0, cut) + "-", at);
  p.pop_back();
  return p + path.substr(cut);
}

std::string BoxModel::backward(const std::string& path, const ProviderOrder& at, const ProviderOrder* before) {
  std::string p = path;
  if (!historyAfter(at)) return p;
  ProviderOrder cur = before ? *before : ProviderOrder{INT64_MAX, INT64_MAX, INT64_MAX};
  for (int n = 0; n < kMostSteps; ++n) {
    ModelRule last;
    bool found = false;
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      if (sqlQuery("select microTime, nodeId, serverId, detail1 from events where boxId = ?1 and " + membersRenames() +
                       " and detail2 = ?2 and (microTime, nodeId, serverId) > (?3, ?4, ?5) and "
                       "(microTime, nodeId, serverId) < (?6, ?7, ?8) order by microTime desc, nodeId desc, serverId desc "
                       "limit 1",
                   {boxId_, p.substr(0, slash), at.microTime, at.node, at.id, cur.microTime, cur.node, cur.id}, 1,
                   1) == 0) {
        const ProviderOrder o = orderRow(0);
        if (!found || last.order < o) {
          found = true;
          last.order = o;
          last.from = sqlText(3);
          last.to = p.substr(0, slash);
        }
      }
      (void)sqlFinish();
    }
    if (!found) break;
    p = last.from + p.substr(last.to.size());
    cur = last.order;
  }
  return p;
}

bool BoxModel::deletedAfter(const std::string& subject, const ProviderOrder& at) {
  load();
  return rules_.firstAfter(rules_.ofKind(subject, ModelRule::Kind::Deletion), at) != nullptr;
}

bool BoxModel::changedAfter(const std::string& subject, const ProviderOrder& at) {
  load();
  return rules_.firstAfter(rules_.ofKind(subject, ModelRule::Kind::Deletion), at) ||
         rules_.firstAfter(rules_.ofKind(subject, ModelRule::Kind::Rename), at);
}

const ModelRule* BoxModel::renameAfterFromLast(const std::string& subject, const ProviderOrder& at,
                                               std::optional<RuleKey>& key) {
  load();
  const auto* list = rules_.ofKind(subject, ModelRule::Kind::Rename);
  const RuleKey* k = list ? list->lastBelow(key ? &*key : nullptr) : nullptr;
  if (!k || !(at < k->order)) return nullptr;
  key = *k;
  return &rules_.at(*k);
}

bool BoxModel::belowAFile(const std::string& path, const ProviderOrder& at) {
  const std::string folder = parentOf(path);
  if (folder.empty()) return false;
  const BoxEntry e = entryAt(folder, at);
  if (e.folder) return false;
  // A file's row the box deleted after that place: it was there then all the same.
  return e.spot == BoxEntry::Spot::Placed ||
         (e.spot == BoxEntry::Spot::Trashed && e.row != 0 && e.deletedAt != ProviderOrder{} && at < e.deletedAt);
}

std::string BoxModel::subjectOfRow(int64_t boxId, int64_t row) {
  std::string subject;
  if (sqlQuery("select nodeId, serverId from files where id = ? and boxId = ?", {row, boxId}, 1, 1) == 0)
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
  (void)sqlFinish();
  return subject;
}

bool BoxModel::renameNoClientMakes(int64_t row, const std::string& here, const std::string& to,
                                   const ProviderOrder& at) {
  if (below(to, remoteAt(row, here, at)) || belowAFile(to, at)) return true;
  // A file the box had by the folder's path then and deleted since: its row
  // in the trash keeps that path (one by that path now that had another
  // then, a later rename of its own giving it this one, had nothing there).
  const std::string folder = parentOf(to);
  if (folder.empty()) return false;
  std::vector<std::pair<int64_t, RowFacts>> files;
  if (sqlQuery("select id, nodeId, serverId, perms from files where name = ? and boxId = ? and perms & " +
                   numText(FILE_PERM_DELETED | FILE_PERM_FOLDER) + " = " + numText(FILE_PERM_DELETED) +
                   " and (microTime, nodeId, serverId) < (?, ?, ?)",
               {folder, boxId_, at.microTime, at.node, at.id}, 0, 1) == 0)
    while (sqlNext())
      files.push_back(
          {sqlInt64(0), RowFacts{folder, sqlInt64(3), "f|" + numText(sqlInt64(1)) + "|" + numText(sqlInt64(2)), true}});
  (void)sqlFinish();
  for (const auto& [id, facts] : files) {
    const BoxEntry e = stateOfRow(id, facts);
    if (e.spot == BoxEntry::Spot::Trashed && e.deletedAt != ProviderOrder{} && at < e.deletedAt &&
        remoteAt(id, folder, at) == folder)
      return true;
  }
  return false;
}

BoxEntry BoxModel::stateOf(int64_t row, const std::string& subject) {
  BoxEntry e;
  e.subject = subject;
  if (row == 0 && !subject.empty()) row = rowOfSubject(subject);
  if (row == 0) {
    // Known only by its changes here: not here (yet).
    e.spot = BoxEntry::Spot::NotHere;
    e.folder = true;
    if (const RuleKey* d = rules_.latestBefore(rules_.ofKind(subject, ModelRule::Kind::Deletion))) {
      e.spot = BoxEntry::Spot::Trashed;
      e.deletedAt = d->order;
    }
    const auto* creations = rules_.ofKind(subject, ModelRule::Kind::Creation);
    if (const RuleKey* c = creations ? creations->lastBelow() : nullptr) e.folder = rules_.at(*c).folder;
    e.givenUp = rules_.givenUpOf(subject);
    // What gave it its path last: its record, or its last rename (the first
    // of the two in the order when both came at one place).
    const RuleKey* placed = rules_.latestBefore(creations);
    const RuleKey* renamed = rules_.latestBefore(rules_.ofKind(subject, ModelRule::Kind::Rename));
    if (renamed && (!placed || placed->order < renamed->order || (placed->order == renamed->order && *renamed < *placed)))
      placed = renamed;
    // Where the box names it now: where that put it, moved by the renames of
    // the folders above it since.
    if (placed) e.remote = forward(rules_.at(*placed).to, placed->order);
    return e;
  }
  RowFacts facts;
  facts.subject = subject;
  if (sqlQuery("select name, perms, nodeId, serverId from files where id = ?", {row}, 1, 1) == 0) {
    facts.name = sqlText(0);
    facts.perms = sqlInt64(1);
    facts.subject = "f|" + numText(sqlInt64(2)) + "|" + numText(sqlInt64(3));
  }
  (void)sqlFinish();
  return stateOfRow(row, facts);
}

BoxEntry BoxModel::stateOfRow(int64_t row, const RowFacts& facts) {
  BoxEntry e;
  e.subject = facts.subject;
  e.here = facts.name;
  const int64_t perms = facts.perms;
  e.row = row;
  e.folder = (perms & FILE_PERM_FOLDER) != 0;
  bool deleted = false;
  e.remote = remoteOf(row, e.here, &deleted, nullptr, &e.deletedAt, facts.ofBox ? &facts.subject : nullptr);
  if ((perms & FILE_PERM_DELETED) || deleted) {
    e.spot = BoxEntry::Spot::Trashed;
    if (e.deletedAt == ProviderOrder{}) {
      if (sqlQuery("select microTime, nodeId, serverId from events where subjectId = ? and type = " +
                       numText(EVENT_DELETED) + " and serverId > 0 order by microTime desc, nodeId desc, serverId desc "
                       "limit 1",
                   {row}, 1, 1) == 0)
        e.deletedAt = orderRow(0);
      (void)sqlFinish();
    }
    // In the trash here for good with a folder it lay in, its own change
    // given up, though the box never deleted it: the box has it, and this
    // computer never will.
    if (e.deletedAt == ProviderOrder{} && !deleted && rules_.givenUpOf(e.subject)) {
      e.spot = BoxEntry::Spot::NotHere;
      e.givenUp = true;
    }
  } else {
    e.spot = BoxEntry::Spot::Placed;
  }
  return e;
}

BoxEntry BoxModel::entryAt(const std::string& path, const ProviderOrder& at) {
  if (path.empty()) return entryNow(path, nullptr);
  std::string p = path;
  ProviderOrder cur = at;
  for (int n = 0; n < kMostSteps; ++n) {
    const Step s = nextStep(p, cur, "", nullptr);
    const ModelRule& r = s.rename;
    switch (s.meets) {
      case Meets::Nothing:
        // No change since has met the path: the entry there now that came
        // to it before that place.
        return entryNow(p, &at);
      case Meets::Leaves: {
        // The entry that had the path then leaves it: that is the one, unless
        // it was made after that place (the one there then had left).
        BoxEntry e = stateOf(r.row, r.subject);
        // Known only by its rename (its record not here yet), it was made at
        // no place known here: a row whose record put it at the path before
        // that place, and that no change known here took away before it, had
        // it then.
        if (e.row == 0) {
          BoxEntry then = entryNow(p, &at);
          if (then.row != 0 && (then.spot == BoxEntry::Spot::Placed ||
                                (then.spot == BoxEntry::Spot::Trashed && at < then.deletedAt)))
            return then;
        }
        if (e.row != 0) {
          ProviderOrder made;
          if (sqlQuery("select microTime, nodeId, serverId from files where id = ?", {e.row}, 1, 1) == 0)
            made = orderRow(0);
          (void)sqlFinish();
          if (at < made) {
            BoxEntry gone;
            gone.spot = BoxEntry::Spot::Trashed;
            gone.here = gone.remote = p;
            gone.deletedAt = made;
            return gone;
          }
        }
        return e;
      }
      case Meets::Comes: {
        // Another entry comes to the path later: the one that had it then
        // left it before that, by a change not known here, or was deleted.
        // It is the one here that came to the path before that place.
        return entryNow(p, &at);
      }
      case Meets::Moves:
        p = r.to + p.substr(r.from.size());
        cur = r.order;
        break;
    }
  }
  return BoxEntry{};
}

BoxEntry BoxModel::entryNow(const std::string& path) {
  if (batches_ == 0) return entryNow(path, nullptr);
  load();
  Memo* m = memo();
  if (!m) return entryNow(path, nullptr);
  if (const auto it = m->now.find(path); it != m->now.end()) return it->second;
  const uint64_t made = m->made;
  BoxEntry e = entryNow(path, nullptr);
  if (memo() == m && m->made == made) m->now.emplace(path, e);
  return e;
}

BoxEntry BoxModel::entryNow(const std::string& path, const ProviderOrder* cameBefore) {
  load();
  BoxEntry best;
  ProviderOrder bestArrival = kBeforeAll;
  const auto consider = [&](BoxEntry e, const ProviderOrder& arrival) {
    if (cameBefore && *cameBefore < arrival) return;
    const auto live = [](const BoxEntry& x) {
      return x.spot == BoxEntry::Spot::Placed || x.spot == BoxEntry::Spot::NotHere;
    };
    if (best.spot == BoxEntry::Spot::Nothing || (live(e) && !live(best)) ||
        (live(e) == live(best) && bestArrival < arrival)) {
      best = std::move(e);
      bestArrival = arrival;
    }
  };
  if (path.empty()) {
    best.spot = BoxEntry::Spot::Placed;
    best.folder = true;
    if (sqlQuery("select id from files where boxId = ? and name = '' and 0 = perms & " + numText(FILE_PERM_DELETED) +
                     " limit 1",
                 {boxId_}, 1, 1) == 0)
      best.row = sqlInt64(0);
    (void)sqlFinish();
    return best;
  }
  // The rows here by that path that the box names by it.
  struct Row {
    int64_t id;
    ProviderOrder made;
    RowFacts facts;
  };
  std::vector<Row> rows;
  if (sqlQuery("select id, microTime, nodeId, serverId, perms from files where name = ? and boxId = ?", {path, boxId_},
               0, 1) == 0)
    while (sqlNext()) {
      Row r{sqlInt64(0), orderRow(1), {}};
      r.facts.name = path;
      r.facts.perms = sqlInt64(4);
      r.facts.subject = "f|" + numText(r.made.node) + "|" + numText(r.made.id);
      r.facts.ofBox = true;
      rows.push_back(std::move(r));
    }
  (void)sqlFinish();
  for (const Row& r : rows) {
    BoxEntry e = stateOfRow(r.id, r.facts);
    if (e.remote != path) continue;
    consider(std::move(e), rules_.empty() && !cameBefore ? r.made : arrivalOf(r.id, r.facts.subject, r.made));
  }
  if (rules_.empty()) return best;
  std::vector<std::pair<BoxEntry, ProviderOrder>> byRules;
  entriesByRules(path, byRules);
  for (auto& [e, arrival] : byRules) consider(std::move(e), arrival);
  return best;
}

void BoxModel::entriesByRules(const std::string& path, std::vector<std::pair<BoxEntry, ProviderOrder>>& out) {
  // What the overlay puts there: an entry elsewhere here that the box names
  // by that path (or by a folder of it), and new entries not made here.
  std::vector<std::string> prefixes;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    prefixes.push_back(path.substr(0, slash));
  prefixes.push_back(path);
  for (const std::string& s : prefixes) {
    const auto* list = rules_.byTo(s);
    if (!list) continue;
    for (const RuleKey& i : *list) {
      const ModelRule& r = rules_.at(i);
      if (r.kind == ModelRule::Kind::Creation || (r.row == 0 && rowOfSubject(r.subject) == 0)) {
        if (s != path) continue;
        BoxEntry e = stateOf(0, r.subject);
        if (e.remote != path) continue;
        out.emplace_back(std::move(e), r.order);
        continue;
      }
      // The row the rule names is where the box names `s`: the entry at
      // `path` lies below it here by the rest of the path.
      const BoxEntry named = stateOf(r.row, r.subject);
      if (named.remote != s || named.row == 0) continue;
      if (s == path) {
        if (named.here != path) out.emplace_back(named, r.order);
        continue;
      }
      const std::string here = named.here + path.substr(s.size());
      if (here == path) continue;  // counted with the rows above
      // Each row there, live or in the trash: which one had the path at a
      // place in the order is told by when each came to it.
      std::vector<std::pair<int64_t, ProviderOrder>> rows;
      if (sqlQuery("select id, microTime, nodeId, serverId from files where name = ? and boxId = ?", {here, boxId_}, 0,
                   1) == 0)
        while (sqlNext()) rows.emplace_back(sqlInt64(0), orderRow(1));
      (void)sqlFinish();
      for (const auto& [id, made] : rows) {
        BoxEntry e = stateOf(id, "");
        if (e.remote != path) continue;
        // It came to the path with the folder the rule moved, when it came
        // below that folder.
        const ProviderOrder came = arrivalOf(id, e.subject, made);
        out.emplace_back(std::move(e), came);
      }
    }
  }
}

BoxModel& boxModel(int64_t boxId) {
  std::unique_ptr<BoxModel>& m = models[boxId];
  if (!m) m = std::make_unique<BoxModel>(boxId);
  return *m;
}
