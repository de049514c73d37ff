#include "gui/boxtree.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/lang.h"
#include "core/log.h"
#include "gui/mainwindow.h"
#include "store/boxcreds.h"
#include "box/folderlists.h"
#include "store/dbconst.h"

namespace {

constexpr int64_t kRecoveryText = 117;
// Beyond this many rows the tree's list grows as it fills.
constexpr int64_t kMostItemsReserved = int64_t{1} << 21;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

int64_t levelOf(std::string_view path) { return static_cast<int64_t>(std::count(path.begin(), path.end(), '/')); }

std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// compareTreeKeys(path, the item's path) without making the item's path.
int compareWithItem(std::string_view path, const TreeList& list, size_t item) {
  const std::string& boxName = list.boxName(item);
  const std::string_view filePath = list.filePath(item);
  const size_t box = boxName.size();
  const size_t total = filePath.empty() ? box : box + 1 + filePath.size();
  auto at = [&](size_t i) -> unsigned char {
    char c = i < box ? boxName[i] : i == box ? '/' : filePath[i - box - 1];
    return c == '/' ? 1 : static_cast<unsigned char>(c);
  };
  const size_t n = std::min(path.size(), total);
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = path[i] == '/' ? 1 : static_cast<unsigned char>(path[i]), y = at(i);
    if (x != y) return x < y ? -1 : 1;
  }
  return path.size() == total ? 0 : path.size() < total ? -1 : 1;
}

void addRecovery(MainWindowState& mw, int64_t position, int64_t boxId, const std::string& boxName) {
  mw.treeView->insert(position, 1, appText(kRecoveryText), mw.icons.recovery);
  treeEntry e;
  e.boxId = boxId;
  e.boxName = boxName;
  e.isTrash = 1;
  mw.treeList.insert(static_cast<size_t>(position), e);
}

// The index of the live (not Recovery) item with this box name and path; -1.
int64_t findEntry(const TreeList& list, const std::string& boxName, const std::string& filePath) {
  for (size_t i = 0; i < list.size(); ++i)
    if (!list.isTrash(i) && list.filePath(i) == filePath && list.boxName(i) == boxName) return static_cast<int64_t>(i);
  return -1;
}

void deleteFromTree(MainWindowState& mw, const aevFileInfo& info) {
  VLOG(LL_VERB, "Looking to delete: [" + dumpFileInfo(info) + "]");
  int64_t index = findEntry(mw.treeList, info.boxName, trimTrailingSlashes(info.filePath));
  if (index < 0) return;
  int64_t n = mw.treeView->remove(index);
  n = std::min<int64_t>(n, static_cast<int64_t>(mw.treeList.size()) - index);
  if (isLogLevel(LL_VERB))
    for (int64_t k = 0; k < n; ++k) {
      treeEntry gone = mw.treeList[static_cast<size_t>(index + k)];
      VLOG(LL_VERB, "Deleting [" + dumpTreeEntry(&gone) + "] from position:" + std::to_string(index + k));
    }
  mw.treeList.erase(static_cast<size_t>(index), static_cast<size_t>(index + n));
}

void createInTree(MainWindowState& mw, const aevFileInfo& given) {
  VLOG(LL_VERB, "Looking to create: [" + dumpFileInfo(given) + "]");
  aevFileInfo info = given;
  info.filePath = trimTrailingSlashes(info.filePath);
  std::string path = trimTrailingSlashes(info.filePath.empty() ? info.boxName : info.boxName + "/" + info.filePath);
  // A folder goes below its parent item: without the box's or the parent
  // folder's item (its own event is still on the way) an insert here would
  // hang it below another item, so the tree is read again instead.
  if (!info.filePath.empty()) {
    size_t slash = info.filePath.rfind('/');
    std::string parent = slash == std::string::npos ? "" : info.filePath.substr(0, slash);
    if (findEntry(mw.treeList, info.boxName, parent) < 0) {
      VLOG(LL_VERB, "No parent item for [" + path + "]: reading the tree again");
      (void)loadTree(0);
      return;
    }
  }
  // One walk over the list; each entry is compared in place, without making
  // its path, so an event costs no allocation per entry.
  const bool verbose = isLogLevel(LL_VERB);
  const TreeList& list = mw.treeList;
  for (size_t i = 0;; ++i) {
    if (i == list.size()) {
      VLOG(LL_VERB, "idx:" + std::to_string(i) + " [to append]");
      insertToTree(info.boxId, info, path, static_cast<int64_t>(i));
      return;
    }
    int before = i > 0 ? compareWithItem(path, list, i - 1) : compareTreeKeys(path, "");
    int after = list.isTrash(i) && list.boxName(i) == info.boxName ? -1 : compareWithItem(path, list, i);
    if (verbose)
      VLOG(LL_VERB, "listIndex:" + std::to_string(i) + " lastPath: [" + (i > 0 ? getEntryPath(list[i - 1]) : "") +
                        "] nextPath: [" + getEntryPath(list[i]) + "] cmpBefore:" + std::to_string(before) +
                        " cmpAfter:" + std::to_string(after));
    if (after == 0) {
      VLOG(LL_VERB, "entry already exists");
      return;
    }
    if (before > 0 && after < 0) {
      insertToTree(info.boxId, info, path, static_cast<int64_t>(i));
      return;
    }
  }
}

void renameInTree(MainWindowState& mw, const aevFileInfo& info) {
  VLOG(LL_VERB, "Change box name of:" + std::to_string(info.boxId) + " to " + info.boxName);
  std::vector<std::string> paths;
  std::string oldName;
  const TreeList& list = mw.treeList;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list.isTrash(i)) continue;
    if (list.boxId(i) == info.boxId) {
      if (paths.empty()) oldName = list.boxName(i);
      paths.emplace_back(list.filePath(i));
    } else if (!paths.empty()) {
      break;
    }
  }
  if (paths.empty()) return;
  aevFileInfo gone;
  gone.boxId = info.boxId;
  gone.boxName = oldName;
  gone.perms = FILE_PERM_FOLDER;
  gone.isFolder = 1;
  deleteFromTree(mw, gone);
  for (const std::string& p : paths) {
    aevFileInfo made;
    made.boxId = info.boxId;
    made.boxName = info.boxName;
    made.filePath = p;
    made.perms = FILE_PERM_FOLDER;
    made.isFolder = 1;
    createInTree(mw, made);
  }
}

}  // namespace

// A Recovery item's path is the box's own: the mark keeps the two apart.
std::string treeItemIdentity(const TreeList& list, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(list.size())) return "";
  const size_t at = static_cast<size_t>(i);
  const std::string& box = list.boxName(at);
  const std::string_view path = list.filePath(at);
  if (list.isTrash(at)) return "\x02" + box;
  std::string out = box;
  if (!path.empty()) out.append("/").append(path);
  return out;
}

int compareTreeKeys(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a[i] == '/' ? 1 : static_cast<unsigned char>(a[i]);
    unsigned char y = b[i] == '/' ? 1 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

std::string getEntryPath(const treeEntry& entry) {
  return entry.filePath.empty() ? entry.boxName : entry.boxName + "/" + entry.filePath;
}

std::string getEntryLocalPath(const treeEntry& entry) {
  std::string path = getSetting("boxRoot") + entry.boxName + "/" + entry.filePath;
  if ((entry.perms & FILE_PERM_FOLDER) && (path.empty() || path.back() != '/')) path += "/";
  return path;
}

std::string dumpTreeEntry(const treeEntry* e) {
  if (!e) return "";
  return "boxId:" + std::to_string(e->boxId) + " boxName:" + e->boxName + " filePath:" + e->filePath +
         " perms:" + hex(static_cast<uint64_t>(e->perms)) + " fState:" + hex(static_cast<uint64_t>(e->fState)) +
         " vState:" + hex(static_cast<uint64_t>(e->vState)) + " objectName:" + e->objectName +
         " isTrash:" + std::to_string(e->isTrash) + " Next:" + hex(reinterpret_cast<uintptr_t>(e->Next));
}

std::string dumpFileInfo(const aevFileInfo& info) {
  return "boxId:" + std::to_string(info.boxId) + " boxName:" + info.boxName + " filePath:" + info.filePath +
         " perms:" + hex(static_cast<uint64_t>(info.perms));
}

namespace {

// The tree's items as the database holds them now, in the tree's order:
// every live folder of every box the user is a member of, and after each
// writable box's folders its Recovery item. A folder whose box or parent
// folder is not there cannot be placed (it would land below another item)
// and is left out. `owners`[slot]: the user owns the box of that slot.
int64_t readTreeItems(TreeList& items, std::vector<uint8_t>& owners) {
  // The boxes first, then their folder rows in the table's order: a join
  // would look the box, member and role up again for every folder, and the
  // tree's order is made below, in memory, where sorting the paths costs a
  // fraction of the database's sort by a computed key.
  struct BoxRole {
    std::string name;
    int64_t roleId = 0, rolePerms = 0;
  };
  std::unordered_map<int64_t, BoxRole> boxes;
  {
    std::vector<OwnBoxRole> own;
    if (int64_t rc = listOwnBoxRoles(own); rc != 0) return rc;
    for (OwnBoxRole& b : own) boxes[b.boxId] = {std::move(b.name), b.roleId, b.rolePerms};
  }
  if (boxes.empty()) return 0;
  // Room for every row at once, from the highest row number (a bound of
  // the folder rows read without a scan) and the Recovery items: a list of a
  // hundred thousand items grown by doubling writes itself anew into fresh
  // memory over and over. Room not written to costs no memory.
  items.reserve(static_cast<size_t>(std::clamp<int64_t>(highestFileId(), 0, kMostItemsReserved)) + 1024);
  int64_t lastId = 0;
  const BoxRole* box = nullptr;  // of lastId
  const int64_t rc = forEachLiveFolder([&](int64_t boxId, std::string_view name, int64_t state, int64_t perms) {
    if (!box || boxId != lastId) {
      auto it = boxes.find(boxId);
      box = it == boxes.end() ? nullptr : &it->second;
      lastId = boxId;
    }
    if (!box) return;  // a deleted box, or one the user is no member of
    items.append(boxId, box->name, name, perms, state, false);
    if (!name.empty()) return;
    const uint32_t slot = items.boxSlotOf(items.size() - 1);
    if (owners.size() <= slot) owners.resize(slot + 1, 0);
    owners[slot] = box->roleId == ROLE_OWNER ? 1 : 0;
    if (box->rolePerms & PERM_WRITE) items.append(boxId, box->name, "", 0, 0, true);
  });
  if (rc != 0) return rc;
  items.sortTreeOrder();

  std::vector<uint8_t> keep(items.size(), 1);
  std::vector<std::string_view> parents;  // parents[l]: the path of the last item l deep in the box
  uint32_t parentsBox = UINT32_MAX;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items.isTrash(i)) continue;
    const std::string_view path = items.filePath(i);
    const uint32_t box = items.boxSlotOf(i);
    if (path.empty()) {
      parents.assign(1, path);
      parentsBox = box;
      continue;
    }
    const size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
    const size_t slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (box != parentsBox || parents.size() < depth || parents[depth - 1] != parent) {
      VLOG(LL_WARN, "Folder [" + items.boxName(i) + "/" + std::string(path) + "] has no parent item: left out of the tree");
      keep[i] = 0;
      continue;
    }
    parents.resize(depth);
    parents.push_back(path);
  }
  items.keepOnly(keep);
  items.shrinkToFit();
  return 0;
}

}  // namespace

int64_t loadTree(int64_t expand) {
  MainWindowState& mw = mainWindowState();
  if (!mw.treeView) return RC_INVALID;
  VLOG(LL_VERB, "Reading initial db files into gadget");
  // A failing statement fails here, before the tree is touched.
  TreeList fresh;
  std::vector<uint8_t> owners;
  if (int64_t rc = readTreeItems(fresh, owners); rc != 0) return rc;

  // What the user had open and selected comes back by path: an index would
  // hand it to whatever item now stands there.
  ListView& view = *mw.treeView;
  std::set<std::string> wasOpen;
  std::string wasSelected;
  int64_t sel = view.selected();
  if (sel >= 0 && sel < static_cast<int64_t>(mw.treeList.size()))
    wasSelected = treeItemIdentity(mw.treeList, sel);
  for (size_t i = 0; i < mw.treeList.size() && static_cast<int64_t>(i) < view.count(); ++i)
    if (view.expanded(static_cast<int64_t>(i))) wasOpen.insert(treeItemIdentity(mw.treeList, static_cast<int64_t>(i)));

  view.beginFill();
  view.clear();
  mw.treeList = std::move(fresh);
  const TreeList& list = mw.treeList;
  const std::string recovery = appText(kRecoveryText);
  std::vector<int64_t> toOpen;
  view.appendTreeRows(list.size(), [&](size_t i) {
    ListView::TreeRowSpec r;
    if (list.isTrash(i)) {
      r.level = 1;
      r.text = recovery;
      r.icon = mw.icons.recovery;
      return r;
    }
    const std::string_view path = list.filePath(i);
    if (path.empty()) {
      const uint32_t slot = list.boxSlotOf(i);
      r.text = list.boxName(i);
      r.icon = slot < owners.size() && owners[slot] ? mw.icons.ownerBox : mw.icons.box;
    } else {
      const size_t slash = path.rfind('/');
      r.level = static_cast<int64_t>(std::count(path.begin(), path.end(), '/')) + 1;
      r.text = slash == std::string_view::npos ? path : path.substr(slash + 1);
      r.icon = mw.icons.folder;
    }
    // The stored expanded bit is kept as read: scanTree writes only what differs.
    if ((expand == 1 && (list.fState(i) & FILE_TREE_EXPANDED)) ||
        (!wasOpen.empty() && wasOpen.count(treeItemIdentity(list, static_cast<int64_t>(i)))))
      toOpen.push_back(static_cast<int64_t>(i));
    return r;
  });
  view.endFill();

  for (int64_t i : toOpen) view.expand(i, true);
  int64_t select = -1;
  if (!wasSelected.empty())
    for (size_t i = 0; i < list.size(); ++i)
      if (treeItemIdentity(list, static_cast<int64_t>(i)) == wasSelected) {
        select = static_cast<int64_t>(i);
        break;
      }
  if (select >= 0) view.select(select);
  aevPush(AEV_SELECTION, 0, "");
  return 0;
}

void insertToTree(int64_t boxId, const aevFileInfo& info, const std::string& path, int64_t position) {
  MainWindowState& mw = mainWindowState();
  if (!mw.treeView) return;
  int64_t level = levelOf(path);
  std::string text = lastComponent(path);
  int64_t icon = mw.icons.folder;
  BoxCredentials creds;
  bool writable = false;
  if (level == 0) {
    creds.boxId = boxId;
    bool known = loadBoxCredentials(creds) == 0;
    icon = known && creds.roleId == ROLE_OWNER ? mw.icons.ownerBox : mw.icons.box;
    writable = known && (creds.perms & PERM_WRITE);
  }
  VLOG(LL_VERB, "Inserting [" + std::to_string(boxId) + "] [" + path + "] as [" + text +
                    "] at position:" + std::to_string(position) + " level:" + std::to_string(level));
  position = std::clamp<int64_t>(position, 0, static_cast<int64_t>(mw.treeList.size()));
  mw.treeView->insert(position, level, text, icon);
  treeEntry e;
  e.boxId = boxId;
  e.boxName = info.boxName;
  e.filePath = info.filePath;
  e.perms = info.perms;
  mw.treeList.insert(static_cast<size_t>(position), e);
  if (writable) addRecovery(mw, position + 1, boxId, info.boxName);
}

void updateTree(const aevEvent& event) {
  MainWindowState& mw = mainWindowState();
  const aevFileInfo* info = event.payload.get<aevFileInfo>();
  VLOG(LL_VERB, "Event [" + aevTypeName(event.type) + "] on [" + event.file + "] " +
                    (info ? dumpFileInfo(*info) : std::string("without payload")));
  if (!info || !mw.treeView) return;
  if (event.type == AEV_DELETED) deleteFromTree(mw, *info);
  if (event.type == AEV_CREATED) createInTree(mw, *info);
  if (event.type == AEV_BOX_RENAME) renameInTree(mw, *info);
}

void scanTree() {
  MainWindowState& mw = mainWindowState();
  if (!mw.treeView) return;
  ListView& view = *mw.treeView;
  TreeList& list = mw.treeList;
  // Only the items whose bit differs from what was read (or last written).
  std::vector<FolderExpanded> changed;
  std::vector<size_t> at;
  for (size_t i = 0; i < list.size() && static_cast<int64_t>(i) < view.count(); ++i) {
    if (list.isTrash(i)) continue;
    bool open = view.expanded(static_cast<int64_t>(i));
    VLOG(LL_VERB, "item:" + std::to_string(i) + " [" + view.text(static_cast<int64_t>(i)) + "] is:" +
                      (open ? "expanded" : "collapsed"));
    if (((list.fState(i) & FILE_TREE_EXPANDED) != 0) == open) continue;
    changed.push_back({list.boxId(i), std::string(list.filePath(i)), open});
    at.push_back(i);
  }
  if (changed.empty() || storeFoldersExpanded(changed) != 0) return;
  for (size_t k = 0; k < changed.size(); ++k)
    if (changed[k].written)
      list.setFState(at[k], (list.fState(at[k]) & ~FILE_TREE_EXPANDED) | (changed[k].expanded ? FILE_TREE_EXPANDED : 0));
}

treeEntry* getFileEntryFromTree() {
  MainWindowState& mw = mainWindowState();
  treeEntry* first = nullptr;
  int64_t index = -1;
  if (mw.activeView == mw.tree && mw.treeView) {
    index = mw.treeView->selected();
    if (index >= 0 && index < static_cast<int64_t>(mw.treeList.size())) {
      mw.treeSelection = mw.treeList[static_cast<size_t>(index)];
      first = &mw.treeSelection;
    }
  } else if (mw.activeView == mw.files && mw.filesView) {
    treeEntry* last = nullptr;
    for (int64_t row : mw.filesView->selectedRows()) {
      if (row < 0 || row >= static_cast<int64_t>(mw.fileList.size())) continue;
      treeEntry* e = &mw.fileList[static_cast<size_t>(row)];
      e->Next = nullptr;
      if (last)
        last->Next = e;
      else
        first = e, index = row;
      last = e;
    }
  }
  VLOG(LL_VERB, "idx: " + std::to_string(index) + " entry: " + dumpTreeEntry(first));
  return first;
}

treeEntry TreeList::operator[](size_t i) const {
  const Item& item = items_[i];
  treeEntry e;
  e.boxId = boxes_[item.box].id;
  e.boxName = boxes_[item.box].name;
  e.filePath = filePath(i);
  e.perms = item.perms;
  e.fState = item.fState;
  e.isTrash = item.isTrash;
  return e;
}

void TreeList::clear() {
  items_.clear();
  boxes_.clear();
  paths_.clear();
  livePathBytes_ = 0;
}

uint32_t TreeList::boxSlot(int64_t id, std::string_view name) {
  // Items come box by box: the last box is nearly always the one.
  auto same = [&](const Box& b) { return b.id == id && b.name == name; };
  if (!boxes_.empty() && same(boxes_.back())) return static_cast<uint32_t>(boxes_.size() - 1);
  for (size_t i = 0; i < boxes_.size(); ++i)
    if (same(boxes_[i])) return static_cast<uint32_t>(i);
  boxes_.push_back({id, std::string(name)});
  return static_cast<uint32_t>(boxes_.size() - 1);
}

TreeList::Item TreeList::makeItem(int64_t boxId, std::string_view boxName, std::string_view filePath, int64_t perms,
                                  int64_t fState, bool isTrash) {
  if (paths_.size() > 2 * livePathBytes_ + 4096) compactPaths();
  Item item;
  item.pathAt = static_cast<uint32_t>(paths_.size());
  item.pathLen = static_cast<uint32_t>(filePath.size());
  paths_.append(filePath);
  livePathBytes_ += filePath.size();
  item.perms = perms;
  item.fState = fState;
  item.box = boxSlot(boxId, boxName);
  item.isTrash = isTrash ? 1 : 0;
  return item;
}

void TreeList::append(int64_t boxId, std::string_view boxName, std::string_view filePath, int64_t perms,
                      int64_t fState, bool isTrash) {
  items_.push_back(makeItem(boxId, boxName, filePath, perms, fState, isTrash));
}

void TreeList::insert(size_t at, const treeEntry& e) {
  Item item = makeItem(e.boxId, e.boxName, e.filePath, e.perms, e.fState, e.isTrash != 0);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(at, items_.size())), item);
}

void TreeList::erase(size_t from, size_t to) {
  to = std::min(to, items_.size());
  if (from >= to) return;
  for (size_t i = from; i < to; ++i) livePathBytes_ -= items_[i].pathLen;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(from), items_.begin() + static_cast<std::ptrdiff_t>(to));
}

void TreeList::keepOnly(const std::vector<uint8_t>& keep) {
  size_t out = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i < keep.size() && keep[i])
      items_[out++] = items_[i];
    else
      livePathBytes_ -= items_[i].pathLen;
  }
  items_.resize(out);
}

void TreeList::sortTreeOrder() {
  // Boxes by name, then id (two boxes may share a name): each slot's rank.
  std::vector<uint32_t> order(boxes_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = boxes_[a].name.compare(boxes_[b].name);
    return c != 0 ? c < 0 : boxes_[a].id < boxes_[b].id;
  });
  std::vector<uint32_t> rank(boxes_.size());
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<uint32_t>(i);
  std::sort(items_.begin(), items_.end(), [&](const Item& a, const Item& b) {
    if (a.box != b.box) return rank[a.box] < rank[b.box];
    if (a.isTrash != b.isTrash) return a.isTrash < b.isTrash;
    return compareTreeKeys({paths_.data() + a.pathAt, a.pathLen}, {paths_.data() + b.pathAt, b.pathLen}) < 0;
  });
}

void TreeList::compactPaths() {
  std::string kept;
  kept.reserve(livePathBytes_);
  for (Item& item : items_) {
    const size_t at = kept.size();
    kept.append(paths_, item.pathAt, item.pathLen);
    item.pathAt = static_cast<uint32_t>(at);
  }
  paths_.swap(kept);
  livePathBytes_ = paths_.size();
}

void TreeList::shrinkToFit() {
  // A copy costs as much fresh memory as it keeps: only room well beyond
  // what is used goes back (room never written to is no memory anyway).
  if (items_.capacity() > items_.size() + items_.size() / 4 + 1024) items_.shrink_to_fit();
  if (paths_.size() > livePathBytes_)
    compactPaths();
  else if (paths_.capacity() > 2 * paths_.size() + 4096)
    paths_.shrink_to_fit();
}

TreeList& TreeList::operator=(std::initializer_list<treeEntry> entries) {
  clear();
  for (const treeEntry& e : entries) push_back(e);
  return *this;
}
