// Moving a local entry out of the way of one the box brings, to the first free "<name> (conflict)" name, and telling the user.
#pragma once
#include <cstdint>
#include <string>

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

// Tells the user, once per path and run, that a change the box brought for
// `shownPath` (box name + "/" + box path) could not be made on this computer
// and was left out.
void noticeLeftOut(const std::string& shownPath, int err);

// A file the box brought that cannot be put in place for now (its folder
// refuses it, or its folder's record has not come): the file and the reason
// are logged (at WARN the first time, after that at VERB) and the user is
// told once per file and run. Nothing is dropped: the check of fetched
// versions tries the file again on later passes and places it once that
// becomes possible. `shownPath` is box name + "/" + box path.
void noticeNotPlaced(const std::string& shownPath, const std::string& reason);
// The file was placed: a later failure is told again.
void forgetNotPlaced(const std::string& shownPath);
