// What the main window's events mean: clicks on the tree, the tool bar and
// the tray icon, menu choices and shortcuts, moves, resizes and the close
// button.
#pragma once
#include <cstdint>

struct treeEntry;

// Handles the window event just taken (waitWindowEvent's result). 0.
int64_t mainEventHandler(int64_t event);
// The tray while a window of its own holds the main loop (the hook of
// setStandingInputHook): a right click opens the tray menu; a left click and
// "open" show the main window and bring the window that holds it to the
// front; Exit asks the program to end as a quit signal does, which ends that
// window's loop as its close does and then the program's. False (the event queues) while the main loop
// itself takes events, and for everything else.
bool trayWhileHeld(int64_t event, int64_t window, int64_t type, int64_t menuEntry);
// Reads the tree again and lays the columns out. 0.
int64_t refreshMainWindow();
// Opens a box, folder or file with the desktop's handler: its plain local
// path as one argument.
void openEntry(const treeEntry& entry);
// The invite window for the box of the tree's selected entry (the main
// window disabled meanwhile); without an entry it says that one is needed. 0.
int64_t inviteSelected(int64_t mainWindow);
// The members window for the box of the tree's selected entry; nothing
// without an entry. 0.
int64_t membersSelected(int64_t mainWindow);
// The properties window for the box of the tree's selected entry; nothing
// without an entry. 0.
int64_t propertiesSelected(int64_t mainWindow);
// The manage boxes window under the "Please wait..." overlay, the main
// window disabled meanwhile; the main window keeps moving, redrawing and
// serving the tray while the box list is fetched. 0.
int64_t openManageBoxes(int64_t mainWindow);

// The settings window over the main window (disabled meanwhile). 0.
int64_t openSettingsWindow(int64_t mainWindow);

// Menu events of the main window's popups and shortcuts.
enum MainMenuEvent : int64_t {
  MM_OPEN = 0,
  MM_INVITE = 1,
  MM_PROPERTIES = 2,
  MM_MEMBERS = 3,
  MM_SHOW_LINKS = 4,
  MM_PUBLISH = 5,
  MM_UNPUBLISH = 6,
  MM_LOCAL_ON = 7,
  MM_LOCAL_OFF = 8,
  MM_DELETE_PAST = 9,
  MM_VERSION_PUBLISH = 10,
  MM_VERSION_LOCAL_OFF = 11,
  MM_VERSION_OPEN = 12,
  MM_VERSION_SAVE = 13,
  MM_TRASH_OPEN = 15,
  MM_TRASH_SAVE = 16,
  MM_TRASH_DELETE = 17,
  MM_TRASH_RESTORE = 18,
  MM_TRAY_OPEN = 19,
  MM_TRAY_EXIT = 20,
  MM_DIAGNOSTICS = 22,
  MM_REFRESH = 23,
};
