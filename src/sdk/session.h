// The calling thread's SDK session with the provider: made on demand, cached in the thread's block, freed by the operation that made it.
#pragma once
#include <cstdint>
#include <functional>

// Makes the calling thread's session ready. An existing valid session is kept
// (reused = 1); otherwise a new one logs in with the settings providerUrl,
// providerData, vantixUser and vantixPass (reused = 0), and the operation that
// got reused 0 frees it with freeThreadSession when it ends. 0 when the thread
// has a session afterwards, else the SDK's error code (58: the provider cannot
// be reached).
[[nodiscard]] int64_t getSession(int64_t& reused);

// Frees the session cached in the calling thread's block and clears the
// field, so that the next getSession logs in again. Harmless without one.
void freeThreadSession();

// Test seam: while installed, a new session is not made by the SDK's login but
// by this function, whose result stands for the login's result code. An empty
// function removes it.
using SessionLoginHook = std::function<int64_t()>;
void setSessionLoginHook(SessionLoginHook hook);
