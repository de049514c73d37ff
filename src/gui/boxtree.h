// The box tree: the user's boxes, their folders and each writable box's
// Recovery item, read from the database, kept in step with folder events and
// with the expanded state stored per folder row. Works on the main window's
// state through the ListView interface, so it runs headless in tests.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct aevEvent;
struct aevFileInfo;

// One tree item or file-list row.
struct treeEntry {
  int64_t boxId = 0;
  std::string boxName;
  std::string filePath;  // "/"-separated path in the box; empty for the box itself
  int64_t perms = 0;     // files.perms; 0 for a Recovery item
  int64_t fileId = 0;
  int64_t fState = 0;    // files.state (a tree entry: as the tree was read, for its expanded bit)
  int64_t vState = 0;
  std::string objectName;
  uint8_t isTrash = 0;
  uint8_t isPublished = 0;
  treeEntry* Next = nullptr;  // chains a selection; not owning
};

// files.state bit of a folder row: its item was expanded when the program closed.
inline constexpr int64_t FILE_TREE_EXPANDED = 0x1;

// Rebuilds the tree from the database; expand 1 also opens the folders
// stored as expanded. Folders that were open and the selected item keep
// their state by path. 0, or the query's code (the tree stays as it was).
int64_t loadTree(int64_t expand);
// Puts the item for `path` (box name and path in the box) at `position`,
// and after a new writable box its Recovery item.
void insertToTree(int64_t boxId, const aevFileInfo& info, const std::string& path, int64_t position);
// Applies a folder's "created", "deleted" or "box rename" event.
void updateTree(const aevEvent& event);
// Writes every folder item's expanded state into its row, in one transaction.
void scanTree();
// The selection of the active view: the tree's selected entry, or the chain
// of the file list's selected entries; nullptr when nothing is selected.
treeEntry* getFileEntryFromTree();
std::string getEntryPath(const treeEntry& entry);
std::string getEntryLocalPath(const treeEntry& entry);
std::string dumpTreeEntry(const treeEntry* entry);
std::string dumpFileInfo(const aevFileInfo& info);

// The order of the tree: the path's UTF-8 bytes with every "/" read as
// U+0001, so a folder's subfolders follow it before any sibling that shares
// its name as a prefix. <0, 0, >0.
int compareTreeKeys(std::string_view a, std::string_view b);
