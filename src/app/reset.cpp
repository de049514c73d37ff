#include "app/reset.h"

#include <vector>

#include "box/box.h"
#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "crypto/settings.h"
#include "store/db.h"

int64_t zapSettings(int64_t keep) {
  std::vector<int64_t> ids;
  if (sqlQuery("select id from boxes") == 0) {
    do {
      ids.push_back(sqlInt64(0));
    } while (sqlNext());
  }
  (void)sqlFinish();
  for (int64_t id : ids) (void)removeBox(id, false, keep != 0);

  const DataPaths paths = dataPaths();
  for (const std::string& folder : {paths.cache, paths.uploads, paths.downloads}) {
    whackFile(folder);
    (void)mkDir(folder, false, 0);
  }
  if (keep != 0) {
    auto keys = configKeys();
    for (const ConfigKey& k : *keys)
      if (k.flags & CK_ACCOUNT) setSetting(k.name, k.defaultValue);
    (void)saveSettings();
  } else {
    whackFile(paths.settingsFile);
  }
  return 0;
}
