// The download side of a pull pass: what the pull thread asks of it before and after it pulls.
#pragma once
#include <cstdint>

// Each works on the calling thread's database connection and queues download
// requests on its own; the pull thread does not look at their results.
int64_t pullOpenRequests();
int64_t pullCheckVersions();
int64_t pullPastVersion();
int64_t pullContent();
