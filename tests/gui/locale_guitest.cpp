// Numbers keep the C locale when the GUI starts under a German environment.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/programs.h"
#include "gui/guimain.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

TEST(GuiStart, NumbersStayCUnderAGermanLocale) {
  ASSERT_FALSE(vt::privateDisplay().empty());
  // Put back at the end: later tests must not inherit a locale whose files are gone.
  vt::EnvKeep keep[] = {vt::EnvKeep("LOCPATH"), vt::EnvKeep("LANG"), vt::EnvKeep("LC_ALL"), vt::EnvKeep("LC_NUMERIC"),
                        vt::EnvKeep("DISPLAY")};
  struct CLocaleAtEnd {
    ~CLocaleAtEnd() { std::setlocale(LC_ALL, "C"); }
  } cLocaleAtEnd;
  vt::TempDir locales("locales");
  // A locale of our own, so the test does not depend on what the machine has built.
  (void)RunProgramOutputArgv("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.path() + "/de_DE.UTF-8"}, "", "");
  setenv("LOCPATH", locales.path().c_str(), 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_NUMERIC");
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "localedef did not build de_DE";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  ASSERT_EQ(std::string(buf), "1,5") << "the German locale formats with a comma";
  std::setlocale(LC_ALL, "C");

  setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  ASSERT_TRUE(guiStart());
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "de_DE.UTF-8");
  std::snprintf(buf, sizeof buf, "%.17g", 0.5);
  EXPECT_EQ(std::string(buf), "0.5");

  unsetenv("DISPLAY");
  EXPECT_FALSE(guiStart()) << "no DISPLAY: no windows";
}

}  // namespace
