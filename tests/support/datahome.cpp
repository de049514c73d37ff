// Test harness: prepares the data folder below a private HOME.
#include "support/datahome.h"

#include <gtest/gtest.h>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"

namespace vt {

void prepareDataFolder(const std::string& dataFolder) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  forgetMachineKey();
  appState.machineKey = getMachineKey();
  ASSERT_EQ(setDataPaths(dataFolder.empty() ? defaultDataFolder() : dataFolder), 0);
  ASSERT_EQ(mkDir(dataPaths().dataFolder, false, 1), 0);
}

}  // namespace vt
