// The GUI thread's reaction to the application events: it refreshes the
// views an event concerns, keeps the tray and the notices up to date and
// frees every event after handling.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/appevents.h"

// Handles and frees the event. Events this window does not handle yet go
// the way the program takes without windows (logged and freed). 0.
int64_t handleAppEvent(std::unique_ptr<aevEvent> event);

// The folder part of a path in a box: trailing slashes removed, then all up
// to the last "/" ("a/b/c.txt" gives "a/b", "c.txt" gives "").
std::string folderOfPath(const std::string& path);
// The tree path ("box/folder") whose file list a "modified" event for that
// file of that box changes.
std::string modifiedFolderPath(const std::string& boxName, const std::string& filePath);
// The log line's text for an event: name, file, stuff in upper-case hex.
std::string handlingLine(const aevEvent& event);
