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

// Whether a change to the box folder that failed with `err` may succeed
// later: the disk is full, a folder on the way is missing, the box root or
// the box's folder is missing, or the program is ending. Anything else (a file where a folder should be, no
// permission, a name the file system refuses) will fail the same way on every
// pull, so its record is set aside instead of stopping the box's pull.
bool diskFailureHeals(const std::string& boxName, int err);
// The part of those that is the machine's, not the record's: the program is
// ending, the disk is full, the box root or the box's folder is missing.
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

// Stops the pull of the box at the record being applied: logs `why` at CRIT
// and, with `alert`, raises that alert until a later success withdraws it.
// `machines` tells that the machine, not the record, is at fault (no room,
// the box folder gone): such a stop may repeat. Returns PULL_ABORT.
int64_t abortPull(const std::string& why, const std::string& alert = "", bool machines = false);
// What the pull pass does with a record that stopped it: the first time the
// pull stops (PULL_ABORT); when the same record stops it again it is set
// aside under its numbers with the reason it stopped the pull (logged), the
// alert it raised is withdrawn and PULL_REFUSED returned, so that no record,
// whatever it holds, stops a box's pull more than once. A stop that was not
// the record's fault (the program ending, the machine's) is never counted.
int64_t abortOnce(int64_t boxId, const std::string& table, const Json& record);
// Forgets what the last record's stop said (before the next record is applied).
void forgetAbort();
// Forgets which records stopped a pull once (tests: box ids repeat).
void forgetStoppedRecords();
