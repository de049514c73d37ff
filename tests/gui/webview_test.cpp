// The web view's rule without a display: which requests count as files of
// the page folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gui/toolkit/webview.h"
#include "support/testsupport.h"

namespace {

TEST(WebViewRule, OnlyFilesBelowTheFolderThroughEveryLinkAndEscape) {
  vt::TempDir dir("webrule");
  const std::string help = dir / "help";
  std::filesystem::create_directories(help + "/pics");
  std::filesystem::create_directories(dir / "help2");
  std::filesystem::create_directories(dir / "outside");
  for (const std::string& f : {help + "/page.html", help + "/pics/a.svg", dir / "help2/page.html",
                               dir / "outside/x.html"})
    std::ofstream(f) << "x";
  // A link inside the folder that leads out of it.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (help + "/away").c_str()), 0);
  const std::string base = "file://" + help;
  struct Case {
    std::string uri;
    bool allowed;
  } cases[] = {
      {base + "/page.html", true},
      {base + "/pics/a.svg", true},
      {base + "/page.html#part", true},
      {base + "/page.html?x=1", true},
      {"file://localhost" + help + "/page.html", true},
      {base + "/missing.html", true},  // below the folder, WebKit reports it missing
      {base + "/../outside/x.html", false},
      {base + "/%2e%2e/outside/x.html", false},
      {base + "/pics/%2E%2E/%2e%2e/outside/x.html", false},
      {base + "/away/x.html", false},
      {base, false},
      {base + "/", false},
      {"file://" + dir.path() + "/help2/page.html", false},  // a sibling whose name starts alike
      {"file://otherhost" + help + "/page.html", false},
      {"https://example.test/", false},
      {"mailto:a@example.test", false},
      {"javascript:location='x'", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webViewAllows(help, c.uri), c.allowed) << c.uri;
    // The folder named with a trailing "/" or through a link means the same.
    EXPECT_EQ(webViewAllows(help + "/", c.uri), c.allowed) << c.uri;
  }
  ASSERT_EQ(symlink(help.c_str(), (dir / "linked").c_str()), 0);
  EXPECT_TRUE(webViewAllows(dir / "linked", base + "/page.html"));
  EXPECT_FALSE(webViewAllows("", base + "/page.html"));
}

}  // namespace
