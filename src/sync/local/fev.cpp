/*
 * Copies a noticed change into a heap record and puts it on one of two work queues, logging its
 * making and its freeing. Both callbacks end in famEvPush and differ only in the queue taken from
 * appState.
 */
#include "sync/local/fev.h"

#include "core/appstate.h"
#include "core/log.h"
#include "core/queue.h"

std::string fevTypeName(int64_t type) {
  // Matched as a whole value, not bit by bit: 5 (created plus modified) gives "unknown", and so
  // does FEV_COPY.
  switch (static_cast<uint32_t>(type)) {
    case FEV_CREATED:
      return "created";
    case FEV_DELETED:
      return "deleted";
    case FEV_MODIFIED:
      return "modified";
    case FEV_MOVED:
      return "moved";
    case FEV_ATTRIB:
      return "attrib";
    case FEV_RESCAN:
      return "rescan";
    default:
      return "unknown";
  }
}

std::string fevText(const fevRecord& event) {
  // The shown time wraps at 24 bits: 16777217 prints as 1.
  return "time: " + std::to_string(event.time & 0xFFFFFF) + " type: " + fevTypeName(event.type) + " file: [" +
         event.file + "] dest: [" + event.dest + "]";
}

int64_t famEvPush(WorkQueue* queue, int64_t type, int64_t time, const std::string& file, const std::string& dest) {
  auto event = std::make_unique<fevRecord>();
  event->type = type;
  event->time = time;
  event->file = file;
  event->dest = dest;
  // Logged before the push, because the move leaves `event` empty.
  VLOG(LL_VERB, "Adding " + fevText(*event));
  std::unique_ptr<fevRecord> back = queuePush(queue, std::move(event));
  // A record handed back is owned here again; the caller gets 0 either way.
  if (back) (void)fevFree(std::move(back));
  return 0;
}

int64_t fevFree(std::unique_ptr<fevRecord> event) {
  if (!event) return 0;
  VLOG(LL_VERB, "Deleting " + fevText(*event));
  return 0;
}

void fevFreeQueued(OwnedAny item) { (void)fevFree(item.take<fevRecord>()); }

int64_t famQueueEvent(int64_t type, int64_t time, const std::string& file, const std::string& dest) {
  return famEvPush(appState.famQueue.get(), type, time, file, dest);
}

int64_t famCallback(const fevRecord& event, void*) {
  return famQueueEvent(event.type, event.time, event.file, event.dest);
}

int64_t dropsCallback(const fevRecord& event, void*) {
  return famEvPush(appState.dropsQueue.get(), event.type, event.time, event.file, event.dest);
}
