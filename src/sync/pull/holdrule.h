// What waits behind what among a box's held changes: one rule, asked by a record that arrives and by every retry, over an index of the held changes by subject, path, what each waits for and when each is due.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// What a pulled record changes, as far as the order of changes matters.
enum class ChangeKind {
  Other,        // a record whose order nothing depends on (an unknown event, a member record)
  FileRecord,   // a new file: its creation, before anything else of its subject
  FolderRecord, // a new folder: made on disk
  Version,      // a file's content
  Rename,       // a file or folder moved
  Deletion,     // a file or folder deleted
  Purge,        // a file purged from the provider
  Permissions,  // a file's executable bit
  FileState,    // publishing and unpublishing: rows only
  Member,       // a member's role, name, notes or state
  MemberRecord, // a member: its creation, before anything else of its subject
};

// Whether a change of this kind changes the tree (a new file or folder, a
// rename, a deletion, a purge): it must keep the provider's order with every
// change at a path it meets, and it may free a place another change waits for.
bool changesTree(ChangeKind kind);

// A rename, deletion, folder record or permission change is given up here
// once it has held the others long enough: each changes the disk, which this
// computer's condition (a link on the way, a file it may not change) can keep
// from it for good, and a hold kept for good would count against its
// author's bound. A version or a member change keeps being tried.
bool givenUpAtTheBound(ChangeKind kind);

// The provider's order of its records: their time, then node and number,
// which break a tie the same way on every client.
struct ProviderOrder {
  int64_t microTime = 0;
  int64_t node = 0;
  int64_t id = 0;
  auto operator<=>(const ProviderOrder&) const = default;
};

// One held change of a box as the rule sees it.
struct HeldChange {
  int64_t seq = 0;     // its number in the index
  ProviderOrder order; // its place in the provider's order
  std::string key;     // "<boxId>|<table>|<node>|<id>"
  std::string subject; // "f|<node>|<id>", "v|<node>|<id>", "u|<e-mail>", or ""
  ChangeKind kind = ChangeKind::Other;
  bool pastBound = false;  // held past the bound: it holds nothing back any more
  bool historyOnly = false;  // a later change took its place: it waits only to go into the history
  bool nameHeld = false;  // a new entry that waits for another entry to leave its name
  bool noClientMakes = false;    // no member's client can make it (HoldNote::noClientMakes): no rule of the model
  std::vector<std::string> paths;  // the paths in the box it touches (none known: only its subject ties it)
  std::string bucket;  // whose it counts as, for the bounds: "u|<e-mail>" of a member, "?" an unknown author, "-" none
  int64_t since = 0;   // unix seconds it was first held
  int64_t next = 0;    // unix seconds of its next try on its own cause; 0 while it only waits behind others
  std::string waits;   // what it waits for: "files|<node>|<id>", "versions|<node>|<id>", "users|<e-mail>", "folder|<path>", ""
  std::string cause;   // the shared condition its last try met (HoldNote::cause), "" for none
  int64_t tries = 0;   // its tries so far (its pause grows with them)
  std::string here;    // a rename's or deletion's: where its file was here when it was held ("" when not known)
  std::string from, to;  // a rename's source and target as it names them; a new entry's path in `to`
  // A rename's or deletion's subject's row here (its live row first), read
  // once when the model first asks and again after a record of that subject
  // came: 0 when it has none; `rowFolder` whether that row is a folder.
  bool rowRead = false;
  bool rowFolder = false;
  int64_t row = 0;
};

// Whether the change at `path` and the one at `other` lie on one line of the
// tree: the same path, or one a folder of the other. "" (the box's own
// folder, or no path) lies on none.
bool pathsMeet(const std::string& path, const std::string& other);

// The held changes of one box, by order, subject, path, what they wait for
// and when they are due.
class HeldIndex {
 public:
  // How long a held change holds the later changes it meets.
  explicit HeldIndex(int64_t boundSeconds) : bound_(boundSeconds) {}

  void add(HeldChange change);
  void remove(int64_t seq);
  // Its own cause was met again: a new try time (0: none, it waits behind others).
  void setNext(int64_t seq, int64_t next);
  // It takes a failed try's pause without a try (its cause was just met again): one try more, a new try time.
  void setTried(int64_t seq, int64_t next);
  // It has been held past the bound and was tried once more: it holds nothing back from now on.
  void setPastBound(int64_t seq);
  // The row of its subject, as just read (what the model was given: no move).
  void setRow(int64_t seq, int64_t row, bool folder);
  // A record of its subject came: its row is read again, and the change
  // counts as moved.
  void forgetRow(int64_t seq);

  const HeldChange* bySeq(int64_t seq) const;
  const HeldChange* byKey(const std::string& key) const;
  bool empty() const { return changes_.empty(); }
  // Counts the additions and removals: what was worked out from the index holds while it stays.
  uint64_t version() const { return version_; }
  // The changes added, removed or given another row since `since` (a
  // version() of this index), by number, each once; false when those are no
  // longer all known (what was worked out from the index is then worked out anew).
  bool movedSince(uint64_t since, std::vector<int64_t>& seqs) const;
  size_t size() const { return changes_.size(); }
  // A held change as the index keeps it: where its times are (see times_).
  struct Kept : HeldChange {
    size_t timed = 0;
  };
  const std::map<int64_t, Kept>& all() const { return changes_; }

  // Whether the held change holds later ones at `now`: held for less than the bound.
  bool holdsOthers(const HeldChange& held, int64_t now) const;

  // The rule: a held change that comes before `change` in the provider's
  // order and that `change` must wait behind at `now`, or 0. It waits behind
  // one that holds others and is of the same subject, or, when it changes
  // the tree (a new file or folder, a rename, a deletion, a purge), one that
  // touches a path meeting one it touches (a new file or folder: one at its
  // place or a folder on its way, not below it). Never behind a change of its own
  // subject when it is the subject's creation (everything else of a subject
  // comes after it); a version, a permission or publishing change never
  // behind a version or rename of its subject (a rename moves the file with
  // its content and bits, and the newer version is the one placed; the older
  // still gets its history row when it comes through). With `heldBefore`,
  // only one held since before that time.
  int64_t blockerOf(const HeldChange& change, int64_t now, int64_t heldBefore = INT64_MAX) const;
  // Whether a held change of another subject after `held` and before
  // `before` in the provider's order waits behind it at `now`.
  bool holdsBackBefore(const HeldChange& held, const ProviderOrder& before, int64_t now) const;

  // The held changes after `after` in the provider's order that a change of
  // `subject` touching `paths` may have held: those of the same subject and
  // those whose paths meet one of them.
  std::vector<int64_t> relatedAfter(const std::string& subject, const std::vector<std::string>& paths,
                                    const ProviderOrder& after) const;
  // The first held rename, deletion or purge of `subject` after `after` in
  // the provider's order that does not wait only to go into the history; 0 when none.
  int64_t nextMoveOf(const std::string& subject, const ProviderOrder& after) const;
  // Those before `before`, in the provider's order.
  std::vector<int64_t> movesOfBefore(const std::string& subject, const ProviderOrder& before) const;
  // All held changes of `subject` or touching a path meeting one of `paths`.
  std::vector<int64_t> related(const std::string& subject, const std::vector<std::string>& paths) const;
  // What may go once `c` leaves the list, at `now`: the held changes after it
  // that touch a path meeting one of its paths, and those of its subject
  // after it that waited behind it. Of these, only up to the first that still
  // holds the rest (each later one waits behind that one, and is looked at
  // when it goes); none that never waited behind it (a version, a permission
  // or publishing change behind a version or rename); its creation, which
  // waits behind nothing of its subject, always.
  std::vector<int64_t> freedBy(const HeldChange& c, int64_t now) const;
  // The held changes touching a path meeting one of `c`'s (what a tree
  // change may free or bring a folder to), but of `c`'s own subject only those
  // before it: its later ones are those freedBy finds.
  std::vector<int64_t> meetingPathsOf(const HeldChange& c) const;
  // The held changes that wait for `what` (see HeldChange::waits).
  std::vector<int64_t> waitingFor(const std::string& what) const;
  // The held changes whose own try is due at `now`.
  std::vector<int64_t> dueBy(int64_t now) const;
  // The held changes first held at or before `when` that are not past the bound yet.
  std::vector<int64_t> heldSince(int64_t when) const;
  // Whether any held change waits for what a pull brings: a row (of a file,
  // version or member), or a folder.
  bool waitsForRows() const;
  // The change first held at or before `heldBy` that is not past the bound; 0 when none.
  int64_t oldestHolding(int64_t heldBy) const;
  // The earliest own try of any change; 0 when none has one.
  int64_t earliestNext() const;

  // How many held changes count against `bucket`, and the bucket with most.
  int64_t countOf(const std::string& bucket) const;
  std::string fullestBucket() const;
  // The newest held change of `bucket` (0 when none).
  int64_t newestOf(const std::string& bucket) const;

 private:
  void unindex(const Kept& c);
  bool mayWaitBehind(const HeldChange& change, const HeldChange& held, int64_t now) const;

  void moved(int64_t seq);

  int64_t bound_;
  uint64_t version_ = 0;
  // Which change each version moved, the oldest dropped once there are many
  // (every version up to `journalFrom_` is no longer known).
  std::vector<std::pair<uint64_t, int64_t>> journal_;
  uint64_t journalFrom_ = 0;
  std::map<int64_t, Kept> changes_;
  std::map<std::string, int64_t> byKey_;
  // By path: one node per change and path (a set per path would cost each
  // change two nodes more), a path's changes by subject and in the provider's
  // order, so that a walk takes only those after or before a change and
  // passes over a subject's at once (a flood of one file's changes at its
  // path costs a change of another entry no look at them). By subject the
  // same, in three groups: its creation (which waits behind nothing of its
  // subject), its versions and renames (those a version, a permission or
  // publishing change never waits behind), and its other changes.
  using Names = std::set<std::tuple<std::string, std::string, ProviderOrder, int64_t>>;
  using Subjects = std::set<std::tuple<std::string, int, ProviderOrder, int64_t>>;
  // The part of a walk: after and before a place in the order, and a subject left out.
  struct Span {
    const ProviderOrder* after = nullptr;
    const ProviderOrder* before = nullptr;
    const std::string* without = nullptr;
  };
  template <typename Visit>
  bool forSubject(const std::string& subject, int group, const Span& span, Visit visit,
                  const Subjects* in = nullptr) const;
  void laterOfSubjectFreedBy(const HeldChange& c, int64_t now, std::vector<int64_t>& out) const;
  template <typename Visit>
  void forRelated(const std::string& subject, const std::vector<std::string>& paths, const Span& span,
                  Visit visit) const;
  Subjects bySubject_;
  // The same for those that may hold others back: none that waits only to go
  // into the history, is past the bound or that no member's client makes, so
  // that the rule passes over a flood of those at once.
  Subjects holding_;
  Names byPath_;
  // Each subject's held renames, deletions and purges that take a later
  // one's place (none that waits only to go into the history), in the order.
  std::set<std::tuple<std::string, ProviderOrder, int64_t>> moves_;
  std::map<std::string, std::set<int64_t>> byWait_;
  // The times of each change, side by side in no order: a pass looks for
  // those due or held long with one read of them all, and a list of many
  // thousands costs no node of a tree for each of them.
  struct Times {
    int64_t seq = 0;
    int64_t next = 0;   // 0: no try of its own
    int64_t since = 0;  // INT64_MAX once past the bound
  };
  std::vector<Times> times_;
  // The changes whose `Times` member is at most `when` and not `none`, by that member and number.
  std::vector<int64_t> timedBy(int64_t Times::*member, int64_t none, int64_t when) const;
  std::map<std::string, std::set<int64_t>> byBucket_;
};
