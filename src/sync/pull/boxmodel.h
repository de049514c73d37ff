// The box as the provider orders it, beside what this computer has: which entry a path that a record names meant at the record's own place in the provider's order, where the box names each entry now, and where that puts an entry here.
//
// A record's path names the entry that had that path at the record's place in
// the provider's order (microTime, node, id), not what has that path here now.
// The box moves paths: a rename takes its entry, and everything live or in
// the trash whose path lies below the one it leaves. The model answers from
// these sources, replayed in the provider's order:
//   - the rows: where each entry is here (files.name), and when its record was
//     made (microTime, nodeId, serverId);
//   - the history: the renames of the events table, which every member made;
//   - the overlay: the changes this computer has not made yet (the held list)
//     or gave up at the hold bound, the rows that lie elsewhere here than
//     where the box names them, and the deleted folders kept for what is
//     still live in them (overlay.h);
//   - the path each row's record named (the table recordPaths): where the box
//     names an entry, live or in the trash, is walked forward from there.
// A row the overlay says nothing about is where the box names it.
//
// Which entry a path named at a place in the order is found by following the
// path forward from there: the first rename after it that leaves the path
// itself names the entry that had it (its subject), one that comes to the
// path names a later entry (the one there before had left), and renames of
// folders above move the path along; with none of those, it is the entry that
// has the path now and came to it before that place. The cost grows with the
// renames on the path after that place, not with the box or its history.
//
// Who owns it: the pull thread (the models are kept per thread; no other
// thread asks them: download placement and the folder passes read rows
// only). It keeps the rules it reads from the held list
// and the overlay per box: the held list's follow its changes one by one
// (a hold adds its rule, a change that leaves the list takes its rule along),
// the overlay's are read again when either changed; all of them when the
// list was read anew (other threads change it through the kept-records
// counter). Rows are read from the database on each question, so that
// nothing it answers is older than the rows; of the history it keeps only
// the place of the last rename, which the pull thread alone moves (storeEvent
// tells it, noteRename). Start-up finishes the disk
// steps a kill cut (diskstep.h) before the workers run, so the rows the model
// reads agree with the disk.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync/pull/heldrecords.h"
#include "sync/pull/modelrule.h"
#include "sync/pull/modelrules.h"
#include "sync/pull/modelwalk.h"

// An entry of the box as the model finds it, in its state now.
struct BoxEntry {
  enum class Spot {
    Placed,   // a live row here: what the box puts into a folder goes below `here`
    NotHere,  // the box has it, this computer not (yet): its record or change waits, or was given up
    Trashed,  // the box deleted it
    Nothing,  // nothing the model knows
  };
  Spot spot = Spot::Nothing;
  int64_t row = 0;            // its row, 0 when none
  std::string subject;        // "f|<node>|<id>", "" when nothing
  std::string here;           // its row's path (Placed, Trashed)
  std::string remote;         // where the box names it now
  bool folder = false;
  bool givenUp = false;       // NotHere: this computer gave it up at the hold bound, and never makes it
  ProviderOrder deletedAt;    // Trashed: its deletion's place, when known

  // A file of the box (here or in the trash): nothing goes below it, so no
  // member's client renames an entry into it.
  bool aFile() const { return (spot == Spot::Placed || spot == Spot::Trashed) && !folder; }
};

class BoxModel {
 public:
  explicit BoxModel(int64_t boxId) : boxId_(boxId) {}

  // The entry that had the path `path` at `at` in the provider's order, in
  // its state now ("" is the box's top folder, always placed).
  BoxEntry entryAt(const std::string& path, const ProviderOrder& at);
  // The entry the box names by `path` now: a live one wins over one in the
  // trash, and of two live ones the one that came to the path last (the
  // other left it by a change still to come).
  BoxEntry entryNow(const std::string& path);

  // The path `path`, named by a record at `at`, where the renames after `at`
  // took it: those of the history and those of the overlay, each moving the
  // path when it leaves a folder the path lies in. With `subject`, the renames
  // of that entry after `at` move it too (the path is that entry's own).
  // With `until`, only the renames before it count.
  std::string forward(const std::string& path, const ProviderOrder& at, const std::string& subject = "",
                      const ProviderOrder* until = nullptr);
  // forward(path, at, subject) for an entry with no rename of its own after
  // `at` (held, given up or of the history): only the renames of the folders
  // it lies in move it, so its last name goes where any name below its
  // folder goes, and one walk serves all the entries of a folder.
  std::string forwardByFolder(const std::string& path, const ProviderOrder& at);

  // Reads the rules now that a question would read first (the held list's
  // and the overlay's, once they changed): asked before a write step opens,
  // so that the step does not hold the write lock while they are read.
  void readRules() { load(); }

  // While a batch is open (a compare of many entries on the pull thread), the
  // history's renames that leave each folder path asked for are read once,
  // and the answers of forward() without a subject and of entryNow() are
  // kept; all of it goes when the rules are read anew or the database
  // changed (dbStampNow), so every answer is what the model gives without.
  class Batch {
   public:
    explicit Batch(BoxModel& model) : model_(model) { ++model_.batches_; }
    ~Batch() {
      if (--model_.batches_ == 0) model_.memo_ = Memo{};
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    BoxModel& model_;
  };

  // Where the path `path` as the box names it now lay at `at`: the renames of
  // the history after `at` of the folders it lies in undone, the latest first.
  // With `before`, only the renames before it are undone (`path` is the
  // one the box named then).
  std::string backward(const std::string& path, const ProviderOrder& at, const ProviderOrder* before = nullptr);
  // Whether the box deleted `subject` after `at`, by a deletion held or given up here.
  bool deletedAfter(const std::string& subject, const ProviderOrder& at);
  // Whether a rename or deletion of `subject` after `at` is held or given up here.
  bool changedAfter(const std::string& subject, const ProviderOrder& at);
  // The renames of `subject` after `at` that are held or given up here, one
  // by one from the last in the provider's order: the one before `key` (the
  // last, when `key` holds none), which `key` then names; nullptr when none
  // is left. What it points to holds until the rules are read again.
  const ModelRule* renameAfterFromLast(const std::string& subject, const ProviderOrder& at, std::optional<RuleKey>& key);

  // Where the box names the row `row` (at `here` here) now, and whether it
  // deleted it; as of `before` when given (changes of the overlay after it left out).
  // `subject`, when given, is the row's subject as subjectOfRow gives it
  // (read with the row already): not looked up again.
  std::string remoteOf(int64_t row, const std::string& here, bool* deleted = nullptr,
                       const ProviderOrder* before = nullptr, ProviderOrder* deletedAt = nullptr,
                       const std::string* subject = nullptr);
  // Where the box named the row `row` (at `here` here) at `at`: by its own
  // last rename before `at` (made here, kept in the history only, held or
  // given up) and the renames of the folders it lay in after that one.
  // `lastRename` (when given) gets that rename's place (all zero when none).
  // With `renameAtCounts` false, a held or given-up rename of the row at
  // `at` itself does not tell where it lay by the path it says it leaves
  // (one made without its actor: its word is no member's).
  std::string remoteAt(int64_t row, const std::string& here, const ProviderOrder& at,
                       ProviderOrder* lastRename = nullptr, bool renameAtCounts = true);

  // Where the box names the row `row` now (with `until`, as of then),
  // derived from its own record alone: the path the record named at its
  // place, or the one its own last rename (before `until`) gave it, walked
  // forward through the renames after that; never from where its row lies
  // here. "" when that path is no box path. With `subject`, the row's
  // subject too, as subjectOfRow gives it ("" for a row of another box).
  std::string namedByRecord(int64_t row, const ProviderOrder* until = nullptr, std::string* subject = nullptr);
  // The path a row in the trash has for the box: where the box named it at
  // its deletion's place (namedByRecord), moved on by the renames of the
  // folders above it since; for one in the trash with a folder, its own
  // deletion still to come, where the box names it now. "" when unknown.
  std::string trashName(int64_t row);
  // A row's deletion: its place in the history.
  struct Deletion {
    bool known = false;
    ProviderOrder at;
  };
  Deletion deletionOf(int64_t row);
  // How a row in the trash with no deletion of its own stands to the
  // folders the box deleted, each judged by the records at its deletion's
  // place in the provider's order, never by the row's path here: one held it
  // at its deletion (it went with that folder, and the box has it in the
  // trash), one held it before but not then (it left that folder first, and
  // the box has it live), or none ever held it.
  enum class FolderDeletion { NeverHeldIt, LeftBefore, WentWith };
  FolderDeletion folderDeletionOf(int64_t row);

  // The path the record of the row `row` named at its own place `made` (the
  // table recordPaths); for a row it has none of, its path here `here`
  // walked back to that place.
  std::string recordPathOf(int64_t row, const std::string& here, const ProviderOrder& made);
  // The path the box's last word of the row itself gave it: its own last
  // rename of the history, else its record's path (recordPathOf); `at` gets
  // that word's place. Where the box names the row now walks forward from there.
  std::string lastNamed(int64_t row, const std::string& here, const ProviderOrder& made, ProviderOrder* at);

  // A rename of the history at `at` was stored (or confirmed, or judged a
  // member's again): of a folder, or of a row that may be one, unless
  // `mayBeAFolder` is false (a file's row numbered by the provider, which
  // stays a file).
  void noteRename(const ProviderOrder& at, bool mayBeAFolder);

  // Whether the folder `path` would lie in at `at` is a file, as the
  // records known here tell (no member's client makes an entry there): one
  // deleted after that place counts.
  bool belowAFile(const std::string& path, const ProviderOrder& at);
  // Whether no member's client could make the rename of row `row` (at
  // `here`) to `to` at `at`, as the records known here tell now: its new
  // path lies below a file the box had then (deleted since or not), or
  // inside the entry itself.
  bool renameNoClientMakes(int64_t row, const std::string& here, const std::string& to, const ProviderOrder& at);
  // The row's name here.
  std::string nameOfRow(int64_t row);
  // The live folder row at `path` here, or that of a folder the box deleted
  // kept on disk there (0 when none, or for the top folder).
  int64_t folderRowAt(const std::string& path);
  // The subject ("f|<node>|<id>") of the box's row `row`, "" when there is none.
  static std::string subjectOfRow(int64_t boxId, int64_t row);
  static std::string parentOf(const std::string& path);
  static std::string baseOf(const std::string& path);
  static std::string join(const std::string& folder, const std::string& name);
  static bool below(const std::string& path, const std::string& folder);

  // Which of a row's own renames of the history (one index seek).
  enum class OwnRename { LastBefore, FirstAfter, Last };
  // The row's own rename of the history nearest `at` as `which` asks (`at`
  // unused for Last): its place, the path it left and the one it gave in
  // `out` (kind Rename, `row` set). false when there is none.
  static bool ownHistoryRename(int64_t row, OwnRename which, const ProviderOrder& at, ModelRule& out);

 private:
  // What the first change after a place in the order does to a path.
  enum class Meets { Nothing, Leaves, Moves, Comes };
  struct Step {
    Meets meets = Meets::Nothing;
    ModelRule rename;  // its subject's row in `row` (history) or its subject (overlay)
  };
  void load();
  void loadHeld(bool first, const HeldListMark& since, std::set<std::string>& touched);
  void loadOverlay(std::set<std::string>& touched);
  void placeMoved();
  int64_t rowOfSubject(const std::string& subject, bool* folder = nullptr);
  // The first rename after `at` (before `until`) that leaves `path`, leaves a
  // folder above it, or comes to it; with `subject`, that entry's own renames
  // too (those of the history not looked for when its row is `noneOfRow`, a
  // row the caller knows to have none there).
  Step nextStep(const std::string& path, const ProviderOrder& at, const std::string& subject,
                const ProviderOrder* until, int64_t noneOfRow = 0);
  // forward(), for a subject whose row `noneOfRow` has no rename of its own
  // in the history between `at` and `until` (0: not known).
  std::string walkForward(const std::string& path, const ProviderOrder& at, const std::string& subject,
                          const ProviderOrder* until, int64_t noneOfRow);
  bool historyRename(const char* column, const std::string& path, const ProviderOrder& at, ModelRule* out,
                     bool folders = false);
  // Whether the history has a rename after `at` (the last one's place kept in memory).
  bool historyAfter(const ProviderOrder& at);
  // Whether it may have a rename of a folder after `at` (the place of the
  // last one kept in memory; a row not numbered by the provider yet counts
  // as a folder, its record may make it one).
  bool folderHistoryAfter(const ProviderOrder& at);
  void readLastRenames();
  // The entry of the row `row`, or of `subject` with no row, in its state now.
  BoxEntry stateOf(int64_t row, const std::string& subject);
  // The same for a row whose name, perms and subject were read already.
  struct RowFacts {
    std::string name;
    int64_t perms = 0;
    std::string subject;
    bool ofBox = false;  // `subject` was read off the box's row itself (as subjectOfRow reads it)
  };
  BoxEntry stateOfRow(int64_t row, const RowFacts& facts);
  // remoteAt for a row not renamed itself before `at`.
  std::string remoteBeforeOwnRename(int64_t row, const std::string& here, const ProviderOrder& at,
                                    const std::string& subject, bool trashed, bool renameAtCounts);
  // When the row came to its path: its record, or its own last rename.
  ProviderOrder arrivalOf(int64_t row, const std::string& subject, const ProviderOrder& made);
  BoxEntry entryNow(const std::string& path, const ProviderOrder* cameBefore);
  // What the overlay and the held list put at `path` (an entry elsewhere here
  // that the box names by it or by a folder of it, a new entry not made
  // here), each with when it came to the path.
  void entriesByRules(const std::string& path, std::vector<std::pair<BoxEntry, ProviderOrder>>& out);

  // What a batch keeps (see Batch); `stamp` and `rulesRead` say what it holds for.
  struct Memo {
    modelwalk::DbStamp stamp;
    uint64_t rulesRead = 0;
    uint64_t made = 0;  // which one: a walk keeps what it found only in the memory it began with
    std::map<std::string, std::vector<ModelRule>> leaving;  // by the path they leave, in the provider's order
    std::set<std::string> leavingMany;                      // more than a batch keeps: asked each time
    struct Walked {
      std::string to;
      int steps = 0;  // from there to the walk's end
    };
    std::map<std::pair<std::string, ProviderOrder>, Walked> walked;
    std::map<std::string, BoxEntry> now;
  };
  // The batch's memory, made fresh when what it holds for changed (the rules
  // read first, load); nullptr without a batch or outside a write transaction.
  Memo* memo();
  // The first rename of a folder of the history after `at` that leaves `path`.
  bool folderRenameLeaving(const std::string& path, const ProviderOrder& at, ModelRule* out);

  int64_t boxId_;
  int batches_ = 0;
  uint64_t rulesRead_ = 0;  // how often the rules were read anew
  uint64_t memosMade_ = 0;
  Memo memo_;
  bool lastRenameRead_ = false;
  ProviderOrder lastRename_{INT64_MIN, INT64_MIN, INT64_MIN};
  ProviderOrder lastFolderRename_{INT64_MIN, INT64_MIN, INT64_MIN};
  ProviderOrder loadedAtRename_{INT64_MIN, INT64_MIN, INT64_MIN};
  bool loaded_ = false;
  HeldListMark heldMark_;
  uint64_t overlayVersion_ = UINT64_MAX;
  // The rules of the held list and of the overlay; the held list's by the
  // numbers of their changes, followed change by change.
  RuleSet rules_;
  std::map<int64_t, RuleKey> heldKeys_;
  std::set<RuleKey> heldRenames_;  // the held renames of rows here, found by their targets now too (placeMoved)
  std::vector<RuleKey> overlayKeys_;
};

// The model of the box (pull thread).
BoxModel& boxModel(int64_t boxId);
// The row `row` was made or confirmed by a record that named `named`.
void keepRecordPath(int64_t row, const std::string& named);
