// The account setup wizard's two pages: the lookup page (e-mail address and
// password; the provider is found by the lookup service) and the provider
// page (a provider from the list or a typed URL, user name and password).
// Each is built in code into a fresh window; labels are drawn into the
// background picture, fields and canvas buttons lie on top of it.
//
// GUI thread only: the page's widgets are one global record.
#pragma once
#include <cstdint>
#include <string>

#include "core/dpiscale.h"

struct SdkSession;

inline constexpr int64_t PAGE_LOOKUP = 3300;
inline constexpr int64_t PAGE_PROVIDER = 3301;
// The page windows' shortcuts arrive as these menu events.
inline constexpr int64_t WIZARD_MENU_RETURN = 999;    // Return, keypad Enter
inline constexpr int64_t WIZARD_MENU_ESCAPE = 998;    // Escape
inline constexpr int64_t WIZARD_MENU_PROVIDER = 997;  // Ctrl+M, Ctrl+O (lookup page)

// The widgets of the page shown last (0 for those it has not).
struct WizardPage {
  int64_t page = 0;          // PAGE_LOOKUP or PAGE_PROVIDER
  int64_t window = 0;
  int64_t loginName = 0;     // e-mail address (lookup page) or user name
  int64_t password = 0;
  int64_t selector = 0;      // provider page
  int64_t providerUrl = 0;   // provider page
  int64_t proxyButton = 0, loginButton = 0, forgotButton = 0, signUpButton = 0;
  ScaledLayout layout;
};
WizardPage& wizardPage();

// Build the page as the wizard window. 0 (the window is 0 when it could not
// be opened).
int64_t getConfig_openLookupPage();
int64_t getConfig_openProviderPage(SdkSession* session, const std::string& urlPrefill);
// Closes the page's window and releases its canvas buttons.
void getConfig_closePage();

// Where a canvas button of the page goes: the design units scaled like the
// fields (the buttons, their faces and fonts scale with the page).
struct WizardButtonPlace {
  int64_t x, y, width, height;
};
WizardButtonPlace wizardButtonPlace(int64_t x, int64_t y, int64_t width, int64_t height, float scale);
