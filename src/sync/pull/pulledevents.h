// Pulled event records: the box's history, and the deletions, renames, permission changes, purges, publishing and member changes that only events carry.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

// Applies one record of a pull reply whose "table" is "events". The results
// are those of the other record operations (sync/pull/pulledrecords.h):
// PULL_ABORT (0) stops the pull of the box (nothing of the event is kept),
// PULL_APPLIED when it was stored or confirmed, PULL_REFUSED when it was left
// out under its numbers and PULL_IGNORED when it had no usable numbers.
int64_t pullEvent(int64_t boxId, const std::string& boxName, const std::string& boxKey, const Json& record);


// Applies the box's renames that waited for their folder (see the file
// events) whose folder is on disk now; a rename whose file went or was
// renamed again meanwhile was dropped already. Run by the pull pass after
// the records of a reply.
void applyWaitingRenames(int64_t boxId, const std::string& boxName, const std::string& boxKey);
