// Items: the rows of lists and trees and the entries of combo boxes.
#include <gtk/gtk.h>

#include <cstdarg>
#include <string>

#include "gui/toolkit/rowmodel.h"
#include "gui/toolkit/storecolumns.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

namespace toolkitstate {

GtkTreeModel* modelOf(const Widget& w) { return w.store; }

// The item at a flat index (depth first), for lists and trees alike.
bool iterAt(GtkTreeModel* model, int64_t index, GtkTreeIter* out) {
  if (!model || index < 0) return false;
  // In a flat list the index is the row number itself; the G_MAXINT test keeps the cast to gint
  // from wrapping round to another row.
  if (isFlatList(model))
    return index <= G_MAXINT && gtk_tree_model_iter_nth_child(model, out, nullptr, static_cast<gint>(index));
  // A tree has no direct access by flat index, so the walk counts rows in display order, children
  // right after their parent. With A holding B and C, followed by D, index 3 finds D.
  struct Find {
    int64_t wanted, seen = 0;
    GtkTreeIter* out;
    bool found = false;
  } f{index, 0, out};
  gtk_tree_model_foreach(
      model,
      [](GtkTreeModel*, GtkTreePath*, GtkTreeIter* it, gpointer d) -> gboolean {
        auto* f = static_cast<Find*>(d);
        if (f->seen++ == f->wanted) {
          *f->out = *it;
          f->found = true;
          return TRUE;
        }
        return FALSE;
      },
      &f);
  return f.found;
}

int64_t flatCount(GtkTreeModel* model) {
  if (!model) return 0;
  if (isFlatList(model)) return gtk_tree_model_iter_n_children(model, nullptr);
  int64_t n = 0;
  gtk_tree_model_foreach(
      model, [](GtkTreeModel*, GtkTreePath*, GtkTreeIter*, gpointer d) -> gboolean {
        ++*static_cast<int64_t*>(d);
        return FALSE;
      },
      &n);
  return n;
}

// The reverse of iterAt: turns a path into its flat index, or -1 when the walk never meets it. The
// path stays the caller's to free.
int64_t flatIndexOf(GtkTreeModel* model, GtkTreePath* path) {
  if (isFlatList(model)) return gtk_tree_path_get_depth(path) == 1 ? gtk_tree_path_get_indices(path)[0] : -1;
  struct Find {
    GtkTreePath* wanted;
    int64_t seen = 0, found = -1;
  } f{path};
  gtk_tree_model_foreach(
      model,
      [](GtkTreeModel*, GtkTreePath* p, GtkTreeIter*, gpointer d) -> gboolean {
        auto* f = static_cast<Find*>(d);
        if (gtk_tree_path_compare(p, f->wanted) == 0) {
          f->found = f->seen;
          return TRUE;
        }
        // Counted only after a mismatch, so at the match `seen` equals the number of rows before
        // it.
        ++f->seen;
        return FALSE;
      },
      &f);
  return f.found;
}

}  // namespace toolkitstate

// ---- items -----------------------------------------------------------------

void storeSet(GtkTreeModel* model, GtkTreeIter* it, ...) {
  // Arguments are column and value pairs closed by -1, as the GTK store setters expect. They can
  // be read only once, so exactly one branch consumes them; a model of another kind is left
  // unchanged.
  va_list args;
  va_start(args, it);
  if (GTK_IS_LIST_STORE(model))
    gtk_list_store_set_valist(GTK_LIST_STORE(model), it, args);
  else if (isRowModel(model))
    rowModelSetValist(model, it, args);
  else if (GTK_IS_TREE_STORE(model))
    gtk_tree_store_set_valist(GTK_TREE_STORE(model), it, args);
  va_end(args);
}

void storeRemove(GtkTreeModel* model, GtkTreeIter* it) {
  if (GTK_IS_LIST_STORE(model))
    (void)gtk_list_store_remove(GTK_LIST_STORE(model), it);
  else if (isRowModel(model))
    rowModelRemove(model, it);
  else if (GTK_IS_TREE_STORE(model))
    (void)gtk_tree_store_remove(GTK_TREE_STORE(model), it);
}

void storeClear(GtkTreeModel* model) {
  if (GTK_IS_LIST_STORE(model))
    gtk_list_store_clear(GTK_LIST_STORE(model));
  else if (isRowModel(model))
    rowModelClear(model);
  else if (GTK_IS_TREE_STORE(model))
    gtk_tree_store_clear(GTK_TREE_STORE(model));
}

GtkTreeModel* renewListStore(int64_t widget) { return replaceListModel(widget, newStore(false)); }

// Takes over the caller's reference to `model` in either case: it is dropped when the widget is
// missing or not a flat list, and otherwise becomes w->store in place of the old one. Only
// w->store changes here; the view itself is not touched.
GtkTreeModel* replaceListModel(int64_t widget, GtkTreeModel* model) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || !isFlatList(w->store)) {
    g_object_unref(model);
    return nullptr;
  }
  g_object_unref(w->store);
  w->store = model;
  return w->store;
}

int64_t addWidgetItem(int64_t widget, int64_t position, std::string_view text, int64_t level) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w) return -1;
  std::string t(text);
  if (w->kind == WK_COMBOBOX) {
    ++w->quiet;
    const int64_t count = static_cast<int64_t>(w->comboData.size());
    // The clamped position serves both inserts, which keeps comboData parallel to the entries and
    // its iterator in range. With 3 entries, position 7 or -1 becomes 3.
    if (position < 0 || position > count) position = count;
    gtk_combo_box_text_insert_text(GTK_COMBO_BOX_TEXT(w->inner), static_cast<int>(position), t.c_str());
    w->comboData.insert(w->comboData.begin() + position, 0);
    --w->quiet;
    return position;
  }
  GtkTreeModel* model = modelOf(*w);
  if (!model) return -1;
  GtkTreeIter parentIt, it;
  GtkTreeIter* parent = nullptr;
  if (w->kind == WK_TREE && level > 0) {
    // Under the last item of the level above, as a flat list of levels reads.
    int64_t count = flatCount(model);
    // Searches backwards, so the nearest preceding candidate wins: with levels 0, 1, 1, 0 a new
    // level 1 item goes under index 3, and a level 2 item under index 2. When no item has the
    // level above, parent stays null and the item lands at the top level.
    for (int64_t i = count - 1; i >= 0; --i) {
      GtkTreeIter cand;
      if (!iterAt(model, i, &cand)) break;
      if (gtk_tree_store_iter_depth(GTK_TREE_STORE(model), &cand) == level - 1) {
        parentIt = cand;
        parent = &parentIt;
        break;
      }
    }
  }
  if (isRowModel(model)) {
    rowModelInsert(model, position, "", 0, &it);
  } else if (GTK_IS_LIST_STORE(model)) {
    // GTK appends for -1, which also stands in for positions too large for an int.
    gtk_list_store_insert(GTK_LIST_STORE(model), &it, position < 0 || position > G_MAXINT ? -1 : static_cast<int>(position));
  } else if (position < 0 || parent) {
    gtk_tree_store_append(GTK_TREE_STORE(model), &it, parent);
  } else {
    // Here the position counts top-level rows only, not the flat index that this function returns.
    gtk_tree_store_insert(GTK_TREE_STORE(model), &it, nullptr, static_cast<int>(position));
  }
  size_t start = 0;
  // Each tab moves on to the next text column: "ab<tab>c" puts "ab" in column 0 and, from offset
  // 3, "c" in column 1. Cells beyond kTextColumns are dropped, and columns without a cell are not
  // written.
  for (int col = 0; col < kTextColumns; ++col) {
    size_t tab = t.find('\t', start);
    std::string cell = t.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    storeSet(model, &it, TK_TEXT_BASE + col, cell.c_str(), -1);
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // The final place may differ from the requested position, after an append or under a parent, so
  // the flat index is worked out from the inserted row.
  GtkTreePath* path = gtk_tree_model_get_path(model, &it);
  int64_t index = flatIndexOf(model, path);
  gtk_tree_path_free(path);
  return index;
}

void removeWidgetItem(int64_t widget, int64_t item) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && iterAt(modelOf(*w), item, &it)) storeRemove(w->store, &it);
  // The entry and its data go together at the same index; otherwise the data of later entries
  // would shift against their texts.
  if (w && w->kind == WK_COMBOBOX && item >= 0 && item < static_cast<int64_t>(w->comboData.size())) {
    gtk_combo_box_text_remove(GTK_COMBO_BOX_TEXT(w->inner), static_cast<int>(item));
    w->comboData.erase(w->comboData.begin() + item);
  }
}

void clearWidgetItems(int64_t widget) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w) return;
  ++w->quiet;
  if (w->store) storeClear(w->store);
  if (w->kind == WK_COMBOBOX) gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w->inner));
  w->comboData.clear();
  --w->quiet;
}

int64_t countWidgetItems(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w) return 0;
  if (w->kind == WK_COMBOBOX)
    return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(w->inner)), nullptr);
  return flatCount(modelOf(*w));
}

std::string widgetItemText(int64_t widget, int64_t item, int64_t column) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && w->kind == WK_COMBOBOX) {
    GtkTreeModel* m = gtk_combo_box_get_model(GTK_COMBO_BOX(w->inner));
    // The iterator is valid only when the lookup succeeds, so the tests come first. A combo box
    // has text in column 0 alone.
    if (column != 0 || item < 0 || !gtk_tree_model_iter_nth_child(m, &it, nullptr, static_cast<int>(item))) return "";
    gchar* s = nullptr;
    gtk_tree_model_get(m, &it, 0, &s, -1);
    // gtk_tree_model_get hands out a copy of the string that must be freed, and null for a cell
    // never set, which is read as empty text.
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  if (!w || column < 0 || column >= kTextColumns || !iterAt(modelOf(*w), item, &it)) return "";
  gchar* s = nullptr;
  gtk_tree_model_get(modelOf(*w), &it, TK_TEXT_BASE + static_cast<int>(column), &s, -1);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

void setWidgetItemText(int64_t widget, int64_t item, std::string_view text, int64_t column) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (!w || column < 0 || column >= kTextColumns || !iterAt(modelOf(*w), item, &it)) return;
  // The temporary string supplies the terminating zero that a string_view need not have, and it
  // lives until the storeSet call returns.
  storeSet(w->store, &it, TK_TEXT_BASE + static_cast<int>(column), std::string(text).c_str(), -1);
}

void setWidgetItemData(int64_t widget, int64_t item, int64_t data) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && w->kind == WK_COMBOBOX) {
    if (item >= 0 && item < static_cast<int64_t>(w->comboData.size())) w->comboData[item] = data;
    return;
  }
  // The cast matters: a variadic call converts nothing to the column's type, so the value has to
  // be passed as the 64 bits the store reads.
  if (w && iterAt(modelOf(*w), item, &it)) storeSet(w->store, &it, kDataColumn, static_cast<gint64>(data), -1);
}

int64_t widgetItemData(int64_t widget, int64_t item) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (w && w->kind == WK_COMBOBOX)
    return item >= 0 && item < static_cast<int64_t>(w->comboData.size()) ? w->comboData[item] : 0;
  if (!w || !iterAt(modelOf(*w), item, &it)) return 0;
  gint64 v = 0;
  gtk_tree_model_get(modelOf(*w), &it, kDataColumn, &v, -1);
  return v;
}

int64_t widgetItemAt(int64_t widget, int64_t x, int64_t y) {
  Widget* w = findWidget(widget);
  if (!w || (w->kind != WK_LIST && w->kind != WK_LISTICON && w->kind != WK_TREE) || !GTK_IS_TREE_VIEW(w->inner))
    return -1;
  GtkTreePath* path = nullptr;
  // GTK takes x and y relative to the area that holds the rows, without the column headers. It
  // fails where no row lies, and only on success is there a path to free.
  if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(w->inner), static_cast<gint>(x), static_cast<gint>(y), &path,
                                     nullptr, nullptr, nullptr))
    return -1;
  int64_t index = flatIndexOf(modelOf(*w), path);
  gtk_tree_path_free(path);
  return index;
}

// The depth counts from 0 for top-level rows. Rows outside a tree store are always level 0, and -1
// means there is no such item.
int64_t widgetItemLevel(int64_t widget, int64_t item) {
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (!w || !iterAt(modelOf(*w), item, &it)) return -1;
  return GTK_IS_TREE_STORE(w->store) ? gtk_tree_store_iter_depth(GTK_TREE_STORE(w->store), &it) : 0;
}

void setWidgetItemColors(int64_t widget, int64_t item, int64_t front, int64_t back) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  GtkTreeIter it;
  if (!w || !iterAt(modelOf(*w), item, &it)) return;
  // The two strings must outlive the storeSet call, which gets pointers into them. An empty colour
  // text is passed as null, which unsets the cell rather than storing an empty colour name.
  std::string f = colourText(front), b = colourText(back);
  storeSet(w->store, &it, kFrontColumn, f.empty() ? nullptr : f.c_str(), kBackColumn,
                     b.empty() ? nullptr : b.c_str(), -1);
}

int64_t addWidgetColumn(int64_t widget, int64_t position, std::string_view title, int64_t width) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || !w->store) return -1;
  addViewColumn(*w, static_cast<int>(position), title, width);
  // The result comes from the column count after the call, whatever position was asked for.
  return w->columns - 1;
}
