// The activity history: what happened in the user's boxes since a given time, from boxes, members, files, events and versions.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One line of the history.
struct historyEntry {
  int64_t createTime = 0;    // microseconds since 1970 (UTC); the list ascends by it
  std::string date;          // createTime as local "yyyy-mm-dd hh:mm:ss"
  std::string box;           // boxes.name
  std::string actor;         // e-mail address of the member who did it; "" for folders
  int64_t ev = 0;            // event type, or the pseudo type of the record kind
  std::string subjectName;   // last path component for file rows, else the subject
  std::string subject;       // file path, member address or name, box name, link id
  int64_t type = 0;          // files.perms, a member's role id, 0 for boxes
  std::string detail;        // role changes: the old role's name
  std::string detail2;       // role changes: the new role's name
  int64_t state = 0;
};

// The bound below which a look since a time shows records (microseconds
// since 1970, UTC): 10 seconds before now, so that records stored together
// are told together.
int64_t eventsTopTime();

// Fills `list` with the records newer than sinceTime (and at least 10 seconds
// old), of one box (0: all), of the kinds in typeMask (0: all; the pseudo
// types 0x1000000 boxes, 0x2000000 members, 0x4000000 files and folders,
// 0x8000000 versions, any of 0x7ff the events of those types), by one actor
// ("" all) and whose subject contains `subject` ("" all; ASCII letter case is
// ignored, "%" and "_" are wildcards). Always 0; an SQL error leaves it empty.
int64_t getEvents(std::vector<historyEntry>& list, int64_t sinceTime, int64_t boxId, int64_t typeMask,
                  const std::string& actor, const std::string& subject);

// The same records handed one at a time, in the same order, as the rows come
// from the database: nothing is held beyond the current one, so a long history
// costs no more memory than a short one. `each` returns false to stop early.
int64_t getEventsEach(const std::function<bool(historyEntry&&)>& each, int64_t sinceTime, int64_t boxId,
                      int64_t typeMask, const std::string& actor, const std::string& subject);
