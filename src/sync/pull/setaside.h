// Moving a local entry out of the way of one the box brings, to the first free "<name> (conflict)" name, and telling the user.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

// Moves the local entry at box path `name` of box `boxName` (a file, a link or
// a folder with all it holds) to the first free of "<name> (conflict)",
// "<name> (conflict 2)", … (up to 1000) beside it, never replacing anything,
// and posts notice `textId` with <FILE> the old and <NAME> the new path, both
// as box name + "/" + box path. Returns the entry's new box path, or ""
// (logged) when the path is not usable, nothing is there, or it could not be
// moved.
std::string setAsideLocal(const std::string& boxName, const std::string& name, int64_t textId);
// The first of those names beside `name` with nothing at it now, as a box
// path; "" when the path is not usable or all are taken.
std::string freeConflictName(const std::string& boxName, const std::string& name);
// The notice of an entry of the user's moved aside for one the box has at its name.
inline constexpr int64_t TEXT_NAME_IN_WAY = 472;

// Whether a placement that failed with `err` may succeed later without the
// user doing anything: the disk is full, a folder on the way is missing, the
// box root or the box's folder is missing, or the program is ending. Anything
// else (no permission, a file where a folder should be, a name the file
// system refuses) is told to the user once, and the file is tried again later.
bool diskFailureHeals(const std::string& boxName, int err);
// The part of those that is the machine's, not the record's: the program is
// ending, the disk is full, the box root or the box's folder is missing (the
// two looked at once per write transaction of the thread, 100 ms at most,
// once found there).
bool diskFailureIsMachines(const std::string& boxName, int err);

// Tells the user, once per path and run, that a change the box brought for
// `shownPath` (box name + "/" + box path) could not be made on this computer
// and was left out.
void noticeLeftOut(const std::string& shownPath, int err);

// The reason noticeNotPlaced gives when the file's folder is not in the box (yet).
inline constexpr int64_t TEXT_FOLDER_NOT_THERE = 545;

// A file the box brought that cannot be put in place for now (its folder
// refuses it, or its folder's record has not come): the file and the reason
// are logged (at WARN the first time, after that at VERB) and the user is
// told once per file and run. Nothing is dropped: the check of fetched
// versions tries the file again on later passes and places it once that
// becomes possible. `shownPath` is box name + "/" + box path.
void noticeNotPlaced(const std::string& shownPath, const std::string& reason);
// The file was placed: a later failure is told again.
void forgetNotPlaced(const std::string& shownPath);

// Withdraws the alert `text` (application event 8) when it is shown or waiting to be.
void withdrawAlert(const std::string& text);

// What a failed change to the box folder means for the record that asked
// for it: the machine's fault (the program is ending, the disk is full, the
// box root or the box's folder is missing), which stops the pass and is
// tried again with the whole pass; a cause that can go (a folder not there
// yet, no permission, a name held, a file where a folder should be, a link
// on the way), for which the record is held and tried again; or a change
// that can never be made (a name the file system refuses), for which the
// record is refused for good.
enum class RecordFault { Machine, Heals, Never };
RecordFault recordFaultOf(const std::string& boxName, int err);

// Stops the pull of the box at the record being applied, for a cause that is
// the machine's (see RecordFault): logs `why` at CRIT and, with `alert`,
// raises that alert until a later success withdraws it. Returns PULL_ABORT:
// nothing of the record is kept, and the pass is tried again as a whole.
int64_t abortPull(const std::string& why, const std::string& alert = "");
