/*
 * Rebuilds a combo box from the list of assignable roles: the old items go first, then each role
 * is added under a running index, which is also how the item to select is remembered.
 */
#include "gui/roles.h"

#include <string>
#include <vector>

#include "core/lang.h"
#include "core/log.h"
#include "box/listing.h"
#include "gui/toolkit/toolkit.h"

int64_t loadRoles(int64_t widget, int64_t roleId) {
  clearWidgetItems(widget);
  std::vector<RoleChoice> roles;
  (void)listAssignableRoles(roles);
  int64_t selected = 0, n = 0;
  for (const auto& [id, langId] : roles) {
    (void)addWidgetItem(widget, n, appText(langId));
    setWidgetItemData(widget, n, id);
    if (id == roleId) selected = n;
    VLOG(LL_VERB, "idx:" + std::to_string(n) + " roleId:" + std::to_string(id) + " langId: [" +
                      std::to_string(langId) + "]");
    ++n;
  }
  setWidgetState(widget, selected);
  return 0;
}
