// What the steps of a pulled event share: the event record as it is read and looked up, and the steps that leave it out, store it or pause outside the reply's transaction.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/json.h"
#include "store/dbconst.h"
#include "sync/pull/holdrule.h"

namespace pulledevent {

struct Event {
  int64_t boxId = 0;
  std::string boxName;
  int64_t nodeId = 0;
  int64_t id = 0;
  int64_t microTime = 0;
  int64_t type = 0;
  std::string email;
  std::string subject;
  int64_t subjectNodeId = 0;
  int64_t subjectNumber = 0;
  std::string detail1;
  std::string detail2;
  std::string cipher;
  int64_t userId = 0;
  int64_t subjectId = 0;
  int64_t state = 0;  // the row's events.state when stored
  int64_t fileState = 0;
  // The subject file's row as the event's own look-up read it, when nothing
  // could have changed it since (no pause, the same row).
  bool rowRead = false;
  std::string rowBoxName;
  std::string rowName;
  int64_t rowPerms = 0;
  int64_t rowServerId = 0;
};

// Leaves an event out under its numbers, so that the next request asks past
// it instead of bringing it back for ever. Nothing of it is stored.
int64_t leaveOut(const Event& e, const Json& record, const std::string& why);
// An event whose change to the disk fails for a reason that waiting will not
// mend: left out like an unusable one (so the box's pull goes on past it), and
// the user told once with the path.
int64_t setAside(const Event& e, const Json& record, const std::string& shownPath, int err);
// Stores the event's row; its id, or 0 when it was not stored.
int64_t storeEvent(const Event& e);
// Whether a change of one of `types` to the event's subject (a file, or a
// member for member events) that comes after the event in the provider's
// order was made here already.
bool laterChangeMade(const Event& e, std::initializer_list<int64_t> types);
// A text made only of decimal digits (at least one) that fits in 64 bits.
bool isDecimal(const std::string& text, int64_t* value);

// The steps of a file event (deleted, renamed, attributes changed, purged,
// unpublished) once the common steps found it is not this client's own.
int64_t fileEvent(Event& e, const Json& record);
// A file event that a later change of its file took the place of: kept in the
// history, and for a rename what every member's rename moved that nothing
// here moves (the rows in the trash below the path it left) follows it.
int64_t fileEventAsHistory(Event& e);

}  // namespace pulledevent
