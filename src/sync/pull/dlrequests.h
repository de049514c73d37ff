// Download requests: the record of one version to fetch, and the four selectors that queue the versions that are due.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/queue.h"

// One queued file version. Made zero-filled by a selector; the download queue
// owns it until the download thread pops it.
struct dlRequest {
  int64_t boxId = 0;
  std::string boxName;
  int64_t fileState = 0;
  std::string fileName;  // path inside the box
  int64_t perms = 0;     // the file row's perms (0 from pullContent); 0x800000 once found deleted
  int64_t versionId = 0;
  std::string objName;
  int64_t size = 0;
  std::string modDate;
  std::string chkSum;
  uint8_t cacheOnly = 0;  // 1: into the object store only
  int64_t versionState = 0;
};

// The request as one log line (perms and modDate are left out).
std::string dlRequestText(const dlRequest& request);

// Logs "Deleting request ..." and frees the request. Returns 0.
int64_t dlFree(std::unique_ptr<dlRequest> request);
// dlFree as the download queue's free procedure.
void dlFreeQueued(QueueItem item);

// The selectors, run by the pull thread on its own connection; each queues
// what it finds on appState.downloadQueue. Their results carry nothing.
//   pullContent: the newest version of each subscribed live file, at least 8 s old.
//   pullOpenRequests: versions whose restore was asked for (deleted files too).
//   pullCheckVersions: fetched versions that the file on disk does not hold yet.
//   pullPastVersion: one kept older version per pass.
// Versions marked corrupt are never selected.
int64_t pullContent();
int64_t pullOpenRequests();
int64_t pullCheckVersions();
int64_t pullPastVersion();

// Whether a group of selectors may find anything its last run on this
// thread's connection did not: the database changed since (any connection's
// commit, or this connection's own writes), or pullContent may still have held
// a version back for its age. The pull thread skips a group that is not due,
// so that an idle client does not read every version row each pass. A new
// gate is due.
struct SelectorGate {
  int64_t dataVersion = -1;
  int64_t ownChanges = -1;
  int64_t youngUntil = 0;  // while not 0: unix seconds up to which the newest version is under 8 s old
};
bool selectorsDue(SelectorGate& gate);

// The timer deadline (timerMs) at which the oldest version that pullContent
// holds back for its age turns old enough; 0 when none is held back (the
// gate's newest version is not young). The pull thread's wait ends there, so
// a fresh version is queued when it comes of age, not at the next pass.
int64_t contentDueAt(const SelectorGate& gate);
