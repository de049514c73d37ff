#include "sync/pull/holdrule.h"

#include <algorithm>

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void eraseFrom(std::map<std::string, std::set<int64_t>>& index, const std::string& key, int64_t seq) {
  const auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(seq);
  if (it->second.empty()) index.erase(it);
}

constexpr ProviderOrder kFirstOrder{INT64_MIN, INT64_MIN, INT64_MIN};
constexpr ProviderOrder kLastOrder{INT64_MAX, INT64_MAX, INT64_MAX};

// Calls `visit` with the number of each change of a sorted run
// [from, to) whose order (element `Order` of its key) is before `before`
// (when given); false when `visit` said to stop.
template <size_t Order, typename It, typename Visit>
bool forRun(It from, It to, const ProviderOrder* before, Visit visit) {
  for (; from != to && (!before || std::get<Order>(*from) < *before); ++from)
    if (!visit(std::get<Order + 1>(*from))) return false;
  return true;
}

// Calls `visit` with every change at `name` within `span`, each subject's in
// the provider's order; false when `visit` said to stop.
template <typename Names, typename Span, typename Visit>
bool forName(const Names& names, const std::string& name, const Span& span, Visit visit) {
  for (auto it = names.lower_bound({name, std::string(), kFirstOrder, INT64_MIN});
       it != names.end() && std::get<0>(*it) == name;) {
    const std::string subject = std::get<1>(*it);
    const auto end = names.upper_bound({name, subject, kLastOrder, INT64_MAX});
    if (!span.without || subject != *span.without) {
      const auto from = span.after ? names.upper_bound({name, subject, *span.after, INT64_MAX}) : it;
      if (!forRun<2>(from, end, span.before, visit)) return false;
    }
    it = end;
  }
  return true;
}

// Calls `visit` with every change of the path index within `span` whose
// path meets `path`: those at its folders, at the path itself and everything
// below it. Stops when `visit` says so.
template <typename Names, typename Span, typename Visit>
void forMeetingPaths(const Names& byPath, const std::string& path, const Span& span, Visit visit) {
  if (path.empty()) return;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (!forName(byPath, path.substr(0, slash), span, visit)) return;
  if (!forName(byPath, path, span, visit)) return;
  const std::string below = path + "/";
  for (auto it = byPath.lower_bound({below, std::string(), kFirstOrder, INT64_MIN});
       it != byPath.end() && startsWith(std::get<0>(*it), below);) {
    const std::string name = std::get<0>(*it);
    if (!forName(byPath, name, span, visit)) return;
    it = byPath.lower_bound({name + '\0', std::string(), kFirstOrder, INT64_MIN});  // the next name
  }
}

// A change that takes a later one's place (see HeldIndex::nextMoveOf).
bool takesPlace(const HeldChange& c) {
  return !c.subject.empty() && !c.historyOnly &&
         (c.kind == ChangeKind::Rename || c.kind == ChangeKind::Deletion || c.kind == ChangeKind::Purge);
}

// A change that may hold others back, whatever the time (HeldIndex::holdsOthers).
bool mayHold(const HeldChange& c) { return !c.historyOnly && !c.pastBound && !c.noClientMakes; }

// A subject's creation: everything else of it comes after it.
bool createsSubject(ChangeKind kind) {
  return kind == ChangeKind::FileRecord || kind == ChangeKind::FolderRecord || kind == ChangeKind::MemberRecord;
}

// A change of a file's content or bits only.
bool contentOrBits(ChangeKind kind) {
  return kind == ChangeKind::Version || kind == ChangeKind::Permissions || kind == ChangeKind::FileState;
}

// A change that takes the file's content along: the newer version is the one
// placed, and a rename moves the file with its content and bits.
bool movesContent(ChangeKind kind) { return kind == ChangeKind::Version || kind == ChangeKind::Rename; }

// A subject's groups in the index (see HeldIndex::Subjects).
constexpr int kCreations = 0;
constexpr int kOthers = 1;
constexpr int kMovesContent = 2;
int groupOf(ChangeKind kind) { return createsSubject(kind) ? kCreations : movesContent(kind) ? kMovesContent : kOthers; }

}  // namespace

bool givenUpAtTheBound(ChangeKind kind) {
  return kind == ChangeKind::Rename || kind == ChangeKind::Deletion || kind == ChangeKind::FolderRecord ||
         kind == ChangeKind::Permissions;
}

bool pathsMeet(const std::string& path, const std::string& other) {
  if (path.empty() || other.empty()) return false;
  if (path == other) return true;
  return (other.size() > path.size() && other[path.size()] == '/' && startsWith(other, path)) ||
         (path.size() > other.size() && path[other.size()] == '/' && startsWith(path, other));
}

void HeldIndex::moved(int64_t seq) {
  journal_.emplace_back(++version_, seq);
  // One that reads the journal seldom reads the whole index again instead:
  // the journal stays within a few times the index's size.
  if (journal_.size() > 4096 && journal_.size() > 4 * changes_.size()) {
    const size_t drop = journal_.size() / 2;
    journalFrom_ = journal_[drop - 1].first;
    journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

bool HeldIndex::movedSince(uint64_t since, std::vector<int64_t>& seqs) const {
  if (since < journalFrom_ || since > version_) return false;
  const auto first = std::upper_bound(journal_.begin(), journal_.end(), std::make_pair(since, INT64_MAX));
  std::set<int64_t> once;
  for (auto it = first; it != journal_.end(); ++it)
    if (once.insert(it->second).second) seqs.push_back(it->second);
  return true;
}

void HeldIndex::add(HeldChange change) {
  const int64_t seq = change.seq;
  if (changes_.count(seq) != 0) remove(seq);
  moved(seq);
  byKey_[change.key] = seq;
  if (!change.subject.empty()) bySubject_.emplace(change.subject, groupOf(change.kind), change.order, seq);
  if (!change.subject.empty() && mayHold(change)) holding_.emplace(change.subject, groupOf(change.kind), change.order, seq);
  if (takesPlace(change)) moves_.emplace(change.subject, change.order, seq);
  for (const std::string& p : change.paths)
    if (!p.empty()) byPath_.emplace(p, change.subject, change.order, seq);
  if (!change.waits.empty()) byWait_[change.waits].insert(seq);
  byBucket_[change.bucket].insert(seq);
  times_.push_back(Times{seq, change.next, change.pastBound ? INT64_MAX : change.since});
  Kept kept;
  static_cast<HeldChange&>(kept) = std::move(change);
  kept.timed = times_.size() - 1;
  changes_.emplace(seq, std::move(kept));
}

void HeldIndex::unindex(const Kept& c) {
  const auto k = byKey_.find(c.key);
  if (k != byKey_.end() && k->second == c.seq) byKey_.erase(k);
  if (!c.subject.empty()) bySubject_.erase({c.subject, groupOf(c.kind), c.order, c.seq});
  if (!c.subject.empty()) holding_.erase({c.subject, groupOf(c.kind), c.order, c.seq});
  if (takesPlace(c)) moves_.erase({c.subject, c.order, c.seq});
  for (const std::string& p : c.paths)
    if (!p.empty()) byPath_.erase({p, c.subject, c.order, c.seq});
  if (!c.waits.empty()) eraseFrom(byWait_, c.waits, c.seq);
  eraseFrom(byBucket_, c.bucket, c.seq);
  // The last one's times take the place of the change's.
  if (c.timed + 1 < times_.size()) {
    times_[c.timed] = times_.back();
    changes_.find(times_[c.timed].seq)->second.timed = c.timed;
  }
  times_.pop_back();
}

void HeldIndex::remove(int64_t seq) {
  const auto it = changes_.find(seq);
  if (it == changes_.end()) return;
  moved(seq);
  unindex(it->second);
  changes_.erase(it);
}

void HeldIndex::setNext(int64_t seq, int64_t next) {
  const auto it = changes_.find(seq);
  if (it == changes_.end() || it->second.next == next) return;
  it->second.next = next;
  times_[it->second.timed].next = next;
}

void HeldIndex::setTried(int64_t seq, int64_t next) {
  const auto it = changes_.find(seq);
  if (it == changes_.end()) return;
  ++it->second.tries;
  setNext(seq, next);
}

void HeldIndex::setRow(int64_t seq, int64_t row, bool folder) {
  const auto it = changes_.find(seq);
  if (it == changes_.end()) return;
  it->second.rowRead = true;
  it->second.row = row;
  it->second.rowFolder = folder;
}

void HeldIndex::forgetRow(int64_t seq) {
  const auto it = changes_.find(seq);
  if (it == changes_.end() || !it->second.rowRead) return;
  it->second.rowRead = false;
  moved(seq);
}

void HeldIndex::setPastBound(int64_t seq) {
  const auto it = changes_.find(seq);
  if (it == changes_.end() || it->second.pastBound) return;
  times_[it->second.timed].since = INT64_MAX;
  it->second.pastBound = true;
  const HeldChange& c = it->second;
  if (!c.subject.empty()) holding_.erase({c.subject, groupOf(c.kind), c.order, c.seq});
}

const HeldChange* HeldIndex::bySeq(int64_t seq) const {
  const auto it = changes_.find(seq);
  return it == changes_.end() ? nullptr : &it->second;
}

const HeldChange* HeldIndex::byKey(const std::string& key) const {
  const auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : bySeq(it->second);
}

bool HeldIndex::holdsOthers(const HeldChange& held, int64_t now) const {
  return !held.pastBound && !held.historyOnly && now - held.since < bound_;
}

bool changesTree(ChangeKind kind) {
  return kind == ChangeKind::FileRecord || kind == ChangeKind::FolderRecord || kind == ChangeKind::Rename ||
         kind == ChangeKind::Deletion || kind == ChangeKind::Purge;
}

bool HeldIndex::mayWaitBehind(const HeldChange& change, const HeldChange& held, int64_t now) const {
  if (held.seq == change.seq || !(held.order < change.order) || !holdsOthers(held, now)) return false;
  // One that no member's client can make holds nothing back: the members go
  // on as if it had not come.
  if (held.noClientMakes) return false;
  if (!change.subject.empty() && held.subject == change.subject)
    return !createsSubject(change.kind) && !(contentOrBits(change.kind) && movesContent(held.kind));
  if (!changesTree(change.kind)) return false;
  // A new entry waits for what happens at its place or to a folder on its
  // way, never for what waits below it: that waits for the new entry.
  const bool creation = change.kind == ChangeKind::FileRecord || change.kind == ChangeKind::FolderRecord;
  // A new entry that waits for the entry here at its name to leave it never
  // holds back that entry's rename or deletion from there: it could not be
  // made before, and the box had the name free for it (the rename that freed
  // it may have been taken over here by a later one of the same file).
  const bool leavesHeldName = held.nameHeld && !change.here.empty() &&
                              (change.kind == ChangeKind::Rename || change.kind == ChangeKind::Deletion) &&
                              (held.kind == ChangeKind::FileRecord || held.kind == ChangeKind::FolderRecord);
  for (const std::string& p : change.paths)
    for (const std::string& q : held.paths) {
      if (leavesHeldName && p == change.here && q == p) continue;
      if (creation ? pathsMeet(p, q) && q.size() <= p.size() : pathsMeet(p, q)) return true;
    }
  return false;
}

template <typename Visit>
bool HeldIndex::forSubject(const std::string& subject, int group, const Span& span, Visit visit,
                           const Subjects* in) const {
  const Subjects& index = in ? *in : bySubject_;
  const auto from = span.after ? index.upper_bound({subject, group, *span.after, INT64_MAX})
                              : index.lower_bound({subject, group, kFirstOrder, INT64_MIN});
  const auto to = index.upper_bound({subject, group, kLastOrder, INT64_MAX});
  return forRun<2>(from, to, span.before, visit);
}

template <typename Visit>
void HeldIndex::forRelated(const std::string& subject, const std::vector<std::string>& paths, const Span& span,
                           Visit visit) const {
  if (!subject.empty())
    for (const int group : {kCreations, kOthers, kMovesContent})
      if (!forSubject(subject, group, span, visit)) return;
  for (const std::string& p : paths) {
    bool goOn = true;
    forMeetingPaths(byPath_, p, span, [&](int64_t seq) { return goOn = visit(seq); });
    if (!goOn) return;
  }
}

int64_t HeldIndex::blockerOf(const HeldChange& change, int64_t now, int64_t heldBefore) const {
  const auto blocks = [&](int64_t seq) {
    const auto it = changes_.find(seq);
    return it != changes_.end() && it->second.since < heldBefore && mayWaitBehind(change, it->second, now);
  };
  // Only what comes before it in the provider's order can hold it.
  const Span before{nullptr, &change.order, nullptr};
  int64_t found = 0;
  // Of its subject, the first in the order: the earlier of the first of each
  // group, of those groups it may wait behind at all; only those that may
  // hold others are walked.
  if (!change.subject.empty() && !createsSubject(change.kind)) {
    for (const int group : {kCreations, kOthers, kMovesContent}) {
      if (group == kMovesContent && contentOrBits(change.kind)) continue;
      (void)forSubject(
          change.subject, group, before,
          [&](int64_t seq) {
            if (!blocks(seq)) return true;
            if (found == 0 || changes_.at(seq).order < changes_.at(found).order) found = seq;
            return false;
          },
          &holding_);
    }
    if (found != 0) return found;
  }
  if (!changesTree(change.kind)) return 0;
  // A change of its own subject holds it by the subject only (above).
  const Span others{nullptr, &change.order, change.subject.empty() ? nullptr : &change.subject};
  forRelated("", change.paths, others, [&](int64_t seq) {
    if (!blocks(seq)) return true;
    found = seq;
    return false;
  });
  return found;
}

bool HeldIndex::holdsBackBefore(const HeldChange& held, const ProviderOrder& before, int64_t now) const {
  bool found = false;
  // A change of another subject waits behind it only for a path they meet,
  // and only one after it: its own subject's changes (a flood of them) are
  // passed over at once.
  const Span between{&held.order, &before, &held.subject};
  forRelated("", held.paths, between, [&](int64_t seq) {
    const auto it = changes_.find(seq);
    if (it == changes_.end()) return true;
    found = mayWaitBehind(it->second, held, now);
    return !found;
  });
  return found;
}

std::vector<int64_t> HeldIndex::relatedAfter(const std::string& subject, const std::vector<std::string>& paths,
                                                const ProviderOrder& after) const {
  std::vector<int64_t> out;
  // The changes of `subject` at the paths are found by the subject.
  const Span span{&after, nullptr, subject.empty() ? nullptr : &subject};
  if (!subject.empty()) {
    for (const int group : {kCreations, kOthers, kMovesContent})
      (void)forSubject(subject, group, span, [&](int64_t seq) {
        out.push_back(seq);
        return true;
      });
  }
  forRelated("", paths, span, [&](int64_t seq) {
    out.push_back(seq);
    return true;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int64_t> HeldIndex::related(const std::string& subject, const std::vector<std::string>& paths) const {
  std::vector<int64_t> out;
  forRelated(subject, paths, Span{}, [&](int64_t seq) {
    out.push_back(seq);
    return true;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void HeldIndex::laterOfSubjectFreedBy(const HeldChange& c, int64_t now, std::vector<int64_t>& out) const {
  const Span after{&c.order, nullptr, nullptr};
  (void)forSubject(c.subject, kCreations, after, [&](int64_t seq) {
    out.push_back(seq);
    return true;
  });
  // The other two groups side by side in the provider's order, up to the
  // first change that holds every later one c may have held.
  auto others = bySubject_.upper_bound({c.subject, kOthers, c.order, INT64_MAX});
  const auto othersEnd = bySubject_.upper_bound({c.subject, kOthers, kLastOrder, INT64_MAX});
  auto moves = bySubject_.upper_bound({c.subject, kMovesContent, c.order, INT64_MAX});
  const auto movesEnd = bySubject_.upper_bound({c.subject, kMovesContent, kLastOrder, INT64_MAX});
  const bool leftMoves = movesContent(c.kind);
  // One held between: holding every later change, or every one but a version,
  // a permission or publishing change.
  bool heldAll = false, heldAllButBits = false;
  while (others != othersEnd || moves != movesEnd) {
    const bool fromOthers =
        moves == movesEnd || (others != othersEnd && std::tie(std::get<2>(*others), std::get<3>(*others)) <
                                                         std::tie(std::get<2>(*moves), std::get<3>(*moves)));
    auto& it = fromOthers ? others : moves;
    const auto found = changes_.find(std::get<3>(*it));
    ++it;
    if (found == changes_.end()) continue;
    const HeldChange& x = found->second;
    const bool bits = contentOrBits(x.kind);
    if (!(bits && leftMoves) && !(heldAll || (!bits && heldAllButBits))) out.push_back(x.seq);
    if (holdsOthers(x, now) && !x.noClientMakes) (movesContent(x.kind) ? heldAllButBits : heldAll) = true;
    if (heldAll || (heldAllButBits && leftMoves)) return;
  }
}

std::vector<int64_t> HeldIndex::freedBy(const HeldChange& c, int64_t now) const {
  std::vector<int64_t> out;
  // One that held nothing back (it only waited to go into the history, was
  // past the bound, or no member's client makes it) freed none of its subject.
  if (!c.subject.empty() && holdsOthers(c, now) && !c.noClientMakes) laterOfSubjectFreedBy(c, now, out);
  // Of another subject at the paths, every one after it.
  const Span span{&c.order, nullptr, c.subject.empty() ? nullptr : &c.subject};
  forRelated("", c.paths, span, [&](int64_t seq) {
    out.push_back(seq);
    return true;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int64_t> HeldIndex::meetingPathsOf(const HeldChange& c) const {
  if (c.subject.empty()) return related("", c.paths);
  std::vector<int64_t> out;
  forRelated("", c.paths, Span{nullptr, nullptr, &c.subject}, [&](int64_t seq) {
    out.push_back(seq);
    return true;
  });
  const Span before{nullptr, &c.order, nullptr};
  for (const int group : {kCreations, kOthers, kMovesContent})
    (void)forSubject(c.subject, group, before, [&](int64_t seq) {
      const HeldChange& x = changes_.at(seq);
      for (const std::string& p : c.paths)
        for (const std::string& q : x.paths)
          if (pathsMeet(p, q)) {
            out.push_back(seq);
            return true;
          }
      return true;
    });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int64_t HeldIndex::nextMoveOf(const std::string& subject, const ProviderOrder& after) const {
  const auto it = moves_.upper_bound({subject, after, INT64_MAX});
  return it == moves_.end() || std::get<0>(*it) != subject ? 0 : std::get<2>(*it);
}

std::vector<int64_t> HeldIndex::movesOfBefore(const std::string& subject, const ProviderOrder& before) const {
  std::vector<int64_t> out;
  for (auto it = moves_.lower_bound({subject, kFirstOrder, INT64_MIN});
       it != moves_.end() && std::get<0>(*it) == subject && std::get<1>(*it) < before; ++it)
    out.push_back(std::get<2>(*it));
  return out;
}

std::vector<int64_t> HeldIndex::waitingFor(const std::string& what) const {
  const auto it = byWait_.find(what);
  if (it == byWait_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<int64_t> HeldIndex::timedBy(int64_t Times::*member, int64_t none, int64_t when) const {
  std::vector<std::pair<int64_t, int64_t>> found;
  for (const Times& t : times_)
    if (t.*member != none && t.*member <= when) found.emplace_back(t.*member, t.seq);
  std::sort(found.begin(), found.end());
  std::vector<int64_t> out;
  out.reserve(found.size());
  for (const auto& [time, seq] : found) out.push_back(seq);
  return out;
}

std::vector<int64_t> HeldIndex::dueBy(int64_t now) const { return timedBy(&Times::next, 0, now); }

std::vector<int64_t> HeldIndex::heldSince(int64_t when) const { return timedBy(&Times::since, INT64_MAX, when); }

bool HeldIndex::waitsForRows() const {
  for (const auto& [what, seqs] : byWait_)
    if (!seqs.empty()) return true;
  return false;
}

int64_t HeldIndex::oldestHolding(int64_t heldBy) const {
  const Times* oldest = nullptr;
  for (const Times& t : times_)
    if (t.since != INT64_MAX && (!oldest || std::pair(t.since, t.seq) < std::pair(oldest->since, oldest->seq)))
      oldest = &t;
  return !oldest || oldest->since > heldBy ? 0 : oldest->seq;
}

int64_t HeldIndex::earliestNext() const {
  int64_t earliest = 0;
  for (const Times& t : times_)
    if (t.next != 0 && (earliest == 0 || t.next < earliest)) earliest = t.next;
  return earliest;
}

int64_t HeldIndex::countOf(const std::string& bucket) const {
  const auto it = byBucket_.find(bucket);
  return it == byBucket_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

std::string HeldIndex::fullestBucket() const {
  std::string fullest;
  size_t most = 0;
  for (const auto& [bucket, seqs] : byBucket_)
    if (seqs.size() > most) {
      most = seqs.size();
      fullest = bucket;
    }
  return fullest;
}

int64_t HeldIndex::newestOf(const std::string& bucket) const {
  const auto it = byBucket_.find(bucket);
  return it == byBucket_.end() || it->second.empty() ? 0 : *it->second.rbegin();
}
