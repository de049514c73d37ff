#include "sync/pull/dlrequests.h"

// Nothing is queued yet: the download thread does not take requests so far.
int64_t pullOpenRequests() { return 0; }
int64_t pullCheckVersions() { return 0; }
int64_t pullPastVersion() { return 0; }
int64_t pullContent() { return 0; }
