// One product version: the build's project() line is the only source, and every
// place that shows or sends the version writes it the same way.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/cmdline.h"
#include "core/datapaths.h"
#include "protocol/boxrequest.h"
#include "sdk/session.h"
#include "support/testsupport.h"

namespace {

// "major.minor.patch.build" of project() as the program writes it: "major.minor.patch-build".
std::string versionOfProjectLine() {
  const std::string text = vt::readFile(vt::sourceDir() + "/CMakeLists.txt");
  static const std::regex line(R"(\nproject\(vantoro VERSION (\d+)\.(\d+)\.(\d+)\.(\d+)[ )])");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return "";
  return m[1].str() + "." + m[2].str() + "." + m[3].str() + "-" + m[4].str();
}

}  // namespace

TEST(ProductVersion, EveryPlaceWritesTheProjectVersion) {
  const std::string version = versionOfProjectLine();
  ASSERT_FALSE(version.empty()) << "project() names no four-part version";
  EXPECT_EQ(std::string(VANTORO_VERSION), version);
  EXPECT_EQ(programInfo().appVersion, version) << "no packaging suffix on the program's own version";
  EXPECT_EQ(programInfo().appVersionArch, version + ".x86_64");
  // The login's application version keeps its leading blank; the box protocol trims it.
  EXPECT_EQ(std::string(SESSION_APP_VERSION), " " + version);
  EXPECT_EQ(clientVersionText(), version);
  EXPECT_EQ(usageText("").rfind(programInfo().exeName + " - Vantoro " + version + ".x86_64: ", 0), 0u);
}
