// Pulled event records: the box's history, and the deletions, renames, permission changes, purges, publishing and member changes that only events carry.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

// Applies one record of a pull reply whose "table" is "events". The results
// are those of the other record operations (sync/pull/pulledrecords.h):
// PULL_ABORT (0) stops the pull of the box for a cause that is the
// machine's (nothing of the event is kept), PULL_HELD when it waits for a row
// or a cause on disk to go, PULL_APPLIED when it was stored or confirmed,
// PULL_REFUSED when it was left out under its numbers and PULL_IGNORED when
// it had no usable numbers.
int64_t pullEvent(int64_t boxId, const std::string& boxName, const std::string& boxKey, const Json& record);

// Keeps the event record in the box's history without making its change (a
// later change of its file took its place): the common steps, then only its
// row. The results of pullEvent.
int64_t pullEventAsHistory(int64_t boxId, const std::string& boxName, const std::string& boxKey, const Json& record);
