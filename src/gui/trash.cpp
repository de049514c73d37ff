#include "gui/trash.h"

#include <string>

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
  ListView& view = *mw.filesView;
  int64_t row = view.count();
  std::string text;
  while (rc == 0 && sqlNext()) {
    const std::string path = sqlText(0);
    const std::string size = FormatSize1024(static_cast<double>(sqlInt64(1)));
    const std::string date = microTimeToLocal(sqlInt64(2));
    text = '\n';
    text += path;
    text += '\n';
    text += size;
    text += '\n';
    text += date;
    view.insert(row++, 0, text, mw.icons.document);
    VLOG(LL_FLOW, "Gadget: * " + path + " * " + size + " * " + date);
    treeEntry e;
    e.boxId = entry.boxId;
    e.boxName = entry.boxName;
    e.filePath = path;
    e.fileId = sqlInt64(3);
    e.perms = sqlInt64(4);
    e.isTrash = 1;
    mw.fileList.push_back(std::move(e));
  }
  (void)sqlFinish();
  return 0;
}
