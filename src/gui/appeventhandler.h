// The GUI thread's reaction to the application events: it refreshes the
// views an event concerns, keeps the tray and the notices up to date and
// frees every event after handling.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/appevents.h"

// Handles and frees the event. 0.
int64_t handleAppEvent(std::unique_ptr<aevEvent> event);

// The stored account password is tried again; while the provider refuses it
// (10, 18) the user is told and the settings window opens. 1 when it works
// (again), 0 when the user left the settings window without saving (the quit
// flag is then set).
int64_t checkPasswordLoop();
// The settings window that checkPasswordLoop opens: (parent, saved) -> 0, or
// 99 when it cannot be built; *saved is 1 when the user saved. Without one the
// window counts as left without saving.
using SettingsWindowHook = std::function<int64_t(int64_t parent, uint8_t* saved)>;
void setSettingsWindowHook(SettingsWindowHook hook);
// Runs the installed settings window; 99 (nothing saved) without one.
int64_t runSettingsWindow(int64_t parent, uint8_t* saved);

// Set when the user answered the unsubscribe question with OK and "Do not ask
// again": later unsubscribes stop the synchronisation without asking, until
// the program ends (never stored).
extern bool dontAskUnsubscribe;

// The folder part of a path in a box: trailing slashes removed, then all up
// to the last "/" ("a/b/c.txt" gives "a/b", "c.txt" gives "").
std::string folderOfPath(const std::string& path);
// The tree path ("box/folder") whose file list a "modified" event for that
// file of that box changes.
std::string modifiedFolderPath(const std::string& boxName, const std::string& filePath);
// The log line's text for an event: name, file, stuff in upper-case hex.
std::string handlingLine(const aevEvent& event);
