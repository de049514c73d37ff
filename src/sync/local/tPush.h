// The push thread: carries boxes, members, events and unpublish requests made in the windows to the provider, and hands publish requests to the upload thread.
#pragma once
#include <cstdint>

struct AppState;

// The thread body ("tPush"): a pass at once, then every 60000 ms from the
// start of the last pass, or as soon as appState.pushNow is raised; after each
// pass a pull is asked for every box that got a member, event or unpublish
// event. Ends on the quit flag.
void pushThread(AppState* state);

// One pass: the five steps below in order, each only when the one before
// returned 1. Collects box uids in the thread's pushList. Returns 0.
int64_t pushPass();

// The steps; each returns 1 (go on with the pass) or 0 (stop it).
// One new box a pass; the provider's answer is kept when it cannot be stored,
// so that the box is stored by the next pass instead of being made again.
int64_t pushBoxes();
// Every member not yet invited, oldest first, of boxes where the own role may write.
int64_t pushUsers();
// Every event not yet posted whose subject the provider knows, oldest first.
int64_t pushEvents();
// An unpublish event for every file that carries the unpublish request.
int64_t pushUnpublishRequests();
// An upload request for every confirmed version with a publish request not yet handed over.
int64_t pushPublishRequests();

// Forgets the kept provider answers of boxes whose identity could not be stored (tests).
void pushForgetKeptBoxes();
