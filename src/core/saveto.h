// Saving a copy of a file where the user chooses: the window that asks is installed by the GUI.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Lets the user choose where to save a copy of `source` (offering
// `suggestedName`, the file's path in the box) and copies it there. Runs on
// the thread "main" only. 0 saved or cancelled; 70 the copy failed.
int64_t saveTo(const std::string& source, const std::string& suggestedName);
// The window that plays the user's part in saveTo; the GUI installs its save
// requester here. Without one nothing is saved (as if cancelled).
using SaveToHandler = std::function<int64_t(const std::string& source, const std::string& suggestedName)>;
void setSaveToHandler(SaveToHandler handler);
