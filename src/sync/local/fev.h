// File events: the record that carries one noticed change from a monitor (or the drops scan) to the thread that acts on it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/owned.h"

struct WorkQueue;

// Kinds of a file event.
inline constexpr int64_t FEV_CREATED = 1;
inline constexpr int64_t FEV_DELETED = 2;
inline constexpr int64_t FEV_MODIFIED = 4;
inline constexpr int64_t FEV_MOVED = 8;
inline constexpr int64_t FEV_ATTRIB = 16;
inline constexpr int64_t FEV_COPY = 0x10000;   // copy request from drag-and-drop
// Events were lost (the kernel's queue overflowed, the tree was unmounted or
// replaced, or a watch could not be placed): the whole tree must be looked at.
inline constexpr int64_t FEV_RESCAN = 0x20000;

struct fevRecord {
  int64_t type = 0;
  std::string file;  // the path the event is about; for a move the old path ("" when it came from outside)
  std::string dest;  // for a move the new path ("" when it left the tree); for a copy the target
  int64_t time = 0;  // timerMs() when the monitor handled it; 0 for scans and copy requests
};

// Queues a new record with the four values (logged at VERB "Adding ...").
// Returns 0; a queue that refuses the record frees it.
int64_t famEvPush(WorkQueue* queue, int64_t type, int64_t time, const std::string& file, const std::string& dest);
// Logs "Deleting ..." at VERB and frees the record. Returns 0.
int64_t fevFree(std::unique_ptr<fevRecord> event);
// The free procedure of famQueue and dropsQueue (items still queued at the end).
void fevFreeQueued(OwnedAny item);
// "time: <low 24 bits> type: <name> file: [<file>] dest: [<dest>]".
std::string fevText(const fevRecord& event);
// The kind's name in the log: "created", "deleted", "modified", "moved", "attrib", "rescan", else "unknown".
std::string fevTypeName(int64_t type);

// The event callback of the box-root monitor: a copy goes onto appState.famQueue.
int64_t famCallback(const fevRecord& event, void* userData);
int64_t famQueueEvent(int64_t type, int64_t time, const std::string& file, const std::string& dest);
// The event callback of the drops monitor: a copy goes onto appState.dropsQueue.
int64_t dropsCallback(const fevRecord& event, void* userData);
