#include "setup/setuphooks.h"

void installSetupHooks() {
  // The setup code has no procedure of its own in the layers below yet: the
  // account setup wizard and the update check's interface are added here.
}
