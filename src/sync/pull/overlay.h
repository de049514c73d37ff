// What this computer keeps of a box beside the rows, apart from what waits in the held list: the changes it gave up at the hold bound (never made here, kept to be tried once more when their cause may have gone), the rows that lie elsewhere here than where the box names them, and the folders the box deleted that stay for what is still live in them. One settings section; each entry leaves with the row, the change or the box it describes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/pull/holdrule.h"
#include "sync/pull/modelrule.h"

struct OverlayEntry {
  // "<box>|<table>|<node>|<id>" for a record given up, "<box>|row|<row id>"
  // for a row elsewhere, "<box>|kept|<row id>" for a deleted folder kept.
  std::string key;
  bool elsewhere = false;
  // A record given up: its table, kind, subject, place, paths, and a rename's
  // paths (a new entry's own path in `to`).
  std::string table;
  ChangeKind kind = ChangeKind::Other;
  std::string subject;
  ProviderOrder order;
  std::string from, to;
  std::vector<std::string> paths;
  // What has it tried once more: "" a pulled change that frees its name,
  // "files|<node>|<id>" (or another row) that row's coming, "folder|<path>" a
  // change at that path; "here" what may go at any time (this computer's
  // condition: a read-only folder, a link on the way; or an earlier change it
  // waited behind, never tried itself): tried on a pause;
  // "-" nothing (kept for what it tells the model).
  std::string waits;
  // Where the name it waits for ("" above) is here, as its last try found
  // it: the folders above it may have been renamed since its record, and a
  // change that frees the name names it here.
  std::string nameHere;
  std::string bucket;
  // A row elsewhere: its row; `to` is where the box names it, as of `order`.
  // A folder kept on disk (`kept`): its row; `to` is where it is on disk.
  int64_t row = 0;
  bool kept = false;
  // A folder kept whose place is empty on disk (what is live in it is in its
  // rows alone, or the user removed it): a folder there is not the pull's.
  bool offDisk = false;
  // A record given up that no member's client can make (HoldNote::noClientMakes):
  // kept to be tried once more, but no rule of the model.
  bool noClientMakes = false;
};

// Counts the changes of the box's overlay (pull thread; what other threads
// change is read again when the kept-records count moves).
uint64_t overlayVersion(int64_t boxId);
// The overlay's entries of the box.
const std::map<std::string, OverlayEntry>& overlayEntries(int64_t boxId);
// The overlay as rules of the model (see ModelRule).
void overlayRulesOf(int64_t boxId, std::vector<ModelRule>& out);
// The record kept with a given-up entry.
JsonDoc overlayRecordOf(const std::string& key);

// Keeps a record given up at the hold bound. A full overlay loses the newest
// of the author with most: one member's records given up by the thousand push
// out no other's. false when this one is not kept.
bool keepGivenUp(int64_t boxId, OverlayEntry entry, const Json& record);
// The row `row` lies here elsewhere than where the box names it: at `named`
// as of `at` in the provider's order (unless the overlay knows its name as
// of a later place already).
void keepElsewhere(int64_t boxId, int64_t row, const std::string& subject, const std::string& named,
                   const ProviderOrder& at);
// The deleted folders kept below `from` went along with its move on disk
// to `to`.
void keptFollowMove(int64_t boxId, const std::string& from, const std::string& to);
// Whether the row `row` lies elsewhere (keepElsewhere).
bool liesElsewhere(int64_t boxId, int64_t row);
// The row lies where the box names it again.
void forgetElsewhere(int64_t boxId, int64_t row);
// The folder of the row `row`, which the box deleted, stays on disk at `here`
// for what the box still has live in it (their own changes still to come).
void keepOnDisk(int64_t boxId, int64_t row, const std::string& here);
// The folder kept for the row `row` is not on disk (keptOnDiskStoredAt).
void keptOffDisk(int64_t boxId, int64_t row);
// Whether a folder kept so is at `here`; its row when it is.
int64_t keptOnDiskAt(int64_t boxId, const std::string& here);
// The folder kept on disk for the row `row` went.
void forgetKeptOnDisk(int64_t boxId, int64_t row);
// Whether a folder kept so, and on disk as far as the pull knows, is at
// `here`, as the stored overlay says it, for a thread other than the pull's
// (read in the caller's transaction or snapshot).
bool keptOnDiskStoredAt(int64_t boxId, const std::string& here);
// The row of `subject` was purged: what the overlay kept of it stands no more.
void forgetOverlayOf(int64_t boxId, const std::string& subject);
// A rename or deletion of `subject` at `at` was applied here: its renames
// given up here (up to `at`, or at any place with `later`) are tried once
// more at the next chance, and go into the box's history as the records they
// are (the box made them, and names the entry by them, in the trash too);
// what else the overlay kept of it up to there goes.
void overlayTakenOver(int64_t boxId, const std::string& subject, const ProviderOrder& at, bool later);
// One entry goes (applied after all, or its later change was left out).
void forgetOverlayKey(int64_t boxId, const std::string& key);
// The user renamed or deleted the entry at `path` here: what the overlay kept
// of it and of what lies below it stands no more. Any thread.
void dropOverlayAt(int64_t boxId, const std::string& path);

// A change was applied at `paths` (of `kind`), or a row came (`came`:
// "<table>|<node>|<id>" or "users|<e-mail>"): the given-up records it may
// free are tried once more at the next chance.
void overlayMayFree(int64_t boxId, ChangeKind kind, const std::vector<std::string>& paths, const std::string& came = "");
// The user changed the folder `folder` here ("": any): the given-up records
// that wait for this computer's condition ("here") at a path meeting it are
// tried at the next chance.
void overlayFolderChanged(int64_t boxId, const std::string& folder);
// The given-up records to try once more, in the provider's order (taken).
std::vector<std::string> takeOverlayDue(int64_t boxId, bool namesOnly = false);
// Puts keys back to be tried at the next chance.
void overlayDueAgain(int64_t boxId, const std::vector<std::string>& keys);
// A given-up record tried again waits for something else now.
void overlayWaitsFor(int64_t boxId, const std::string& key, const std::string& waits,
                     const std::string& nameHere = "");
// A given-up record that waits for this computer's condition to go ("here")
// is tried once more at `at` (unix seconds), and on from there.
void overlayTryAt(int64_t boxId, const std::string& key, int64_t at);
// The given-up records whose try is due at `now` are tried at the next chance.
void overlayDueBy(int64_t boxId, int64_t now);
// The earliest try of a given-up record on a pause; 0 when none has one.
int64_t overlayNextTry(int64_t boxId);
// Whether the box has given-up records that may be tried once more.
bool overlayHasDue(int64_t boxId);
// Whether the record is given up here and kept to be tried once more.
bool overlayKeeps(int64_t boxId, const std::string& table, int64_t node, int64_t id);

// Tests lower the number of given-up records a box keeps; 0 restores it.
void setOverlayBoundForTests(int64_t kept);
// Forgets what the thread keeps in memory (tests; a restart forgets it too).
void forgetOverlayMemory();
