// The update check's windows: its question and messages, the progress window while it fetches and downloads, and the program's windows held still meanwhile.
#pragma once
#include "app/update/updateui.h"

// The interface the update check uses in the GUI (installSetupHooks installs it).
UpdateUi guiUpdateUi();
