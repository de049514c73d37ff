// What the main window's popup menus do with the selected entries and
// versions, which of their items a selection allows, and what happens to
// files dropped onto the tree or the file list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct treeEntry;

// The items a selection allows: `butInvite` with contextMenu item 1, the
// contextMenu's file items and the trashMenu's save and delete items.
struct GuiStateFlags {
  bool invite = false;       // butInvite, contextMenu 1
  bool open = false;         // contextMenu 0
  bool showLinks = false;    // contextMenu 4
  bool publish = false;      // contextMenu 5
  bool unpublish = false;    // contextMenu 6
  bool localOn = false;      // contextMenu 7
  bool localOff = false;     // contextMenu 8
  bool deletePast = false;   // contextMenu 9
  bool trashSave = false;    // trashMenu 16
  bool trashDelete = false;  // trashMenu 17
  bool operator==(const GuiStateFlags&) const = default;
};

// The walk over a selection chain (by Next) with the user's role permission
// bits in the box; fromFiles: the menu opens for the file list.
GuiStateFlags guiStateFlags(const treeEntry* first, int64_t rolePerms, bool fromFiles);

// Enables the invite button and the popup items for the selection of
// `activeView`; `widget` is the list the event came from. One read of the
// box's credentials. 0.
int64_t updateGuiState(int64_t widget);

// Runs the popup item `menu` on the selection of `activeView` (and the
// selected version). false when the item is not one of the entry items.
bool entryMenuCommand(int64_t menu);

// Opens a file or folder entry with the desktop's handler; before a file
// that would run as a program the user is asked, and No opens nothing.
void openEntryAsked(const treeEntry& entry);

// The folder that files dropped onto `target` go into: the target's folder
// (a folder or box itself, else the folder it lies in), inside the box
// folder. false (logged at WARN) when it would lie outside.
bool dropTargetFolder(const treeEntry& target, std::string* out);
// A dropped file's target in that folder: its file part appended. false
// (logged at WARN) when the file part is empty, ".", ".." or holds a control
// character.
bool droppedTargetIn(const std::string& folder, const std::string& source, std::string* out);
// Both in one, for one file.
bool dropTargetPath(const treeEntry& target, const std::string& source, std::string* out);

// A drop onto `widget` (the tree or the file list) of `kind` (a DropKind)
// with the dropped local paths: each accepted file becomes a copy request
// on the drops queue. Other kinds add a notice. The number of requests queued.
int64_t dropFilesCommand(int64_t widget, int64_t kind, const std::vector<std::string>& paths);

// A right click or a double click on the file list that shows a popup menu
// (several rows, or a right click): true when it did.
bool filesMenuClick(int64_t type);
// A right click on the version details.
void detailsRightClick();
