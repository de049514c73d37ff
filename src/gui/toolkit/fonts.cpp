// Fonts: the run's table of loaded faces and the widgets set in them.
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <string_view>

#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

namespace {
std::map<int64_t, PangoFontDescription*> fonts;
}  // namespace

// ---- fonts -------------------------------------------------------------------

int64_t loadFont(std::string_view name, int64_t size, int64_t flags) {
  // Fonts are kept for the run: a face asked for again (every paint of a
  // drawn button, every opening of a window) is the font loaded before, so
  // the table holds each face once.
  for (auto& [id, known] : fonts) {
    if (pango_font_description_get_size(known) == static_cast<gint>(size * PANGO_SCALE) &&
        (pango_font_description_get_weight(known) == PANGO_WEIGHT_BOLD) == ((flags & WG_BOLD) != 0) &&
        std::string_view(pango_font_description_get_family(known) ? pango_font_description_get_family(known) : "") ==
            name)
      return id;
  }
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, std::string(name).c_str());
  pango_font_description_set_size(d, static_cast<gint>(size * PANGO_SCALE));
  if (flags & WG_BOLD) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
  int64_t id = static_cast<int64_t>(fonts.size()) + 1;
  fonts[id] = d;
  return id;
}

PangoFontDescription* fontDescription(int64_t font) {
  auto it = fonts.find(font);
  return it == fonts.end() ? nullptr : it->second;
}

void setWidgetFont(int64_t widget, int64_t font) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  PangoFontDescription* d = fontDescription(font);
  if (!w || !d) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_font(w->inner, d);
  G_GNUC_END_IGNORE_DEPRECATIONS
}
