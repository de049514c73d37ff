#include "gui/trash.h"

#include <string>
#include <vector>

#include "core/dates.h"
#include "core/log.h"
#include "core/numbers.h"
#include "gui/boxtree.h"
#include "gui/mainwindow.h"
#include "store/db.h"
#include "store/dbconst.h"

const char* boxTrashStatement() {
  // The newest deletion of every file comes from one pass over the events:
  // events have no index by subject, and asked per file the statement read
  // the whole table once for each deleted file.
  return "select f.name, (select v.size from versions v where v.fileId = f.id order by v.microTime = 0 desc, "
         "v.microTime desc, v.id desc limit 1), d.deleted, f.id, f.perms from files f join (select e.subjectId as "
         "id, max(e.microTime) as deleted from events e where e.type = ? group by e.subjectId) d on d.id = f.id "
         "where f.boxId = ? and 0 != f.perms & ? and 0 = f.state & ? and exists (select 1 from versions v where "
         "v.fileId = f.id) and d.deleted is not null order by f.name collate nocase";
}

int64_t updateBoxTrash(const treeEntry& entry) {
  MainWindowState& mw = mainWindowState();
  if (!mw.filesView) return RC_INVALID;
  // The date is the newest deletion and the size that of the newest
  // version, each read on its own: after delete, restore, delete a joined
  // row would pair any deletion with any version.
  int64_t rc = sqlQuery(boxTrashStatement(),
                        {EVENT_DELETED, entry.boxId, FILE_PERM_DELETED, FILE_SERVER_DELETE_REQUEST}, 0, 0);
  // The rows go to the list as one vector: handed over whole, a fill of ten
  // thousand rows costs a fraction of putting them in one by one.
  std::vector<ListRow> rows;
  std::string size, date;
  while (rc == 0 && sqlNext()) {
    std::string path = sqlText(0);
    size = FormatSize1024(static_cast<double>(sqlInt64(1)));
    date = microTimeToLocal(sqlInt64(2));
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
    e.fileId = sqlInt64(3);
    e.perms = sqlInt64(4);
    e.isTrash = 1;
  }
  (void)sqlFinish();
  mw.filesView->appendRows(std::move(rows));
  return 0;
}
