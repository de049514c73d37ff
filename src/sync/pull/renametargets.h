// Where a box says a file is while it is elsewhere here: the targets of its renames that wait, were superseded before they were made, or were given up, so that a later record naming the file by such a path finds it where it is.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sync/pull/holdrule.h"

// A rename of the file row to `to` is not made here (yet): the row and the
// disk keep the path the file has here. The same for a path the box names
// the row by while it is elsewhere here (made where its held rename takes it,
// or moved from there by a rename from another path). Kept until the file is
// renamed or deleted as the box says, or the user changes it here.
// With `since`, the rename at that place in the provider's order was kept in
// the history only because a later change of the file was made here first:
// of the rows named below `to`, only those whose records came while the box
// had the folder there follow it. The rows moved are written down as put
// below the folder (see notePlacedBelowTarget).
void noteTargetNotMade(int64_t boxId, int64_t fileRowId, const std::string& to, const ProviderOrder* since = nullptr);
// The file row was renamed, deleted or purged as the box says: none of its
// targets stands any more.
void forgetTargetsOf(int64_t boxId, int64_t fileRowId);
// The targets kept for the live folder of the box that the record (node, id)
// made: the paths the box names it by while it is elsewhere here.
std::vector<std::string> targetsOfFolder(int64_t boxId, int64_t node, int64_t id);
// The user renamed or deleted the entry at `path` here: the targets of it and
// of what lies below it stand no more, nor do the renames of them given up. Any thread.
void forgetTargetsAt(int64_t boxId, const std::string& path);
// The rename of the file row to `to` at `order` in the provider's order was
// given up here at the hold bound: the file stays where it is here, and the
// box has it at `to` from then on, though no history here says so. Kept,
// like the row's targets, until the file is renamed or deleted as the box
// says, the user changes it here, or the row is purged.
void noteRenameGivenUp(int64_t boxId, int64_t fileRowId, const std::string& to, const ProviderOrder& order);
// The target of the last rename of the file row that was given up here and
// comes before `order` in the provider's order, with that rename's place
// (`at`); "" when none.
std::string renameGivenUpBefore(int64_t boxId, int64_t rowId, const ProviderOrder& order, ProviderOrder* at);

// The path here of a path that a record placed at `order` in the provider's
// order names: one below a folder target not made here lies below where that
// folder is here; one whose folder is not here because a later rename of a
// folder on its way was made here already (its record came first) lies where
// that rename took the folder; one below a folder that a rename by no member
// of the box took away here before the record lies where that folder is (the
// members go on naming it by the path it left); any other stays as it is.
// With `belowTarget`, the folder row whose target not made here the path was
// put below (0 when none).
std::string pathHere(int64_t boxId, const std::string& named, const ProviderOrder& order,
                     int64_t* belowTarget = nullptr);

// The folder row `rowId`, in the trash, left the path `from` there for the
// name that a rename at `renamedAt`, whose place its deletion took, gave it:
// a record made before that rename that names a path below `from` named
// this folder.
void noteTrashedFolderLeft(int64_t boxId, const std::string& from, int64_t rowId, const ProviderOrder& renamedAt);
// The path in the trash of `named`, that a record placed at `order` gave an
// entry, when a folder on its way left that path in the trash by such a
// rename that comes after `order` (see noteTrashedFolderLeft): below where
// that folder's row is now. "" when none did.
std::string belowTrashedFolderLeft(int64_t boxId, const std::string& named, const ProviderOrder& order);
// The path in the trash of the row `rowId`, named `named` here, deleted
// after a folder on its way went to the trash and left that path by a rename
// its deletion took the place of (see noteTrashedFolderLeft), when the row
// lay in that folder then, kept here (a file of the user's in it): every
// member's rename took it along, below where that folder's row is now. ""
// when none did, or another folder has that path here.
std::string trashNameLeftBehind(int64_t boxId, int64_t rowId, const std::string& named);
// Whether a folder that is in the trash here left the path `folder` by a
// rename that its deletion took the place of (see noteTrashedFolderLeft), no
// live folder having that path since: what was below it here went with it.
bool trashedFolderLeftPath(int64_t boxId, const std::string& folder);
// Whether a folder above `name` went to the trash here (a deleted folder row
// has its path, or had it before the name a later rename gave it): a live
// folder below it then went with it, its own rename out coming late.
bool wentWithDeletedFolder(int64_t boxId, const std::string& name);

// The row `rowId` was put below where the folder `folderRowId` is here because
// its record named a path below a target of that folder not made here: it
// lies in that folder whatever its place in the provider's order (it came
// while the box had the folder at the target), and goes along with the
// folder's rows in the trash when the folder's rename is made here or its
// deletion gives it that name. Kept until either row is purged (a row that
// leaves the folder's path is no longer below it, mark or not).
void notePlacedBelowTarget(int64_t boxId, int64_t rowId, int64_t folderRowId);
// The live row `rowId` went along on disk with a folder's rename that came
// after its record here, the box naming it by `named` (it lies in another
// folder of the folder's old name, made after that one left it). Kept until
// the row is renamed, deleted or purged, or it is put back there.
void noteWentAlong(int64_t boxId, int64_t rowId, const std::string& named);
// The rows below `path` that went along with a folder's rename (see
// noteWentAlong), with the paths the box names them by, the shallowest first.
std::vector<std::pair<int64_t, std::string>> wentAlongBelow(int64_t boxId, const std::string& path);
// The row no longer lies away from the path the box names it by.
void forgetWentAlong(int64_t boxId, int64_t rowId);
// Whether a live row of the box other than `except` has the path `path`.
bool otherLiveRowAt(int64_t boxId, const std::string& path, int64_t except);
// The entry of the row `rowId`, gone along with a folder's rename and lying
// at `from`, goes to `to`, the path the box names it by, on disk and in the
// rows (those below it following), where the row still has `from`, the entry
// is there, and nothing (on disk or another live row) has `to`; it then no
// longer counts as gone along. The written-down move of the row is cleared
// either way. `why` ends the log line.
void putWentAlongAt(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                    const std::string& to, const std::string& why);
// The live rows that went along with a folder's rename (see noteWentAlong)
// and that the box names by `named` itself, with the paths they have here.
std::vector<std::pair<int64_t, std::string>> wentAlongNamedAt(int64_t boxId, const std::string& named);
// The same for the rows the box names by a path right inside the folder
// `folder`: the box name (first) and the path each has here (second).
struct WentAlongRow {
  int64_t id = 0;
  std::string named, here;
};
std::vector<WentAlongRow> wentAlongNamedIn(int64_t boxId, const std::string& folder);
// An SQL condition on a row of `files` (by that name, or `row` when the
// statement names it so): it was put below the folder `folderRowId` of the
// box by one of its targets (see notePlacedBelowTarget).
std::string placedBelowTargetSql(int64_t boxId, int64_t folderRowId, const std::string& row = "files");
// The live rows below the folder `folderRowId` at `from` whose records came
// after its rename at `order` in the provider's order (and that were not put
// below it by one of its targets), with the paths they have: taken before
// the rows below the folder follow its rename.
using LaterRows = std::vector<std::pair<int64_t, std::string>>;
LaterRows liveRowsAfterRename(int64_t boxId, int64_t folderRowId, const std::string& from, const ProviderOrder& order);
// After the rows below `from` followed the folder to `to`: each of `later`
// that has nothing on disk at its new path never lay in that folder (it names
// a path in another folder of the old name, made after this one left it) and
// keeps the path it had. One on disk went along with the folder, and is
// noted so (see noteWentAlong).
void laterRowsKeepPaths(int64_t boxId, const std::string& boxName, const std::string& from, const std::string& to,
                        const LaterRows& later);
// The folder rows below `path` that rows were put below by one of their
// targets (see notePlacedBelowTarget), with the paths they have now, the
// shallowest first.
using PlacedFolders = std::vector<std::pair<int64_t, std::string>>;
PlacedFolders placedFoldersBelow(int64_t boxId, const std::string& path);
// Each of `before` that has another path now (a rename or a deletion moved it
// with the folder above it) takes along the rows put below it that still lie
// below its old path: they lie in that folder whatever their place in the
// provider's order, and the order's bound that left them behind is the
// folder above's, not theirs.
void placedRowsFollow(int64_t boxId, const PlacedFolders& before);
// The row was purged: the marks of what was put below it, and its own, go,
// and so do its renames given up here.
void forgetPlacedBelow(int64_t boxId, int64_t rowId);
// The row `rowId` was named below `path` by the deletion of a folder that
// took the place of that folder's rename to `path` at `renamedAt`, while
// another folder here, live or in the trash, still had `path` (its rename
// away not made here yet): for every member the row came below `path` only at `renamedAt`.
void noteNamedBelowHeldName(int64_t boxId, int64_t rowId, const std::string& path, const ProviderOrder& renamedAt);
// The rows below the folder path `path` noted so (see noteNamedBelowHeldName)
// for a rename to `path` that comes after `order`, with the paths they have:
// a change of the folder that had `path` here at `order` does not take them
// along, as they lay elsewhere then. Taken before the rows follow it.
LaterRows rowsNamedBelowAfter(int64_t boxId, const std::string& path, const ProviderOrder& order);
// The folder that had `path` here left it, the rows of `kept` keeping their
// paths: the notes of them go.
void forgetNamedBelow(int64_t boxId, const LaterRows& kept);
// The path `named`, that a record placed at `order` in the provider's order
// gave an entry, through the renames of folders on its way that come after
// `order` and were made here already: where every member has the entry's row
// once those renames took along what lay below their paths, though the entry
// stayed behind here (its folder, which the box deleted before them, is still
// here while that deletion waits).
std::string pathAfterLaterRenames(int64_t boxId, const std::string& named, const ProviderOrder& order);
// The same for the path `rowPath` a live row has here, whose record or
// change comes at `order`: the renames of the live folders it lies in here
// are left out, as the row went along with them when they were made here, or
// came after them and went where they had taken its folder.
std::string rowPathAfterLaterRenames(int64_t boxId, const std::string& rowPath, const ProviderOrder& order);
// Whether the folder `folder` of the box has a live row.
bool liveFolderRow(int64_t boxId, const std::string& folder);
// Whether the live folder `folder` of the box came from a record after
// `order` in the provider's order: another folder than the one a record at
// `order` named by that path.
bool madeAfter(int64_t boxId, const std::string& folder, const ProviderOrder& order);
// Whether the nearest folder on the way to `path` that has no live row here
// left that path by a rename made here that comes before `order` in the
// provider's order and was made without its actor, who is no member of the
// box here (made once the wait for that member was over): the members go on
// naming the folder by the path it left (or where their own renames of
// folders above it took that path since), so a record at `order` naming a
// path below it, once that folder went from here too, names a folder that
// never comes there.
bool belowFolderMovedByNoMember(int64_t boxId, const std::string& path, const ProviderOrder& order);
// The path the box had at `order` in the provider's order for the live folder
// that has the path `folder` here, by the last rename of it before `order`
// (one that went into the history only here, or was made and the folder moved
// since): where that rename took it, moved along by the members' renames of
// folders above it after it. "" when no rename of it comes before `order`.
std::string folderPathThen(int64_t boxId, const std::string& folder, const ProviderOrder& order);
// Whether a live file (not folder) row of the box stands where a folder on
// the way to `path` should be, with no live folder of that path here (a file
// kept apart under a folder's name is not on disk): nothing could ever be put
// at `path` here.
bool fileRowOnTheWay(int64_t boxId, const std::string& path);
// Whether a file (not folder) row of the box stood where a folder on the way
// to `path` should be at `order` in the provider's order: made before it and
// in the trash now by a deletion that comes after it, while no folder row
// made before it had that path. A rename to `path` at `order` went below a
// regular file: it could never be made, whatever came since.
bool fileRowOnTheWayAt(int64_t boxId, const std::string& path, const ProviderOrder& order);

// The record of the folder `folder` was given up here: the folder is not
// made on this computer, and what the box puts into it cannot be placed.
// Kept until the pull makes a folder there.
void noteFolderGivenUp(int64_t boxId, const std::string& folder);
// The folder row `folderRowId` went to the trash here for good with the
// folder it lay in, its own rename out given up: the targets noted for it
// name a folder the box has there and this computer never will, and are
// given up as a folder's record is (see noteFolderGivenUp). Called before
// its targets are forgotten.
void giveUpTargetsOf(int64_t boxId, int64_t folderRowId);
// The live folder at `from` was renamed here to `to`: a folder given up below
// it lies below `to` now, as the box has it, and what the box puts there
// finds it given up; one noted by its record below `from` is noted below
// `to` (see noteFolderRecordGivenUp). With `keepOld` the folder stays given
// up at `from` too (the folder's rename was given up, and `to` is where the
// folder is here), and what is noted by its record stays where it is.
void givenUpFoldersFollow(int64_t boxId, const std::string& from, const std::string& to, bool keepOld = false);
// Whether the folder `folder` was given up here and no live folder row has its path.
bool folderGivenUp(int64_t boxId, const std::string& folder);
// The pull made the folder `folder`: what comes into it is placed again, and
// the files in it whose rows came while it was given up are fetched. With
// `byRecord` its record was noted as given up (see noteFolderRecordGivenUp),
// and they are fetched whether or not its path was noted.
void forgetFolderGivenUp(int64_t boxId, const std::string& folder, bool byRecord = false);
// Whether `path` lies below a folder that has no live row because its record
// was given up here (see noteFolderGivenUp), its own folder having no live
// row either: nothing put there could be placed.
bool belowFolderGivenUp(int64_t boxId, const std::string& path);
// The folder record of `subject` ("f|<node>|<id>") was given up here while
// another folder, live here, had its path `folder` (that one's rename away
// not made here): the path does not say the folder was given up, so it is
// noted by its record, with the path the box gives it.
void noteFolderRecordGivenUp(int64_t boxId, const std::string& subject, const std::string& folder);
// Whether a record at `order` naming `path` named it below a folder noted by
// its record (see noteFolderRecordGivenUp) and kept to be tried again, which
// had the path in the box then, and not below the live folder that has the
// path here: its own record came before and its rename away is not made here.
bool belowFolderRecordGivenUp(int64_t boxId, const std::string& path, const ProviderOrder& order);
// Whether `path`, whose own folder has no live row here, lies below the path
// the box gives a folder noted by its record (see noteFolderRecordGivenUp)
// that was given up for good, while another folder has that path here: the
// file's folder is in that one, which never comes to this computer.
bool belowFolderRecordRefused(int64_t boxId, const std::string& path);
// The rows below the live folder row `folderRowId` at `folder` that belong to
// a folder noted by its record at that path (see belowFolderRecordGivenUp):
// not kept here, their records after that folder's, and not put there by a
// target of the live one. When the live folder's rename is made they keep
// their paths.
LaterRows rowsOfFolderRecordGivenUp(int64_t boxId, int64_t folderRowId, const std::string& folder);
// The folder record node|id was made here at `folder`: it is no longer noted
// as given up. Whether it was, by that path.
bool forgetFolderRecordGivenUp(int64_t boxId, int64_t node, int64_t id, const std::string& folder);
