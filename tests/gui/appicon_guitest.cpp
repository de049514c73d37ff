// The program's windows carry the application's icon and class: the theme's
// icon where the package installed it, the carried picture otherwise, and the
// class the desktop entry's StartupWMClass names.
#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/programs.h"
#include "gui/guimain.h"
#include "gui/guitest.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

// A property of the window as xprop prints it (an icon as its size and a
// character picture).
std::string appIconXprop(GtkWidget* window, const std::string& property) {
  const std::string id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window)));
  return RunProgramOutputArgv(
      "env", {"DISPLAY=" + vt::privateDisplay(), "xprop", "-id", id, "-notype", "-len", "100000", property},
      "", "");
}

}  // namespace

TEST(AppIcon, WindowsCarryTheIconAndTheClassOfTheDesktopEntry) {
  // The icon themes are searched below folders of the test's own, so that an
  // icon the package installed on this machine (or in the user's folders)
  // cannot stand in for the carried picture; the system's MIME database stays,
  // by which the pictures' loaders are found. GLib reads these once per process;
  // the programs later tests start read them again, and a data folder without
  // the MIME database makes GTK abort on its first icon: they are put back as
  // the test ends.
  vt::TempDir desktop("desktop");
  vt::EnvKeep keep[] = {vt::EnvKeep("HOME"), vt::EnvKeep("XDG_DATA_HOME"), vt::EnvKeep("XDG_DATA_DIRS")};
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"}) {
    std::filesystem::create_directories(desktop / name);
    setenv(name, (desktop / name).c_str(), 1);
  }
  std::filesystem::create_directory_symlink("/usr/share/mime", desktop / "XDG_DATA_DIRS/mime");
  ASSERT_FALSE(vt::privateDisplay().empty()) << "no private desktop: " << vt::privateDisplayFault();
  setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  ASSERT_TRUE(guiStart());
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  ASSERT_FALSE(gtk_icon_theme_has_icon(theme, "org.vantoro.vantoro")) << "the test's themes hold no installed icon";

  // Not installed: the carried picture.
  EXPECT_EQ(gtk_window_get_default_icon_name(), nullptr);
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 64);
  g_list_free(icons);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  gtk_widget_show(window);
  vt::settle(200);
  ASSERT_TRUE(gtk_widget_get_realized(window));
  EXPECT_EQ(appIconXprop(window, "WM_CLASS"), "WM_CLASS = \"vantoro\", \"Vantoro\"\n");
  EXPECT_NE(appIconXprop(window, "_NET_WM_ICON").find("Icon (64 x 64):"), std::string::npos);
  gtk_widget_destroy(window);

  // Installed: the theme's icon by name (an icon folder of the hicolor theme
  // that a package would fill).
  vt::TempDir icons48("appicon");
  const std::string folder = icons48.path() + "/hicolor/48x48/apps";
  std::filesystem::create_directories(folder);
  // The theme's own description, as the theme's package installs it.
  vt::writeFile(icons48.path() + "/hicolor/index.theme",
                "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
                "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n");
  const int64_t picture = programImage("dialog_logo");
  ASSERT_TRUE(savePngFile(picture, folder + "/org.vantoro.vantoro.png"));
  (void)freeImage(picture);
  gtk_icon_theme_prepend_search_path(theme, icons48.path().c_str());
  ASSERT_TRUE(gtk_icon_theme_has_icon(theme, "org.vantoro.vantoro"));
  setDefaultWindowIcon();
  EXPECT_STREQ(gtk_window_get_default_icon_name(), "org.vantoro.vantoro");
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  vt::settle(200);
  EXPECT_NE(appIconXprop(window, "_NET_WM_ICON").find("Icon ("), std::string::npos);
  gtk_widget_destroy(window);
}
