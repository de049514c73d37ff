// Starting the update check with the product's proxy values, and storing when it last ran.
#pragma once
#include <cstdint>
#include <string>

struct ProxySettings;

// Starts the update check: with force 1 now and in the foreground (a refusal is
// shown), with force 0 as an automatic check that runs only when at least 7 days
// passed since the setting lastUpdate. Returns 0.
int64_t runUpdateCheck(bool force);

// Completion of an update check: stores the current local time (seconds) in
// lastUpdate, saves the settings and, when the result is 1 (a package was
// handed over for installation), sets the quit flag.
void au_saveLastUpdate(int64_t result);

// The update check itself (app/update/autoupdate.cpp). lastCheck is the time
// of the last check in local seconds (0 = check now); automatic checks are
// quiet (only the question is shown); expectedMiB is the package's expected
// size (0 = not known).
using UpdateDone = void (*)(int64_t result);
void au_CheckForUpdate(int64_t lastCheck, const std::string& product, const ProxySettings& proxy,
                       UpdateDone done, bool automatic, int64_t expectedMiB);
