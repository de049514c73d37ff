/*
 * Finds the GTK entry behind a widget number and selects or deletes characters in it; a number
 * that leads to no entry is ignored.
 */
#include "gui/toolkit/entryrange.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "gui/toolkit/toolkit.h"

namespace {
GtkEditable* entryOf(int64_t widget) {
  GtkWidget* w = widgetHandle(widget);
  return w && GTK_IS_ENTRY(w) ? GTK_EDITABLE(w) : nullptr;
}
}  // namespace

void selectEntryRange(int64_t widget, int64_t from, int64_t to) {
  GtkEditable* e = entryOf(widget);
  if (!e) return;
  const int64_t length = gtk_entry_get_text_length(GTK_ENTRY(e));
  from = std::clamp<int64_t>(from, 0, length);
  // The lower bound is the clamped `from`, so a reversed range such as 5 to 2 ends as a bare
  // cursor at 5.
  to = std::clamp<int64_t>(to, from, length);
  // The cursor goes to the end of the selection: typing on replaces it.
  gtk_editable_select_region(e, static_cast<gint>(from), static_cast<gint>(to));
}

void deleteEntrySelection(int64_t widget) {
  if (GtkEditable* e = entryOf(widget)) gtk_editable_delete_selection(e);
}
