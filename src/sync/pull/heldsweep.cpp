// The held list at work: what a record that arrives meets (a later change of a file takes the place of its held ones; a record waits behind the held changes the hold rule puts before it), the sweep at a pass's end that tries what may go now, the giving up at the hold bound, and the records given up tried once more.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/appevents.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/log.h"
#include "core/pauses.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/converge.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/heldstate.h"
#include "sync/pull/overlay.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/recordstep.h"

namespace {

thread_local bool replayingWithoutActor = false;
thread_local bool replayingNameWaitOver = false;

// The held changes a sweep looks at, taken in the provider's order.
class Candidates {
 public:
  explicit Candidates(const HeldIndex& index) : index_(index) {}
  void insert(int64_t seq) {
    if (const HeldChange* c = index_.bySeq(seq)) set_.insert({c->order, seq});
  }
  // Every change of the index.
  void insertUpTo(int64_t last) {
    for (const auto& [seq, c] : index_.all()) {
      if (seq > last) break;
      set_.insert({c.order, seq});
    }
  }
  template <typename Seqs>
  void insertAll(const Seqs& seqs) {
    for (const int64_t seq : seqs) insert(seq);
  }
  bool empty() const { return set_.empty(); }
  int64_t take() {
    const int64_t seq = set_.begin()->second;
    set_.erase(set_.begin());
    return seq;
  }
  // Those not taken, handed on whole (a sweep the machine's stop cut short).
  void handOn(std::set<int64_t>& into) {
    for (const auto& [order, seq] : set_) into.insert(seq);
    set_.clear();
  }

 private:
  const HeldIndex& index_;
  std::set<std::pair<ProviderOrder, int64_t>> set_;
};

// What an applied record brings that others wait for, as they name it:
// "files|<node>|<id>", "versions|<node>|<id>", "users|<e-mail>", or "".
std::string cameOf(const std::string& table, const Json& record) {
  if (table == "files" || table == "versions")
    return table + "|" + numText(recordNumber(record, "nodeId")) + "|" + numText(recordNumber(record, "id"));
  if (table == "users") return "users|" + Trim(recordField(record, "email"));
  return "";
}

// What a change of this kind may end for others at `now`: what waited
// behind it; a tree change may free a name or bring a folder; any record
// brings its row.
template <typename Into>
void wakeAfter(held::BoxHeld& b, const HeldChange& c, const std::string& table, const Json& record, int64_t now,
               Into& into) {
  const std::string came = cameOf(table, record);
  if (!came.empty())
    for (const int64_t seq : b.index.waitingFor(came)) into.insert(seq);
  into.insertAll(b.index.freedBy(c, now));
  if (changesTree(c.kind)) {
    for (const int64_t seq : b.index.meetingPathsOf(c))
      if (seq != c.seq) into.insert(seq);
    for (const std::string& p : c.paths)
      for (const int64_t seq : b.index.waitingFor("folder|" + p)) into.insert(seq);
  }
}

// One held record tried again in a step of its own: PULL_ABORT, PULL_HELD
// (kept with a longer pause), or what it gave when it left the list; then
// what it held back, what waited for its row and what waits at a path it
// touched are looked at again (`candidates`).
int64_t retryOne(int64_t boxId, held::BoxHeld& b, const HeldChange& c, int64_t now, const ApplyRecord& apply,
                 const ApplyRecord& asHistory, Candidates& candidates) {
  JsonDoc entry = held::readEntry(c.key);
  const Json* record = entry ? jsonMemberOfType(entry.get(), "record", JSON_OBJECT) : nullptr;
  const std::string table = entry ? jsonGetString(entry.get(), "table", "") : "";
  if (!record || table.empty()) {
    VLOG(LL_WARN, "Dropping the unreadable held record " + c.key);
    held::deleteEntry(c.key);
    held::release(b, c);
    return PULL_IGNORED;
  }
  (void)takeHoldNote();
  const int64_t causeSince = jsonGetNumber(entry.get(), "causeSince", now);
  // Its author's or actor's row is waited for HELD_ACTOR_WAIT_S from the try
  // that found it missing, and never past the bound: a record held behind an
  // earlier change until then lacks nothing else it is given up for.
  replayingWithoutActor = (jsonGetBool(entry.get(), "actorOnly", false) && now - causeSince >= HELD_ACTOR_WAIT_S) ||
                          now - c.since >= HELD_BOUND_S;
  replayingNameWaitOver = jsonGetBool(entry.get(), "nameHeld", false) && now - c.since >= HELD_BOUND_S;
  const int64_t result = applyAsOneStep([&] {
    const int64_t r = c.historyOnly ? asHistory(table, *record) : apply(table, *record);
    if (r != PULL_ABORT && r != PULL_HELD) held::deleteEntry(c.key);  // it leaves the list with the rows it made
    return r;
  });
  replayingWithoutActor = false;
  replayingNameWaitOver = false;
  if (result == PULL_ABORT) return result;
  if (result != PULL_HELD) {
    crashPoint("rename.replayed");  // a held record made, its leaving the list not yet committed
    VLOG(LL_INFO, "Applied the held " + table + " record " + c.key);
    wakeAfter(b, c, table, *record, now, candidates);
    if (table == "files" || c.kind == ChangeKind::Purge || c.kind == ChangeKind::Deletion) held::rowsMoved(b, c.subject);
    std::vector<std::string> paths = c.paths;
    overlayMayFree(boxId, c.kind, paths, cameOf(table, *record));
    held::release(b, c);
    return result;
  }
  Json& e = *entry;
  const HoldNote note = takeHoldNote();
  // The tries it waited out untried for its cause count too (kept in memory).
  const int64_t tries = std::max(jsonGetNumber(&e, "tries", 0), c.tries) + 1;
  held::putNote(e, note);
  e["behind"] = false;
  e["tries"] = tries;
  if (!e.contains("causeSince")) e["causeSince"] = now;
  int64_t next = 0;
  if (held::triedOnAPause(note)) {
    next = held::tickAfter(now + held::pauseAfter(tries));
    // One that waits for its actor is tried again when that wait ends, at the latest.
    if (note.actorOnly && causeSince + HELD_ACTOR_WAIT_S > now)
      next = std::min(next, held::tickAfter(causeSince + HELD_ACTOR_WAIT_S));
  }
  e["next"] = next;
  held::writeEntry(c.key, e);
  HeldChange again = c;
  again.waits = held::waitsText(held::waitOf(note));
  again.nameHeld = note.nameHeld;
  again.noClientMakes = note.noClientMakes;
  again.cause = note.cause;
  again.tries = tries;
  again.next = next;
  b.index.add(again);
  // A new entry that now waits for the entry here at its name to leave it
  // no longer holds back that entry's rename or deletion: one held behind it
  // before (while it waited behind an earlier change) is looked at again,
  // or the two would wait for each other until the bound. So with one that
  // no member's client makes: it holds nothing back any more.
  if ((again.nameHeld && !c.nameHeld) || (again.noClientMakes && !c.noClientMakes))
    candidates.insertAll(b.index.relatedAfter(c.subject, c.paths, c.order));
  // A rename that proves one no member's client makes (the folder of its new
  // path is a file of the box, as the records come since tell) moves nothing
  // for the box any more: a held rename of its entry it took the place of
  // went into the history only, so the entry is compared with where the box
  // names it (it goes there), and what waits for it there follows.
  if (again.noClientMakes && !c.noClientMakes) noteTouched(boxId, c.subject, c.paths);
  VLOG(LL_VERB, "Still holding " + c.key + ": " + note.why +
                    (next != 0 ? "; tried again in " + numText(next - now) + " s" : "; tried again when it comes"));
  return result;
}

// A held record whose last try met a condition of this computer that a try
// in this sweep has just met again (`c.cause`): it is not tried, as its try
// would meet the same; it takes the pause of the one tried for that cause
// (`next`), and counts a try, in the pull thread's memory only. Its stored
// entry keeps what its own last try wrote: nothing of it changed, and after a
// restart every held record is looked at once anyway, where the records of
// one cause again wait for the one tried for it.
void deferOne(held::BoxHeld& b, const HeldChange& c, int64_t now, int64_t next) {
  b.index.setTried(c.seq, next);
  VLOG(LL_VERB, "Still holding " + c.key + " (its cause is still there); tried again in " + numText(next - now) + " s");
}

// The held changes past the bound that are not given up here (a version, a
// member change) hold nothing back from now on, each still tried: what they
// held back is looked at again, once for each subject and path they touch,
// from the earliest of them on (what they held comes after them), so that a
// flood of one file's changes costs one look, not one for each change.
void pastTheBound(held::BoxHeld& b, int64_t now, Candidates& candidates) {
  using Earliest = std::map<std::string, ProviderOrder>;
  Earliest subjects, paths;
  const auto earliest = [](Earliest& from, const std::string& what, const ProviderOrder& at) {
    const auto [it, added] = from.emplace(what, at);
    if (!added && at < it->second) it->second = at;
  };
  for (const int64_t seq : b.index.heldSince(now - HELD_BOUND_S)) {
    const HeldChange* c = b.index.bySeq(seq);
    if (!c || givenUpAtTheBound(c->kind)) continue;
    if (!c->subject.empty()) earliest(subjects, c->subject, c->order);
    for (const std::string& p : c->paths)
      if (!p.empty()) earliest(paths, p, c->order);
    b.index.setPastBound(seq);
  }
  for (const auto& [subject, at] : subjects) candidates.insertAll(b.index.relatedAfter(subject, {}, at));
  for (const auto& [path, at] : paths) candidates.insertAll(b.index.relatedAfter("", {path}, at));
}

// What a record given up waits for to be tried once more: its name freed
// (""), the row it waits for, the folder it goes into, or what may go at any
// time ("here": this computer's condition, a read-only folder or a link on
// the way, which the user may mend; or the earlier change it waited behind
// and was never tried for, which goes when its own cause does); "-" when
// nothing that can come would let it apply.
std::string givenUpWaits(const Json& entry, ChangeKind kind) {
  if (jsonGetBool(&entry, "nameHeld", false)) return "";
  // Its actor never came: no member made it (tried once more if the member's record comes).
  const Json* stored = jsonMemberOfType(&entry, "wait", JSON_OBJECT);
  const Json wait = stored ? *stored : Json();
  if (jsonGetBool(&entry, "actorOnly", false)) return held::waitsText(wait);
  const std::string waits = held::waitsText(wait);
  if (waits.rfind("folder|", 0) == 0 && (kind == ChangeKind::Rename || kind == ChangeKind::FolderRecord)) return waits;
  if (!waits.empty() && waits.rfind("folder|", 0) != 0) return waits;
  if (waits.empty()) return "here";
  return "-";
}

// A record given up for what may go at any time (this computer's condition,
// or a change it waited behind) is tried again on the longest pause, and at
// the first pass after a restart: a box that keeps many such records costs a
// pass no more than one try of each per pause.
void tryOnAPause(int64_t boxId, const std::string& key, const std::string& waits, int64_t now) {
  if (waits == "here") overlayTryAt(boxId, key, held::tickAfter(now + HELD_LONGEST_PAUSE_S));
}

// The record held as `c` reached the bound: given up here. Its numbers are
// refused, the user is told, and the overlay keeps it: the box made it, so
// the model counts it, and it is tried once more when its cause may go.
void giveUp(int64_t boxId, const std::string& boxName, held::BoxHeld& b, const HeldChange& c, int64_t now,
            Candidates& candidates) {
  const JsonDoc e = held::readEntry(c.key);
  const std::string shown = e ? jsonGetString(e.get(), "shown", "") : "";
  const std::string why = e ? jsonGetString(e.get(), "why", "") : "";
  VLOG(LL_INFO, "Giving " + c.key + " up here after " + numText(now - c.since) + " s: " + why);
  held::countGivenUp(boxId, shown.empty() ? boxName : shown, why);
  if (const Json* record = e ? jsonMemberOfType(e.get(), "record", JSON_OBJECT) : nullptr) {
    OverlayEntry kept;
    kept.key = c.key;
    kept.table = jsonGetString(e.get(), "table", "");
    kept.kind = c.kind;
    kept.subject = c.subject;
    kept.order = c.order;
    kept.from = c.from;
    kept.to = c.kind == ChangeKind::Rename ? c.to : (c.paths.empty() ? "" : c.paths.front());
    kept.paths = c.paths;
    kept.waits = givenUpWaits(*e, c.kind);
    if (kept.waits.empty()) kept.nameHere = jsonGetString(e.get(), "nameHere", "");
    kept.bucket = c.bucket;
    kept.noClientMakes = c.noClientMakes;
    if (keepGivenUp(boxId, kept, *record)) tryOnAPause(boxId, kept.key, kept.waits, now);
  }
  std::set<int64_t> woken;
  held::dropHeld(boxId, b, c.seq, &woken);
  candidates.insertAll(woken);
}

// The held change `c` reached the bound in this sweep and is one given up
// here (the others past it were marked so before the sweep: pastTheBound).
void reachedTheBound(int64_t boxId, const std::string& boxName, held::BoxHeld& b, const HeldChange& c, int64_t now,
                     Candidates& candidates) {
  if (!givenUpAtTheBound(c.kind)) return;
  const HeldChange last = *b.index.bySeq(c.seq);  // as its last try left it
  giveUp(boxId, boxName, b, last, now, candidates);
}

}  // namespace

bool heldWithoutActor() { return replayingWithoutActor; }

bool heldNameWaitOver() { return replayingNameWaitOver; }

Arrival admitRecord(int64_t boxId, const PulledRecord& r, const Json& record, const ApplyRecord& asHistory) {
  held::BoxHeld& b = held::boxOf(boxId);
  if (r.node > 0 && b.index.byKey(pulledRecordKey(boxId, r))) {
    VLOG(LL_VERB, "The " + r.table + " record " + numText(r.node) + "/" + numText(r.id) + " is held already");
    return Arrival::AlreadyHeld;
  }
  const ProviderOrder order{r.microTime, r.node, r.id};
  // A later rename, deletion or purge of a file takes the place of its held
  // renames and deletions: they go into the history, and the later one
  // brings the file from where it is here to where the box has it then. A
  // rename no member's client can make (below a file, as the records known
  // here tell) takes no change's place: the members keep the entry where
  // those put it. Nor does one a change of another entry between the two
  // waits behind: that change needs the file where the held one puts it,
  // and the later one comes after it.
  // Only looked at while something is held (the model's walk costs a rename
  // a few lookups).
  const bool noClientMakes =
      !b.index.empty() && r.kind == ChangeKind::Rename && boxModel(boxId).belowAFile(r.to, order);
  if (!r.subject.empty() && !noClientMakes &&
      (r.kind == ChangeKind::Rename || r.kind == ChangeKind::Deletion || r.kind == ChangeKind::Purge)) {
    // Its held renames and deletions before it, in the order (those that go
    // into the history only are not among them).
    std::vector<HeldChange> moot;
    for (const int64_t seq : b.index.movesOfBefore(r.subject, order)) {
      const HeldChange* c = b.index.bySeq(seq);
      if (c && (c->kind == ChangeKind::Rename || c->kind == ChangeKind::Deletion) &&
          !b.index.holdsBackBefore(*c, order, unixSeconds()))
        moot.push_back(*c);
    }
    for (const HeldChange& c : moot) {
      VLOG(LL_INFO, "The held " + c.key + " is taken over by a later change of its file");
      JsonDoc entry = held::readEntry(c.key);
      const Json* kept = entry ? jsonMemberOfType(entry.get(), "record", JSON_OBJECT) : nullptr;
      const int64_t history =
          kept ? applyAsOneStep([&] { return asHistory(jsonGetString(entry.get(), "table", ""), *kept); }) : PULL_IGNORED;
      if (history == PULL_ABORT) continue;  // the machine's stop: it stays held, and the pass ends anyway
      if (history == PULL_HELD && entry) {
        // Its file has not come: it waits to go into the history once it
        // has, holding nothing back meanwhile.
        (void)takeHoldNote();
        (*entry)["historyOnly"] = true;
        held::writeEntry(c.key, *entry);
        HeldChange later = c;
        later.historyOnly = true;
        b.index.add(later);
        for (const int64_t seq : b.index.relatedAfter(c.subject, c.paths, c.order)) b.woken.insert(seq);
        continue;
      }
      if (history != PULL_APPLIED) {
        held::dropHeld(boxId, b, c.seq);
        continue;
      }
      held::deleteEntry(c.key);
      held::release(b, c);
    }
  }
  if (b.index.empty()) return Arrival::Apply;
  HeldChange probe;
  probe.order = order;
  probe.subject = r.subject;
  probe.kind = r.kind;
  probe.paths = r.paths;
  probe.here = r.here;
  const int64_t blocker = b.index.blockerOf(probe, unixSeconds());
  if (blocker == 0) return Arrival::Apply;
  HoldNote note;
  note.why = "an earlier change it depends on waits (" + b.index.bySeq(blocker)->key + ")";
  note.path = r.paths.empty() ? "" : r.paths[0];
  note.noClientMakes = noClientMakes;
  return held::holdNew(boxId, r, record, note, true) ? Arrival::Held : Arrival::Refused;
}

bool heldBetweenWaitsBehind(int64_t boxId, const std::string& key, const std::string& subject,
                            const ProviderOrder& order, std::vector<std::string> paths) {
  const held::BoxHeld& b = held::boxOf(boxId);
  if (b.index.empty()) return false;
  const int64_t now = unixSeconds();
  HeldChange probe;
  const HeldChange* own = b.index.byKey(key);
  if (!own) {
    probe.order = order;
    probe.subject = subject;
    probe.kind = ChangeKind::Rename;
    probe.paths = std::move(paths);
    probe.since = now;
    own = &probe;
  }
  // Nothing of another entry waits behind it at all: the file's own changes
  // are not walked.
  constexpr ProviderOrder kLast{INT64_MAX, INT64_MAX, INT64_MAX};
  if (!b.index.holdsBackBefore(*own, kLast, now)) return false;
  // The later change of its file that would take its place: the first held
  // rename, deletion or purge after it (a version or bits take no place).
  const HeldChange* later = b.index.bySeq(b.index.nextMoveOf(subject, order));
  return later && b.index.holdsBackBefore(*own, later->order, now);
}

namespace {

// Whether a held change the hold rule puts before the given-up record `kept`
// holds it back at `now`: it is tried again when its pause is over.
bool givenUpWaitsBehind(int64_t boxId, const OverlayEntry& kept, int64_t now) {
  const held::BoxHeld& b = held::boxOf(boxId);
  if (b.index.empty()) return false;
  HeldChange probe;
  probe.order = kept.order;
  probe.subject = kept.subject;
  probe.kind = kept.kind;
  probe.paths = kept.paths;
  return b.index.blockerOf(probe, now) != 0;
}

}  // namespace

int64_t retryGivenUp(int64_t boxId, const ApplyRecord& apply, bool namesOnly, int64_t* made) {
  const std::vector<std::string> due = takeOverlayDue(boxId, namesOnly);
  const int64_t now = unixSeconds();
  for (size_t n = 0; n < due.size(); ++n) {
    const std::string& key = due[n];
    const auto known = overlayEntries(boxId).find(key);
    if (known == overlayEntries(boxId).end()) continue;
    const OverlayEntry kept = known->second;
    const JsonDoc record = overlayRecordOf(key);
    std::string table;
    int64_t node = 0, id = 0;
    if (!record || kept.table.empty() || !held::keyNumbers(key, table, node, id)) {
      forgetOverlayKey(boxId, key);
      continue;
    }
    if (kept.waits == "here" && givenUpWaitsBehind(boxId, kept, now)) {
      tryOnAPause(boxId, key, kept.waits, now);
      continue;
    }
    (void)takeHoldNote();
    const int64_t result = applyAsOneStep([&] {
      const int64_t r = apply(kept.table, *record);
      if (r == PULL_ABORT || r == PULL_HELD) return r;
      // It leaves the overlay with the rows it made, and counts as refused no more.
      forgetOverlayKey(boxId, key);
      if (r == PULL_APPLIED) forgetRefusedNumbers(boxId, table, node, id);
      return r;
    });
    if (result == PULL_ABORT) {
      overlayDueAgain(boxId, std::vector<std::string>(due.begin() + static_cast<std::ptrdiff_t>(n), due.end()));
      return result;
    }
    if (result == PULL_HELD) {
      const HoldNote note = takeHoldNote();
      VLOG(LL_VERB, "The record " + key + " given up here still cannot apply: " + note.why);
      Json held;
      held::putNote(held, note);
      const std::string waits = givenUpWaits(held, kept.kind);
      overlayWaitsFor(boxId, key, waits, note.path);
      tryOnAPause(boxId, key, waits, now);
      continue;
    }
    VLOG(LL_INFO, "Applied the record " + key + " given up here once its cause went");
    if (made) ++*made;
    const std::string came = cameOf(kept.table, *record);
    overlayMayFree(boxId, kept.kind, kept.paths, came);
    held::BoxHeld& b = held::boxOf(boxId);
    if (table == "files" || kept.kind == ChangeKind::Purge || kept.kind == ChangeKind::Deletion)
      held::rowsMoved(b, kept.subject);
    for (const int64_t seq : b.index.related("", kept.paths)) b.woken.insert(seq);
    if (!came.empty())
      for (const int64_t seq : b.index.waitingFor(came)) b.woken.insert(seq);
  }
  return PULL_APPLIED;
}

namespace {

// The folders of each box whose permissions the user changed here since its
// last sweep, as the folder watcher saw them (any thread); "" for any, once
// a box has had more of them than are kept.
std::mutex changedMutex;
std::map<int64_t, std::set<std::string>> changedFolders;
constexpr size_t kChangedFoldersKept = 100;

// The box's folders changed since its last sweep, taken: what was given up
// for this computer's condition there is due now, not after its pause.
std::set<std::string> takeChangedFolders(int64_t boxId) {
  std::set<std::string> out;
  {
    std::lock_guard<std::mutex> lock(changedMutex);
    const auto it = changedFolders.find(boxId);
    if (it == changedFolders.end()) return {};
    out = std::move(it->second);
    changedFolders.erase(it);
  }
  for (const std::string& folder : out) overlayFolderChanged(boxId, folder);
  return out;
}

// When the box's held and given-up records want the next sweep (unix
// seconds), 0 when none waits on a pause: the earliest own try, and, while
// records wait for rows that only a pull brings, the box's own passes,
// further apart while nothing comes, sooner again once something did.
int64_t nextSweepAt(int64_t boxId, held::BoxHeld& b, bool woke, int64_t now) {
  int64_t next = b.index.earliestNext();
  if (!b.index.waitsForRows()) {
    b.rowsPassAt = b.rowsPause = 0;
  } else if (b.rowsPassAt == 0 || woke || now >= b.rowsPassAt) {
    b.rowsPause = woke || b.rowsPassAt == 0 ? HELD_FIRST_PAUSE_S
                                           : grownPause(b.rowsPause, HELD_FIRST_PAUSE_S, HELD_LONGEST_PAUSE_S);
    b.rowsPassAt = held::tickAfter(now + b.rowsPause);
  }
  if (b.rowsPassAt != 0 && (next == 0 || b.rowsPassAt < next)) next = b.rowsPassAt;
  if (const int64_t givenUp = overlayNextTry(boxId); givenUp != 0 && (next == 0 || givenUp < next)) next = givenUp;
  return next == 0 ? 0 : std::max(next, held::tickAfter(now + 1));
}

}  // namespace

bool heldFolderChanged(int64_t boxId, const std::string& folder) {
  // Only a box that keeps held or given-up records: a seek over its own keys.
  bool keeps = false;
  if (sqlQuery("select 1 from settings where section in (?, ?) and key >= ? and key < ? limit 1",
               {HELD_RECORDS, PULL_OVERLAY, numText(boxId) + "|", numText(boxId) + "}"}, 1, 1) == 0)
    keeps = true;
  (void)sqlFinish();
  if (!keeps) return false;
  std::lock_guard<std::mutex> lock(changedMutex);
  std::set<std::string>& folders = changedFolders[boxId];
  if (folders.count("") == 0) folders.insert(folders.size() < kChangedFoldersKept ? folder : "");
  return true;
}

HeldSweep retryHeld(int64_t boxId, const std::string& boxName, const ApplyRecord& apply, const ApplyRecord& asHistory) {
  HeldSweep sweep;
  held::BoxHeld& b = held::boxOf(boxId);
  const int64_t now = unixSeconds();
  overlayDueBy(boxId, now);
  // A folder whose permissions the user changed may let what waits there go now.
  const std::set<std::string> changed = takeChangedFolders(boxId);
  if (b.index.empty() && !overlayHasDue(boxId)) {
    b.woken.clear();
    b.allWoken = false;
    sweep.nextDue = overlayNextTry(boxId);
    held::tellLongWaits(boxId, boxName, b, now);
    return sweep;
  }
  // What may go now: what was woken (after a load, everything), whose pause
  // is over, what reached the bound. A rename waiting for its folder is woken
  // by a change at that folder's path.
  Candidates candidates(b.index);
  const bool woke = !b.woken.empty() || b.allWoken;
  if (b.allWoken) candidates.insertUpTo(b.wokenUpTo);
  candidates.insertAll(b.woken);
  b.woken.clear();
  b.allWoken = false;
  candidates.insertAll(b.index.dueBy(now));
  candidates.insertAll(b.index.heldSince(now - HELD_BOUND_S));
  for (const std::string& folder : changed)
    candidates.insertAll(folder.empty() ? b.index.dueBy(INT64_MAX) : b.index.related("", {folder}));
  pastTheBound(b, now, candidates);
  // The model's rules are read before the first write step (after a load,
  // all the held list's): no step holds the write lock while they are read.
  if (!candidates.empty() || overlayHasDue(boxId)) boxModel(boxId).readRules();
  {
    WriteSteps steps;
    // The conditions of this computer a try in this sweep met, with the next
    // try of the one that met it: the others whose last try met one of them
    // wait for that try untried.
    std::map<std::string, int64_t> standing;
    // Records given up go first (what waits at their paths may then go),
    // and again whenever what the sweep applied may have freed another: one
    // given up that another given up frees is tried in the same sweep (each
    // round applies one at least, so the rounds end).
    const auto givenUpTried = [&] {
      for (int64_t made = 1; made > 0 && !sweep.stopped && overlayHasDue(boxId);) {
        made = 0;
        if (retryGivenUp(boxId, apply, false, &made) == PULL_ABORT) sweep.stopped = true;
        if (made > 0) standing.clear();
        candidates.insertAll(b.woken);
        b.woken.clear();
        steps.afterStep();
      }
      return !sweep.stopped;
    };
    while (givenUpTried() && !candidates.empty()) {
      const int64_t seq = candidates.take();
      const HeldChange* found = b.index.bySeq(seq);
      if (!found) continue;
      const HeldChange c = *found;
      bool pastBound = !c.pastBound && now - c.since >= HELD_BOUND_S;
      if (b.index.blockerOf(c, now) != 0) {
        // Nor is it given up meanwhile while what held it back when it
        // reached its bound is within its own bound still (one past it holds
        // nothing): the two may go yet. What came after that keeps it no
        // longer, so that a stream of late changes before it in the order
        // never keeps it waiting past a second bound.
        if (b.index.blockerOf(c, now, c.since + HELD_BOUND_S) != 0) pastBound = false;
        // It waits behind another: looked at again when that one goes.
        if (c.next != 0) b.index.setNext(c.seq, 0);
      } else if (const auto met = c.cause.empty() || c.historyOnly ? standing.end() : standing.find(c.cause);
                 met != standing.end()) {
        deferOne(b, c, now, met->second);
        steps.afterStep();
      } else {
        const int64_t result = retryOne(boxId, b, c, now, apply, asHistory, candidates);
        steps.afterStep();
        if (result == PULL_ABORT) {
          sweep.stopped = true;
          b.woken.insert(c.seq);  // undone whole: tried again as if never tried
          break;
        }
        candidates.insertAll(b.woken);
        b.woken.clear();
        if (result != PULL_HELD) {
          standing.clear();  // what it changed on disk may have ended a condition met before
          continue;
        }
        if (const HeldChange* left = b.index.bySeq(c.seq); left && !left->cause.empty() && left->next != 0)
          standing[left->cause] = left->next;
      }
      // Only one given up here at the bound is past it still (pastTheBound).
      if (pastBound && b.index.bySeq(c.seq)) reachedTheBound(boxId, boxName, b, c, now, candidates);
    }
    // The machine's stop (a pause, a quit, a lost box folder) is no record's:
    // what the sweep had still to try is due at the next pass, not only when
    // its cause comes again or at the bound. After a restart every held
    // record is looked at once anyway, so memory is where this is kept.
    if (sweep.stopped) candidates.handOn(b.woken);
  }
  sweep.nextDue = nextSweepAt(boxId, b, woke, now);
  held::tellLongWaits(boxId, boxName, b, now);
  return sweep;
}

namespace held {

void judgeRenamesBelowFile(int64_t boxId, BoxHeld& b, const std::string& path) {
  std::vector<HeldChange> found;
  for (const int64_t seq : b.index.related("", {path})) {
    const HeldChange* c = b.index.bySeq(seq);
    if (c && c->kind == ChangeKind::Rename && !c->noClientMakes && !c->historyOnly && BoxModel::below(c->to, path))
      found.push_back(*c);
  }
  for (HeldChange& c : found) {
    if (!boxModel(boxId).belowAFile(c.to, c.order)) continue;
    JsonDoc entry = readEntry(c.key);
    if (!entry) continue;
    VLOG(LL_VERB, "The held " + c.key + " lies below the file " + path + ": no member's client makes it");
    (*entry)["unmade"] = true;
    writeEntry(c.key, *entry);
    c.noClientMakes = true;
    b.index.add(c);
    // It holds nothing back any more: what waited behind it is looked at again.
    for (const int64_t seq : b.index.relatedAfter(c.subject, c.paths, c.order)) b.woken.insert(seq);
  }
}

}  // namespace held
