#include "setup/setuphooks.h"

#include "crypto/settings.h"
#include "gui/appeventhandler.h"
#include "gui/toolkit/toolkit.h"
#include "setup/updatedialogs.h"
#include "setup/wconfig.h"
#include "setup/wizard.h"

void installSetupHooks() {
  // With windows the wizard asks for the account; without them the account
  // setup stays the one that goes on without an account (headless runs).
  setAccountSetupProc([] { return toolkitReady() ? runAccountSetupWizard() : runAccountSetup(); });
  // The update check asks, tells and shows its progress through the windows
  // (a check is started only from the windows).
  setUpdateUi(guiUpdateUi());
  // The settings window: the main window's settings button and the password
  // check open it.
  setSettingsWindowHook([](int64_t parent, uint8_t* saved) { return wConfig(parent, saved); });
}
