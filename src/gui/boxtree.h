// The box tree: the user's boxes, their folders and each writable box's
// Recovery item, read from the database, kept in step with folder events and
// with the expanded state stored per folder row. Works on the main window's
// state through the ListView interface, so it runs headless in tests.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "store/dbconst.h"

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

// The box tree's items. A tree holds one item per folder of every box (a
// hundred thousand is not rare), so an item keeps only what the tree needs
// in a small record: its perms and stored state, its box (id and name once
// per box) and its path as a stretch of one shared text; entries are made
// from it on demand.
class TreeList {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The item as an entry (a copy: changing it changes nothing here).
  treeEntry operator[](size_t i) const;
  void clear();
  void reserve(size_t n) { items_.reserve(n); }
  void insert(size_t at, const treeEntry& e);
  void push_back(const treeEntry& e) { insert(items_.size(), e); }
  // Appends an item without making an entry first.
  void append(int64_t boxId, std::string_view boxName, std::string_view filePath, int64_t perms, int64_t fState,
              bool isTrash);
  // Removes the items [from, to).
  void erase(size_t from, size_t to);
  // Keeps the items whose flag is set, in their order.
  void keepOnly(const std::vector<uint8_t>& keep);
  // Puts the items in the tree's order: by box name (then id), each box's
  // items by compareTreeKeys of their paths, its Recovery item last.
  void sortTreeOrder();
  // Gives back the room kept for items and paths well beyond those there.
  void shrinkToFit();
  TreeList& operator=(std::initializer_list<treeEntry> entries);

  int64_t boxId(size_t i) const { return boxes_[items_[i].box].id; }
  const std::string& boxName(size_t i) const { return boxes_[items_[i].box].name; }
  // The box's number in this list: equal for two items of one box.
  uint32_t boxSlotOf(size_t i) const { return items_[i].box; }
  std::string_view filePath(size_t i) const { return {paths_.data() + items_[i].pathAt, items_[i].pathLen}; }
  bool isTrash(size_t i) const { return items_[i].isTrash != 0; }
  int64_t perms(size_t i) const { return items_[i].perms; }
  int64_t fState(size_t i) const { return items_[i].fState; }
  void setFState(size_t i, int64_t state) { items_[i].fState = state; }

  class const_iterator {
   public:
    const_iterator(const TreeList* list, size_t i) : list_(list), i_(i) {}
    treeEntry operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() { ++i_; return *this; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }
   private:
    const TreeList* list_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, items_.size()}; }

 private:
  struct Item {
    uint32_t pathAt = 0;  // the path: paths_[pathAt, pathAt + pathLen)
    uint32_t pathLen = 0;
    int64_t perms = 0;
    int64_t fState = 0;
    uint32_t box = 0;  // its box (id and name) in boxes_
    uint8_t isTrash = 0;
  };
  struct Box {
    int64_t id = 0;
    std::string name;
  };
  uint32_t boxSlot(int64_t id, std::string_view name);
  Item makeItem(int64_t boxId, std::string_view boxName, std::string_view filePath, int64_t perms, int64_t fState,
                bool isTrash);
  // Writes the paths of the items alone into a new text once the paths of
  // removed items take more room than those kept.
  void compactPaths();
  std::vector<Item> items_;
  std::vector<Box> boxes_;
  std::string paths_;       // the items' paths one after another, and those of removed ones
  size_t livePathBytes_ = 0;  // of them the items' own
};

// What identifies item `i` across inserts, removals and rebuilds: its box
// name and path, or the box name with a mark for a Recovery item; "" for no
// item. A row number would name whatever item stands there now.
std::string treeItemIdentity(const TreeList& list, int64_t i);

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
