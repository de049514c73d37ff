// The tray icon: its picture, tooltip and clicks.
#include <gtk/gtk.h>

#include <map>
#include <string>

#include "core/log.h"
#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/pixbuf.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

namespace {
struct Tray {
  GtkStatusIcon* icon = nullptr;
  int64_t window = 0;
  guint verdict = 0;  // the timeout that tells, later, when no tray took the icon
};
std::map<int64_t, Tray> trays;
constexpr guint kTrayVerdictMs = 3000;

// A left click on the icon counts as it is pressed; a right click once the
// button is up, as in lists (its answer is the tray menu).
gboolean onTrayButton(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  auto it = trays.find(fromPtr(data));
  if (it == trays.end()) return FALSE;
  const bool right = ev->button == 3;
  if (right ? ev->type != GDK_BUTTON_RELEASE : ev->type != GDK_BUTTON_PRESS) return TRUE;
  const int64_t type = right ? WT_RIGHT_CLICK : WT_LEFT_CLICK;
  if (offerStandingInput(WE_TRAY, it->second.window, type, 0, keepEvent(ev))) return TRUE;
  Event e;
  e.event = WE_TRAY;
  e.window = it->second.window;
  e.widget = it->first;
  e.type = type;
  if (right) e.trigger = keepEvent(ev);
  push(std::move(e));
  return TRUE;
}
}  // namespace

// ---- tray icon -------------------------------------------------------------------

int64_t addTrayIcon(int64_t tray, int64_t window, std::string_view iconName, std::string_view tooltip) {
  TK_GUI_THREAD_ONLY();
  if (!onGuiThread()) return 0;
  removeTrayIcon(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  Tray t;
  t.window = window;
  // Without a name the caller gives a picture of its own (setTrayImage).
  t.icon = iconName.empty() ? gtk_status_icon_new() : gtk_status_icon_new_from_icon_name(std::string(iconName).c_str());
  gtk_status_icon_set_tooltip_text(t.icon, std::string(tooltip).c_str());
  g_signal_connect(t.icon, "button-press-event", G_CALLBACK(onTrayButton), toPtr(tray));
  g_signal_connect(t.icon, "button-release-event", G_CALLBACK(onTrayButton), toPtr(tray));
  // The tray host answers asynchronously, and the window must not wait for
  // it: whether one took the icon is judged a while later, without holding
  // anything up (trayIconEmbedded tells at any time).
  t.verdict = g_timeout_add(kTrayVerdictMs, [](gpointer data) -> gboolean {
    auto it = trays.find(fromPtr(data));
    if (it == trays.end()) return G_SOURCE_REMOVE;
    it->second.verdict = 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!gtk_status_icon_is_embedded(it->second.icon)) VLOG(LL_WARN, "No system tray: the tray icon stays unseen");
    G_GNUC_END_IGNORE_DEPRECATIONS
    return G_SOURCE_REMOVE;
  }, toPtr(tray));
  trays[tray] = t;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return tray;
}

void setTrayImage(int64_t tray, int64_t image) {
  TK_GUI_THREAD_ONLY();
  auto it = trays.find(tray);
  GdkPixbuf* pb = cachedPixbuf(image);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (it != trays.end() && pb) gtk_status_icon_set_from_pixbuf(it->second.icon, pb);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void setTrayVisible(int64_t tray, bool visible) {
  TK_GUI_THREAD_ONLY();
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (it != trays.end()) gtk_status_icon_set_visible(it->second.icon, visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void setTrayTooltip(int64_t tray, std::string_view tooltip) {
  TK_GUI_THREAD_ONLY();
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (it != trays.end()) gtk_status_icon_set_tooltip_text(it->second.icon, std::string(tooltip).c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

uint64_t trayIconXid(int64_t tray) {
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return it != trays.end() ? gtk_status_icon_get_x11_window_id(it->second.icon) : 0;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool trayIconEmbedded(int64_t tray) {
  auto it = trays.find(tray);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return it != trays.end() && gtk_status_icon_is_embedded(it->second.icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool trayIconArea(int64_t tray, int* x, int* y, int* w, int* h) {
  auto it = trays.find(tray);
  if (it == trays.end()) return false;
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  bool ok = gtk_status_icon_get_geometry(it->second.icon, nullptr, &area, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  *x = area.x;
  *y = area.y;
  *w = area.width;
  *h = area.height;
  return ok && area.width > 0;
}

void removeTrayIcon(int64_t tray) {
  TK_GUI_THREAD_ONLY();
  auto it = trays.find(tray);
  if (it == trays.end()) return;
  if (it->second.verdict) g_source_remove(it->second.verdict);
  g_object_unref(it->second.icon);
  trays.erase(it);
}
