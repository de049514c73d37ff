// Events are not stored yet: a reply's events stop the application of that
// reply, and since such a reply then counts as having no more records, the
// pull thread does not ask again at once.
#include "core/log.h"
#include "sync/pull/pulledevents.h"

int64_t pullEvent(int64_t boxId, const std::string& boxName, const std::string& /*boxKey*/, const Json& record) {
  VLOG(LL_WARN, "Events are not applied yet: box " + std::to_string(boxId) + " (" + boxName + ") event " +
                    jsonGetString(&record, "nodeId", "") + "/" + jsonGetString(&record, "id", ""));
  return 0;
}
