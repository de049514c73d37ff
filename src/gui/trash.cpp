#include "gui/trash.h"

#include <string>
#include <vector>

#include "core/dates.h"
#include "core/log.h"
#include "core/numbers.h"
#include "gui/boxtree.h"
#include "gui/mainwindow.h"
#include "box/folderlists.h"
#include "core/result.h"

int64_t updateBoxTrash(const treeEntry& entry) {
  MainWindowState& mw = mainWindowState();
  if (!mw.filesView) return RC_INVALID;
  // The rows go to the list as one vector: handed over whole, a fill of ten
  // thousand rows costs a fraction of putting them in one by one.
  std::vector<ListRow> rows;
  std::string size, date;
  (void)forEachTrashFile(entry.boxId, [&](const TrashRow& t) {
    std::string path(t.path);
    size = FormatSize1024(static_cast<double>(t.size));
    date = microTimeToLocal(t.deleted);
    ListRow& row = rows.emplace_back();
    row.image = mw.icons.document;
    row.text.reserve(path.size() + size.size() + date.size() + 3);
    row.text += '\n';
    row.text += path;
    row.text += '\n';
    row.text += size;
    row.text += '\n';
    row.text += date;
    VLOG(LL_FLOW, "Gadget: * " + path + " * " + size + " * " + date);
    treeEntry& e = mw.fileList.emplace_back();
    e.boxId = entry.boxId;
    e.boxName = entry.boxName;
    e.filePath = std::move(path);
    e.fileId = t.fileId;
    e.perms = t.perms;
    e.isTrash = 1;
  });
  mw.filesView->appendRows(std::move(rows));
  return 0;
}
