#include "gui/roles.h"

#include <string>

#include "core/lang.h"
#include "core/log.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "gui/toolkit/toolkit.h"

int64_t loadRoles(int64_t widget, int64_t roleId) {
  clearWidgetItems(widget);
  // Server-defined roles (serverId set) are not offered here; the owner's
  // role is never given away.
  (void)sqlQuery("select id, boxLangId from roles where serverId is null and id != " + std::to_string(ROLE_OWNER) +
                     " order by perms",
                 {}, 0, 0);
  int64_t selected = 0, n = 0;
  while (sqlNext()) {
    const int64_t id = sqlInt64(0), langId = sqlInt64(1);
    (void)addWidgetItem(widget, n, appText(langId));
    setWidgetItemData(widget, n, id);
    if (id == roleId) selected = n;
    VLOG(LL_VERB, "idx:" + std::to_string(n) + " roleId:" + std::to_string(id) + " langId: [" +
                      std::to_string(langId) + "]");
    ++n;
  }
  (void)sqlFinish();
  setWidgetState(widget, selected);
  return 0;
}
