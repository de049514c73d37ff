// Application events: how worker threads tell the GUI what it should show.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "core/owned.h"
#include "core/queue.h"

// Event codes (their names, for log lines, come from aevTypeName).
enum AevType : int64_t {
  AEV_CREATED = 0,
  AEV_DELETED = 1,
  AEV_MODIFIED = 2,
  AEV_SELECTION = 3,
  AEV_FILE_SELECTION = 4,
  AEV_ERROR = 5,
  AEV_NOTIFICATION = 6,
  AEV_EVENT_INFO = 7,
  AEV_ALERT = 8,
  AEV_TRANSFERRING = 9,
  AEV_INVITATION = 10,
  AEV_BOX_RENAME = 11,
  AEV_UNSUBSCRIBE = 12,
  AEV_RESTORE = 13,
  AEV_CHECK_PASSWORD = 14,
  AEV_REFRESH_ALL = 15,
  AEV_SAVE_TO = 16,
  AEV_BOX_GONE = 17,
  AEV_SHUTDOWN = 18,
  AEV_BROKEN_CREDENTIALS = 19,
};

// Payload of the events "created", "deleted", "modified" and "box rename".
struct aevFileInfo {
  int64_t boxId = 0;
  std::string boxName;
  std::string filePath;  // "/"-separated path in the box; empty for the box itself
  int64_t perms = 0;
  uint8_t isFolder = 0;  // 1 when perms has bit 0x4000
};

// Payload of the event "save to".
struct saveToPair {
  std::string source;  // the file to copy
  std::string target;  // the file's path in the box, offered as the name to save under
};

// One application event. `stuff` is a number, or, for events that carry a
// record, the record's address (for log lines only; the record itself is
// `payload`, owned by the event).
struct aevEvent {
  int64_t type = 0;
  std::string file;
  int64_t stuff = 0;
  OwnedAny payload;
};

// A new aevFileInfo with copies of the values; isFolder from bit 0x4000 of perms.
std::unique_ptr<aevFileInfo> aevNewFileInfo(int64_t boxId, std::string_view boxName, std::string_view filePath,
                                            int64_t perms);

// Posts an event onto appState.appEventQueue (logged at VERB). Always 0; an
// event that no queue takes is freed.
int64_t aevPush(int64_t type, int64_t stuff, std::string_view file);
// The same with a payload record that the event owns from now on.
int64_t aevPush(int64_t type, OwnedAny payload, std::string_view file);
template <class T>
int64_t aevPush(int64_t type, std::unique_ptr<T> payload, std::string_view file) {
  return aevPush(type, OwnedAny(std::move(payload)), file);
}

// Keeps back the application events this thread posts, in order, until
// release() or the end of the scope: a worker that writes rows inside a
// transaction posts what it did once the rows are committed, or a window
// reading them on the event would still find the old ones. Holds on one
// thread nest: the outermost one keeps the events.
class AevHold {
 public:
  AevHold();
  ~AevHold();
  AevHold(const AevHold&) = delete;
  AevHold& operator=(const AevHold&) = delete;
  // Posts what was kept so far (after a commit); the hold goes on.
  void release();

 private:
  std::vector<std::unique_ptr<aevEvent>> events_;
  bool owner_ = false;
};
// Posts what this thread's hold kept so far, where the hold itself is out
// of reach (a commit deep inside the work); nothing without a hold.
void aevReleaseHeld();

// Called after every push, from the pushing thread: the GUI wakes its loop
// with it, so that an idle wait ends at once. Must be safe on any thread.
using AevWakeHook = void (*)();
void setAevWakeHook(AevWakeHook hook);
// Wakes the GUI loop without an event, from any thread: for state that the
// loop reads on each turn (the status text).
void aevWake();

// The name of an event code for log lines ("unknown: <code>" outside the table).
std::string aevTypeName(int64_t code);

// What an event is about, for log lines: its name, its file and its payload's
// box and path (or its number when it carries no record); never an address.
std::string aevLogText(const aevEvent& event);

// Frees an event and its payload (logged at VERB). Returns 0.
int64_t aevFree(std::unique_ptr<aevEvent> event);
// The free procedure of the application-event queue.
void aevFreeQueued(QueueItem item);
