// The upload thread: publishes the versions the push thread hands over, and finishes version posts parked in uploads/.
#pragma once
#include <cstdint>

struct AppState;
struct ulRequest;

// The thread body ("tUpload"): waits for a request at most until 10000 ms
// after the start of the cycle, publishes and frees what it took, then runs
// ulPrepareResume and ulDoResume. Ends on the quit flag.
void ulThread(AppState* state);

// Publishes one version: the published event with the version's content from
// the object store, then the publish bits of the file's versions. 77 without a
// box id or link; the credentials' code when the box cannot be loaded; else
// the code of the last statement.
int64_t ulPublish(const ulRequest& request);

// Gives every parked post still named by its object name the id of its
// version row, writing that row first from the folder's "posting" record and
// "cipher" when a crash left it unwritten. Returns 0.
int64_t ulPrepareResume();

// Sends the remaining chunks of every parked post named by a version id.
// Junk names are deleted, object names without a row left alone. A refusal
// that trying again at once cannot heal (47, a gap in the chunks) is retried
// after a growing pause and told to the user once per file and run. Returns 0.
int64_t ulDoResume();

// Forgets the pauses and the told files of this run (tests).
void ulForgetRetries();
