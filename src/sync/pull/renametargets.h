// Where a box says a file is while it is elsewhere here: the targets of its renames that wait, were superseded before they were made, or were given up, so that a later record naming the file by such a path finds it where it is.
#pragma once
#include <cstdint>
#include <string>

// A rename of the file row to `to` is not made here (yet): the row and the
// disk keep the path the file has here. Kept until the file is renamed or
// deleted as the box says, or the user changes it here.
void noteTargetNotMade(int64_t boxId, int64_t fileRowId, const std::string& to);
// The file row was renamed, deleted or purged as the box says: none of its
// targets stands any more.
void forgetTargetsOf(int64_t boxId, int64_t fileRowId);
// The user renamed or deleted the entry at `path` here: the targets of it and
// of what lies below it stand no more. Any thread.
void forgetTargetsAt(int64_t boxId, const std::string& path);

// Whether a record that names the file row by `named` (a rename's source)
// means the file where it is here (`rowPath`): the path itself, a target of
// it not made here, or a path below a folder target not made here that leads
// to it.
bool namesRowHere(int64_t boxId, int64_t fileRowId, const std::string& rowPath, const std::string& named);
// The path here of a path the box names: one below a folder target not made
// here lies below where that folder is here; any other stays as it is.
std::string pathHere(int64_t boxId, const std::string& named);
