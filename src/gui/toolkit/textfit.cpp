#include "gui/toolkit/textfit.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>

#include "core/showntext.h"
#include "core/strings.h"
#include "gui/toolkit/toolkit.h"

namespace {

// Set on a label whose widths setLabelText chose, so that a short text
// later gives the label back the widths it had.
constexpr const char* kFitted = "vt-fitted";
// Set on a field whose text from outside it shows in another form: that
// form, and the text as it came.
constexpr const char* kShownAs = "vt-shown-as";
constexpr const char* kCameAs = "vt-came-as";

// The longest piece of the text between two of `breaks`, in characters.
std::string_view longestRun(std::string_view text, std::string_view breaks) {
  std::string_view longest;
  int64_t most = -1;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(breaks, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view run = text.substr(start, end - start);
    const int64_t chars = CharCount(run);
    if (chars > most) {
      most = chars;
      longest = run;
    }
    start = end + 1;
  }
  return longest;
}

// The width of the text's widest line in the label's font, in pixels.
int textPixels(GtkWidget* label, std::string_view text) {
  PangoLayout* layout = gtk_widget_create_pango_layout(label, nullptr);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return width;
}

// How many characters of the label's font fill `pixels`, as the label
// counts them for its width in characters.
int charsIn(GtkWidget* label, int pixels) {
  PangoFontMetrics* metrics = pango_context_get_metrics(gtk_widget_get_pango_context(label), nullptr, nullptr);
  const int each = std::max(1, pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE);
  pango_font_metrics_unref(metrics);
  return std::max(1, pixels / each);
}

// The cell shows the model's text in column `column` as a name.
void setCellText(GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* it, int column, size_t maxChars) {
  gchar* text = nullptr;
  gtk_tree_model_get(model, it, column, &text, -1);
  const std::string shown = shownName(text ? text : "", maxChars);
  g_free(text);
  g_object_set(cell, "text", shown.c_str(), nullptr);
}

void showColumnCell(GtkTreeViewColumn*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* it, gpointer data) {
  setCellText(cell, model, it, GPOINTER_TO_INT(data), kShownNameChars);
}

// A combo box's model holds its item texts in column 0.
void showItem(GtkCellLayout*, GtkCellRenderer* cell, GtkTreeModel* model, GtkTreeIter* it, gpointer) {
  setCellText(cell, model, it, 0, kShownItemChars);
}

}  // namespace

void setLabelText(GtkWidget* widget, std::string_view text) {
  GtkLabel* label = GTK_LABEL(widget);
  const std::string shown = shownText(text);
  // A label asks for the room of its widest line (a wrapping one, of its
  // widest word) at least, and its window grows to that: an address of ten
  // thousand characters took the window far past the screen. A text wider
  // than half the screen gets half the screen, ellipsized in the middle or
  // broken between characters, so that two such labels side by side still
  // fit.
  int64_t screenW = 0, screenH = 0;
  const int limit = desktopSize(&screenW, &screenH) ? static_cast<int>(screenW / 2) : 640;
  const bool wraps = gtk_label_get_line_wrap(label);
  const bool tooWide = textPixels(widget, wraps ? longestRun(shown, " \t\r\n") : std::string_view(shown)) > limit;
  if (tooWide) {
    if (wraps)
      gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    else
      gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_MIDDLE);
    const int chars = charsIn(widget, limit);
    gtk_label_set_width_chars(label, chars);
    gtk_label_set_max_width_chars(label, chars);
    g_object_set_data(G_OBJECT(label), kFitted, GINT_TO_POINTER(1));
  } else if (g_object_get_data(G_OBJECT(label), kFitted)) {
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD);
    gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_NONE);
    gtk_label_set_width_chars(label, -1);
    gtk_label_set_max_width_chars(label, -1);
    g_object_set_data(G_OBJECT(label), kFitted, nullptr);
  }
  gtk_label_set_text(label, shown.c_str());
}

void setFieldText(GtkWidget* field, std::string_view text) {
  // A field the user edits shows a text from outside in its safe form too: a
  // box name "Evil\u202Etxt.exe" read "Evilexe.txt" exactly where the user
  // decides whether to take it. What it came as is kept beside it, and
  // fieldText gives that back while the field still shows it unchanged, so
  // that a name saved without an edit stays the name it was.
  std::string shown;
  if (GTK_IS_ENTRY(field)) {
    shown = shownName(text, 0);
    gtk_entry_set_text(GTK_ENTRY(field), shown.c_str());
  } else if (GTK_IS_TEXT_VIEW(field)) {
    shown = shownText(text);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), shown.c_str(), -1);
  } else {
    return;
  }
  const bool differs = shown != text;
  g_object_set_data_full(G_OBJECT(field), kShownAs, differs ? g_strdup(shown.c_str()) : nullptr, g_free);
  g_object_set_data_full(G_OBJECT(field), kCameAs, differs ? g_strndup(text.data(), text.size()) : nullptr, g_free);
}

std::string fieldText(GtkWidget* field) {
  std::string current;
  if (GTK_IS_ENTRY(field)) {
    current = gtk_entry_get_text(GTK_ENTRY(field));
  } else if (GTK_IS_TEXT_VIEW(field)) {
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buf, &a, &b);
    gchar* s = gtk_text_buffer_get_text(buf, &a, &b, TRUE);
    current = s ? s : "";
    g_free(s);
  }
  const auto* shown = static_cast<const char*>(g_object_get_data(G_OBJECT(field), kShownAs));
  const auto* cameAs = static_cast<const char*>(g_object_get_data(G_OBJECT(field), kCameAs));
  if (shown && cameAs && current == shown) return cameAs;
  return current;
}

void showColumnText(GtkTreeViewColumn* column, GtkCellRenderer* cell, int modelColumn) {
  g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, nullptr);
  gtk_tree_view_column_set_cell_data_func(column, cell, showColumnCell, GINT_TO_POINTER(modelColumn), nullptr);
}

void showComboItems(GtkWidget* combo) {
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
  for (GList* l = cells; l; l = l->next)
    if (GTK_IS_CELL_RENDERER_TEXT(l->data))
      gtk_cell_layout_set_cell_data_func(GTK_CELL_LAYOUT(combo), GTK_CELL_RENDERER(l->data), showItem, nullptr,
                                         nullptr);
  g_list_free(cells);
}

int columnNeed(GtkTreeViewColumn* column) {
  GtkWidget* view = gtk_tree_view_column_get_tree_view(column);
  GtkTreeModel* model = view ? gtk_tree_view_get_model(GTK_TREE_VIEW(view)) : nullptr;
  if (!model) return 0;
  // The natural width of every renderer with each row's data: an ellipsized
  // text cell still asks for its whole text there.
  struct Need {
    GtkTreeViewColumn* column;
    GtkWidget* view;
    GList* cells;
    int most;
  } need{column, view, gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column)), 0};
  gtk_tree_model_foreach(
      model,
      [](GtkTreeModel* m, GtkTreePath*, GtkTreeIter* it, gpointer data) -> gboolean {
        auto* n = static_cast<Need*>(data);
        gtk_tree_view_column_cell_set_cell_data(n->column, m, it, FALSE, FALSE);
        int row = 0, shown = 0;
        for (GList* l = n->cells; l; l = l->next) {
          GtkCellRenderer* cell = GTK_CELL_RENDERER(l->data);
          if (!gtk_cell_renderer_get_visible(cell)) continue;
          int minimum = 0, natural = 0;
          gtk_cell_renderer_get_preferred_width(cell, n->view, &minimum, &natural);
          row += natural;
          ++shown;
        }
        row += std::max(0, shown - 1) * gtk_tree_view_column_get_spacing(n->column);
        n->most = std::max(n->most, row);
        return FALSE;
      },
      &need);
  g_list_free(need.cells);
  if (need.most == 0) return 0;
  // What the view puts around a column's cells.
  int separator = 0, focus = 0;
  gtk_widget_style_get(view, "horizontal-separator", &separator, "focus-line-width", &focus, nullptr);
  return need.most + separator + 2 * focus;
}
