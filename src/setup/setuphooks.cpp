#include "setup/setuphooks.h"

#include "setup/updatedialogs.h"

void installSetupHooks() {
  // The update check asks, tells and shows its progress through the windows.
  setUpdateUi(guiUpdateUi());
}
