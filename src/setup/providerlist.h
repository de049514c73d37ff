// The provider page's selector: the provider list from the maker's site,
// fetched once per run, and what choosing an entry does to the URL field.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>

struct SdkSession;

// Fills the provider page's selector. jsonText, when not empty, stands for
// the download; otherwise the first call of the run fetches the list with
// the session (with certificate checks, off the GUI thread) and later calls
// reuse what came. 0.
int64_t getConfig_loadProviders(SdkSession* session, const std::string& jsonText);
// For every event of the selector: 0 when its position changed (the URL
// field then shows the chosen provider's URL, locked, or the saved custom
// URL for "Custom Provider"), else the unchanged position.
int64_t updateStatusText();
// Puts the remembered position into a new page's selector; a provider
// chosen there earlier also brings its URL back, locked (a selector that
// names a provider beside a free, empty URL field would send the login
// elsewhere than it shows).
void showRememberedProvider();
// The selector position remembered for the run (0 = "Custom Provider").
int64_t rememberedProviderPosition();
// Tests: forget the list, the position and the custom URL.
void resetProviderListForTest();
