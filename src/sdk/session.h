// The calling thread's SDK session with the provider, the program's one shared connection context, and the provider configuration that a login can bring.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct CurlContext;

// Makes the calling thread's session ready. A connected session of the thread
// is kept (reused = 1); otherwise a new one logs in with the settings
// providerUrl, providerData, vantixUser and vantixPass (reused = 0), and the
// operation that got reused 0 frees it with freeThreadSession when it ends.
// After a login appState.providerAllowsClient is accountAllowsBoxes(its member information).
// 0 when the thread has a connected session afterwards, else the SDK's error
// code (58: the provider cannot be reached; 10 and 18 also clear
// passwordValid and post the application event "check password"). On failure
// reused is not written.
[[nodiscard]] int64_t getSession(int64_t& reused);

// Whether the account may create boxes of its own: the login's member
// information names the product (any case). Every login sets
// appState.providerAllowsClient from it.
bool accountAllowsBoxes(const std::string& memberInfo);

// Frees the session cached in the calling thread's block and clears the
// field, so that the next getSession logs in again. Harmless without one.
void freeThreadSession();

// Makes sure one login has happened in this run (loginDone); a session made
// for it is not kept, a failure is not reported further. Returns 0.
int64_t ensureSession();

// The program's one connection context for the account's provider URL, made
// with the proxy in force for that URL and replaced when that proxy changes.
// Callers keep the returned reference for as long as they use the context, so
// a replaced context lives on until its last user lets go. Null when none
// could ever be made.
std::shared_ptr<const CurlContext> getCurlCtx();

// Applies a provider configuration (JSON text): the settings providerName,
// providerData, providerUrl, providerHomepage, confChkSum and publishLimit,
// the logo and the invitation templates in the data folder; then saves the
// settings. 0, or 99 with nothing changed when the text is not a JSON object.
int64_t applyProviderConfig(const std::string& configuration);

// Test seam: while installed, a new session is not logged in at the provider;
// the function's result stands for the login's result code (0 gives the thread
// a session marked connected). An empty function removes it.
using SessionLoginHook = std::function<int64_t()>;
void setSessionLoginHook(SessionLoginHook hook);

// The application identity that the client's sessions report at login. The
// version is the product's one version (the build defines VANTORO_VERSION),
// with the leading blank the login has always sent.
inline constexpr const char* SESSION_APP_NAME = "vantoro manager";
inline constexpr const char* SESSION_APP_VERSION = " " VANTORO_VERSION;
