#include "sync/pull/boxmodel.h"

#include <algorithm>
#include <map>
#include <memory>

#include "core/log.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/overlay.h"

namespace {

// A walk through renames that never ends (a hostile history that moves a
// path in a circle) stops here.
constexpr int kMostSteps = 100000;

thread_local std::map<int64_t, std::unique_ptr<BoxModel>> models;

ProviderOrder orderRow(int col) { return {sqlInt64(col), sqlInt64(col + 1), sqlInt64(col + 2)}; }

// The rules of the overlay by what they move: their subject, and the path a
// rename leaves.
struct RuleIndex {
  const std::vector<ModelRule>* rules = nullptr;
  std::map<std::string, std::vector<size_t>> bySubject, byFrom, byTo;
  uint64_t built = UINT64_MAX;
};
thread_local std::map<int64_t, RuleIndex> indexes;

// The first rule of `list` (positions into `rules`, in the provider's order)
// after `at`, and before `before` when given.
const ModelRule* firstAfter(const std::vector<ModelRule>& rules, const std::vector<size_t>& list, const ProviderOrder& at,
                            const ProviderOrder* before = nullptr) {
  const auto it = std::upper_bound(list.begin(), list.end(), at,
                                   [&](const ProviderOrder& o, size_t i) { return o < rules[i].order; });
  if (it == list.end()) return nullptr;
  const ModelRule& r = rules[*it];
  return before && !(r.order < *before) ? nullptr : &r;
}

}  // namespace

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

void BoxModel::load() {
  const uint64_t held = heldListVersion(boxId_), kept = overlayVersion(boxId_);
  if (held == heldVersion_ && kept == overlayVersion_) return;
  heldVersion_ = held;
  overlayVersion_ = kept;
  rules_.clear();
  heldRulesOf(boxId_, rules_);
  overlayRulesOf(boxId_, rules_);
  std::stable_sort(rules_.begin(), rules_.end(), [](const ModelRule& a, const ModelRule& b) { return a.order < b.order; });
  RuleIndex& index = indexes[boxId_];
  index = RuleIndex{};
  index.rules = &rules_;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const ModelRule& r = rules_[i];
    if (!r.subject.empty()) index.bySubject[r.subject].push_back(i);
    if (r.kind == ModelRule::Kind::Rename || r.kind == ModelRule::Kind::Elsewhere) {
      if (!r.from.empty()) index.byFrom[r.from].push_back(i);
    }
    if (!r.to.empty()) index.byTo[r.to].push_back(i);
  }
}

const std::vector<ModelRule>& BoxModel::rules() {
  load();
  return rules_;
}

int64_t BoxModel::rowOfSubject(const std::string& subject) {
  const std::vector<std::string> parts = splitOn(subject, '|');
  if (parts.size() != 3 || parts[0] != "f") return 0;
  int64_t row = 0;
  if (sqlQuery("select id from files where boxId = ? and nodeId = ? and serverId = ? order by perms & " +
                   numText(FILE_PERM_DELETED) + ", id limit 1",
               {boxId_, std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str())}, 1, 1) == 0)
    row = sqlInt64(0);
  (void)sqlFinish();
  return row;
}

bool BoxModel::historyRename(const std::string& from, const ProviderOrder& at, ModelRule* out) {
  // One seek of the index of renames by the path they leave.
  const bool found =
      sqlQuery("select microTime, nodeId, serverId, detail2, subjectId from events where boxId = ?1 and type = " +
                   numText(EVENT_RENAMED) + " and detail1 = ?2 and (microTime, nodeId, serverId) > (?3, ?4, ?5) and "
                   "serverId > 0 order by microTime, nodeId, serverId limit 1",
               {boxId_, from, at.microTime, at.node, at.id}, 1, 1) == 0;
  if (found) {
    out->kind = ModelRule::Kind::Rename;
    out->order = orderRow(0);
    out->from = from;
    out->to = sqlText(3);
    out->row = sqlInt64(4);
    out->subject.clear();
    out->givenUp = false;
  }
  (void)sqlFinish();
  return found;
}

bool BoxModel::nextRename(const std::string& path, const ProviderOrder& at, const std::string& subject, ModelRule* out,
                          const ProviderOrder* until) {
  load();
  const RuleIndex& index = indexes[boxId_];
  bool found = false;
  const auto take = [&](const ModelRule& r) {
    if (until && !(r.order < *until)) return;
    if (!found || r.order < out->order) {
      *out = r;
      found = true;
    }
  };
  // The folders the path lies in, each by the path it leaves.
  const bool history = historyAfter(at);
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (const auto it = index.byFrom.find(folder); it != index.byFrom.end())
      if (const ModelRule* r = firstAfter(rules_, it->second, at); r && r->kind == ModelRule::Kind::Rename) take(*r);
    ModelRule h;
    if (history && historyRename(folder, at, &h)) take(h);
  }
  if (!subject.empty()) {
    if (const auto it = index.bySubject.find(subject); it != index.bySubject.end())
      for (size_t i : it->second)
        if (at < rules_[i].order && rules_[i].kind == ModelRule::Kind::Rename) {
          take(rules_[i]);
          break;
        }
    // Its own renames of the history, by its row.
    if (const int64_t row = history ? rowOfSubject(subject) : 0; row != 0) {
      if (sqlQuery("select microTime, nodeId, serverId, detail1, detail2 from events where subjectId = ? and type = " +
                       numText(EVENT_RENAMED) + " and (microTime, nodeId, serverId) > (?, ?, ?) and serverId > 0 "
                       "order by microTime, nodeId, serverId limit 1",
                   {row, at.microTime, at.node, at.id}, 1, 1) == 0) {
        ModelRule h{ModelRule::Kind::Rename, orderRow(0), subject, row, sqlText(3), sqlText(4)};
        take(h);
      }
      (void)sqlFinish();
    }
  }
  return found;
}

std::string BoxModel::forward(const std::string& path, const ProviderOrder& at, const std::string& subject,
                              const ProviderOrder* until) {
  std::string p = path;
  ProviderOrder cur = at;
  ModelRule r;
  for (int step = 0; step < kMostSteps && nextRename(p, cur, subject, &r, until); ++step) {
    if (!subject.empty() && r.subject == subject)
      p = r.to;
    else if (below(p, r.from))
      p = r.to + p.substr(r.from.size());
    cur = r.order;
  }
  return p;
}

bool BoxModel::deletedAfter(const std::string& subject, const ProviderOrder& at) {
  load();
  const RuleIndex& index = indexes[boxId_];
  const auto it = index.bySubject.find(subject);
  if (it == index.bySubject.end()) return false;
  for (size_t i : it->second)
    if (at < rules_[i].order && rules_[i].kind == ModelRule::Kind::Deletion) return true;
  return false;
}

std::string BoxModel::remoteOf(int64_t row, const std::string& here, bool* deleted, const ProviderOrder* before,
                               ProviderOrder* deletedAt) {
  if (deleted) *deleted = false;
  load();
  if (rules_.empty()) return here;
  const RuleIndex& index = indexes[boxId_];
  std::string subject;
  if (sqlQuery("select nodeId, serverId from files where id = ?", {row}, 1, 1) == 0)
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
  (void)sqlFinish();
  std::string p = here;
  ProviderOrder cur{INT64_MIN, INT64_MIN, INT64_MIN};
  for (int step = 0; step < kMostSteps; ++step) {
    const ModelRule* next = nullptr;
    const auto take = [&](const ModelRule* r) {
      if (r && (!next || r->order < next->order)) next = r;
    };
    if (const auto it = index.bySubject.find(subject); !subject.empty() && it != index.bySubject.end())
      take(firstAfter(rules_, it->second, cur, before));
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      if (const auto it = index.byFrom.find(p.substr(0, slash)); it != index.byFrom.end())
        take(firstAfter(rules_, it->second, cur, before));
    if (!next) break;
    cur = next->order;
    if (next->subject == subject) {
      if (next->kind == ModelRule::Kind::Deletion) {
        if (deleted) *deleted = true;
        if (deletedAt) *deletedAt = next->order;
      } else if (next->kind == ModelRule::Kind::Elsewhere) {
        // Where the box names it, moved on by every rename after that.
        return forward(next->to, next->order, "", before);
      } else if (next->kind == ModelRule::Kind::Rename) {
        p = next->to;
      }
    } else if (next->kind != ModelRule::Kind::Deletion && below(p, next->from)) {
      p = next->to + p.substr(next->from.size());
    }
  }
  return p;
}

std::string BoxModel::remoteAt(int64_t row, const std::string& here, const ProviderOrder& at) {
  load();
  // Its own last rename before `at`: of the history, or of the overlay.
  bool found = false;
  ModelRule last;
  if (sqlQuery("select microTime, nodeId, serverId, detail1, detail2 from events where subjectId = ? and type = " +
                   numText(EVENT_RENAMED) + " and serverId > 0 and (microTime, nodeId, serverId) < (?, ?, ?) order by "
                   "microTime desc, nodeId desc, serverId desc limit 1",
               {row, at.microTime, at.node, at.id}, 1, 1) == 0) {
    found = true;
    last.order = orderRow(0);
    last.from = sqlText(3);
    last.to = sqlText(4);
  }
  (void)sqlFinish();
  std::string subject;
  if (sqlQuery("select nodeId, serverId from files where id = ?", {row}, 1, 1) == 0)
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
  (void)sqlFinish();
  const RuleIndex& index = indexes[boxId_];
  if (const auto it = index.bySubject.find(subject); !subject.empty() && it != index.bySubject.end())
    for (size_t i : it->second) {
      const ModelRule& r = rules_[i];
      if (r.kind == ModelRule::Kind::Rename && r.order < at && (!found || last.order < r.order)) {
        found = true;
        last = r;
      }
    }
  if (!found) return remoteOf(row, here, nullptr, &at);
  return forward(last.to, last.order, "", &at);
}

bool BoxModel::historyAfter(const ProviderOrder& at) {
  if (!lastRenameRead_) {
    lastRenameRead_ = true;
    if (sqlQuery("select microTime, nodeId, serverId from events where boxId = ? and type = " +
                     numText(EVENT_RENAMED) + " and serverId > 0 order by microTime desc, nodeId desc, serverId desc "
                     "limit 1",
                 {boxId_}, 1, 1) == 0)
      lastRename_ = orderRow(0);
    (void)sqlFinish();
  }
  return at < lastRename_;
}

void BoxModel::noteRename(const ProviderOrder& at) {
  if (lastRenameRead_ && lastRename_ < at) lastRename_ = at;
}

BoxEntry BoxModel::entryAt(const std::string& path) {
  BoxEntry best;
  ProviderOrder bestArrival{INT64_MIN, INT64_MIN, INT64_MIN};
  const auto consider = [&](BoxEntry e, const ProviderOrder& arrival) {
    const bool live = e.spot == BoxEntry::Spot::Placed || e.spot == BoxEntry::Spot::NotHere;
    const bool bestLive = best.spot == BoxEntry::Spot::Placed || best.spot == BoxEntry::Spot::NotHere;
    if (best.spot == BoxEntry::Spot::Nothing || (live && !bestLive) || (live == bestLive && bestArrival < arrival)) {
      best = std::move(e);
      bestArrival = arrival;
    }
  };
  load();
  // The rows here by that path, each where the box names it.
  struct Row {
    int64_t id;
    int64_t perms;
    ProviderOrder made;
    std::string subject;
  };
  std::vector<Row> rows;
  if (sqlQuery("select id, perms, microTime, nodeId, serverId from files where name = ? and boxId = ?", {path, boxId_}, 0,
               1) == 0)
    while (sqlNext()) {
      Row r{sqlInt64(0), sqlInt64(1), orderRow(2), ""};
      r.subject = "f|" + numText(r.made.node) + "|" + numText(r.made.id);
      rows.push_back(std::move(r));
    }
  (void)sqlFinish();
  for (const Row& r : rows) {
    bool deleted = false;
    ProviderOrder deletedAt;
    if (remoteOf(r.id, path, &deleted, nullptr, &deletedAt) != path) continue;
    BoxEntry e;
    e.row = r.id;
    e.subject = r.subject;
    e.here = path;
    e.folder = (r.perms & FILE_PERM_FOLDER) != 0;
    if ((r.perms & FILE_PERM_DELETED) || deleted) {
      e.spot = BoxEntry::Spot::Trashed;
      e.deletedAt = deletedAt;
    } else {
      e.spot = BoxEntry::Spot::Placed;
    }
    consider(e, r.made);
  }
  // What the overlay puts there: an entry elsewhere here that the box names
  // by that path (or by a folder of it), and new entries not made here.
  if (!rules_.empty()) {
    const RuleIndex& index = indexes[boxId_];
    std::vector<std::string> prefixes;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      prefixes.push_back(path.substr(0, slash));
    prefixes.push_back(path);
    for (const std::string& s : prefixes) {
      const auto it = index.byTo.find(s);
      if (it == index.byTo.end()) continue;
      for (size_t i : it->second) {
        const ModelRule& r = rules_[i];
        if (r.kind == ModelRule::Kind::Creation) {
          if (s != path || forward(r.to, r.order, r.subject) != path) continue;
          BoxEntry e;
          e.spot = deletedAfter(r.subject, r.order) ? BoxEntry::Spot::Trashed : BoxEntry::Spot::NotHere;
          e.subject = r.subject;
          e.folder = r.folder;
          consider(e, r.order);
          continue;
        }
        if (r.row == 0) {
          // A rename of an entry with no row yet: it is not here.
          if (s != path || r.kind != ModelRule::Kind::Rename) continue;
          BoxEntry e;
          e.spot = BoxEntry::Spot::NotHere;
          e.subject = r.subject;
          e.folder = true;
          consider(e, r.order);
          continue;
        }
        // The row the rule names is where the box names `s`: the entry at
        // `path` lies below it here by the rest of the path.
        std::string rowHere;
        int64_t perms = 0;
        if (sqlQuery("select name, perms from files where id = ?", {r.row}, 1, 1) == 0) {
          rowHere = sqlText(0);
          perms = sqlInt64(1);
        }
        (void)sqlFinish();
        bool deleted = false;
        if (remoteOf(r.row, rowHere, &deleted) != s) continue;
        const std::string here = rowHere + path.substr(s.size());
        if (here == path) continue;  // counted with the rows above
        BoxEntry e;
        e.row = r.row;
        e.subject = r.subject;
        e.folder = (perms & FILE_PERM_FOLDER) != 0;
        if (s != path) {
          // Below the row here: the row of that path, if any.
          int64_t id = 0;
          if (sqlQuery("select id, perms from files where name = ? and boxId = ? and 0 = perms & " +
                           numText(FILE_PERM_DELETED) + " limit 1",
                       {here, boxId_}, 1, 1) == 0) {
            id = sqlInt64(0);
            perms = sqlInt64(1);
          }
          (void)sqlFinish();
          if (id == 0 || remoteOf(id, here) != path) continue;
          e.row = id;
          e.folder = (perms & FILE_PERM_FOLDER) != 0;
          deleted = false;
        }
        e.here = here;
        e.spot = (perms & FILE_PERM_DELETED) || deleted ? BoxEntry::Spot::Trashed : BoxEntry::Spot::Placed;
        consider(e, r.order);
      }
    }
  }
  if (path.empty() && best.spot == BoxEntry::Spot::Nothing) {
    best.spot = BoxEntry::Spot::Placed;
    best.folder = true;
  }
  if (best.spot == BoxEntry::Spot::Trashed && best.row != 0 && best.deletedAt == ProviderOrder{}) {
    if (sqlQuery("select microTime, nodeId, serverId from events where subjectId = ? and type = " +
                     numText(EVENT_DELETED) + " and serverId > 0 order by microTime desc, nodeId desc, serverId desc "
                     "limit 1",
                 {best.row}, 1, 1) == 0)
      best.deletedAt = orderRow(0);
    (void)sqlFinish();
  }
  return best;
}

BoxModel& boxModel(int64_t boxId) {
  std::unique_ptr<BoxModel>& m = models[boxId];
  if (!m) m = std::make_unique<BoxModel>(boxId);
  return *m;
}

void forgetBoxModels() {
  models.clear();
  indexes.clear();
}
