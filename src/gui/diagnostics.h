// Diagnostics mode, the main window's Ctrl+Alt+D: switched on after a
// question, the log goes verbose into tmp/; switched off, the cleaned
// archive is built and offered for saving.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <functional>

// Switches the mode on (after a yes) when it is off, or off (building and
// offering the archive) when it is on. 0.
int64_t doDiagnostics();

// The step that builds the archive (createCleanDbCopy), run on a worker
// thread. Tests put another in its place; an empty function restores it.
using DiagnosticsArchiveStep = std::function<int64_t()>;
void setDiagnosticsArchiveStep(DiagnosticsArchiveStep step);
