// The help window's page choice without a display: the language page only
// for a language the program carries and only when it is a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "gui/help.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

TEST(HelpPage, TheSettingNamesAPageOnlyAsACarriedLanguage) {
  ASSERT_EQ(loadAppLanguage("en"), 0);
  vt::TempDir install("install");
  const std::string help = install / "help/";
  setInstallFolderForTest(install.path());
  const std::string oldLocale = getSetting("locale");
  struct Case {
    std::string locale;
    std::vector<std::string> pages;    // below the help folder
    std::vector<std::string> folders;  // below the help folder
    std::string outside;               // a page in the installation folder
    std::string shown;                 // "" when there is no page at all
  } cases[] = {
      {"de", {"firstBox_EN.html"}, {}, "", "firstBox_EN.html"},
      {"de", {"firstBox_EN.html"}, {"firstBox_de.html"}, "", "firstBox_EN.html"},
      {"de", {"firstBox_EN.html", "firstBox_de.html"}, {}, "", "firstBox_de.html"},
      {"DE", {"firstBox_EN.html", "firstBox_DE.html"}, {}, "", "firstBox_DE.html"},
      {"", {"firstBox_EN.html", "firstBox_.html"}, {}, "", "firstBox_EN.html"},
      // Where the setting would lead as part of the path: a planted folder
      // "firstBox_.." makes it resolve to a page in the help folder, or to
      // one in the installation folder above it.
      {"../../x", {"firstBox_EN.html", "x.html"}, {"firstBox_.."}, "", "firstBox_EN.html"},
      {"../../../x", {"firstBox_EN.html"}, {"firstBox_.."}, "x.html", "firstBox_EN.html"},
      {"xx", {"firstBox_EN.html", "firstBox_xx.html"}, {}, "", "firstBox_EN.html"},
      {"de", {"firstBox_de.html"}, {}, "", "firstBox_de.html"},
      // No page at all (a folder in its place): the fallback, which the window finds missing.
      {"de", {}, {"firstBox_EN.html"}, "", "firstBox_EN.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + " -> " + c.shown);
    fs::remove_all(install.path());
    fs::create_directories(help);
    for (const std::string& p : c.pages) std::ofstream(help + p) << p;
    for (const std::string& f : c.folders) fs::create_directories(help + f);
    if (!c.outside.empty()) std::ofstream(install / c.outside) << "outside";
    setSetting("locale", c.locale);
    EXPECT_EQ(helpPagePath(), help + c.shown);
  }
  setSetting("locale", oldLocale);
  setInstallFolderForTest("");
}

}  // namespace
