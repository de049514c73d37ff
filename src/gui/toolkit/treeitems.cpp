#include "gui/toolkit/treeitems.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <string>
#include <map>

#include "gui/toolkit/pixbuf.h"
#include "gui/toolkit/rowmodel.h"
#include "gui/toolkit/storecolumns.h"
#include "gui/toolkit/toolkit.h"

namespace {

// The flat row index of one widget. GtkTreeStore iterators stay valid while
// their row exists; of each the index keeps the row's own pointer (the rest
// of an iterator is the same for every row of the store) and its depth.
struct FlatIndex {
  GtkTreeModel* model = nullptr;
  bool valid = false;
  int own = 0;  // >0 while a call here changes the model (the index is kept in step)
  gint stamp = 0;
  std::vector<gpointer> rows;
  std::vector<uint8_t> depths;  // capped at 255: deeper rows compare as 255
  gulong handlers[3] = {0, 0, 0};
  GtkTreeIter iter(size_t i) const {
    GtkTreeIter it{};
    it.stamp = stamp;
    it.user_data = rows[i];
    return it;
  }
};
std::map<int64_t, FlatIndex> indexes;

GtkTreeView* viewOf(int64_t widget) {
  GtkWidget* w = widgetHandle(widget);
  return w && GTK_IS_TREE_VIEW(w) ? GTK_TREE_VIEW(w) : nullptr;
}

GtkTreeModel* modelOf(int64_t widget) {
  GtkTreeView* view = viewOf(widget);
  if (!view) return nullptr;
  // While a fill runs the view holds no model; the store waits beside it.
  // The view's own model comes first: every item call passes here, and the
  // lookup of the parked one costs a lock.
  if (GtkTreeModel* shown = gtk_tree_view_get_model(view)) return shown;
  return static_cast<GtkTreeModel*>(g_object_get_data(G_OBJECT(view), "vt-fill-model"));
}

GtkTreeStore* storeOf(int64_t widget) {
  GtkTreeModel* m = modelOf(widget);
  return m && GTK_IS_TREE_STORE(m) ? GTK_TREE_STORE(m) : nullptr;
}

// A flat list's store (or row model): its row number is the item's index,
// so a list needs no index of its own.
GtkTreeModel* listOf(int64_t widget) {
  GtkTreeModel* m = modelOf(widget);
  return isFlatList(m) ? m : nullptr;
}

bool listRow(GtkTreeModel* list, int64_t index, GtkTreeIter* out) {
  return index >= 0 && index <= G_MAXINT && gtk_tree_model_iter_nth_child(list, out, nullptr, static_cast<gint>(index));
}

// A row's values: the icon (when there is one), then the text's cells, one
// per text column; "\n" separates them. The cells point into one copy of
// the text (the store copies each as it takes it): lists are filled a
// hundred thousand rows at a time.
struct RowValues {
  std::array<gint, TK_TEXT_COLUMNS + 1> columns{};
  std::array<GValue, TK_TEXT_COLUMNS + 1> values{};  // zeroed: G_VALUE_INIT
  std::string cells;
  gint used = 0;
  RowValues(GdkPixbuf* icon, std::string_view text) : cells(text) {
    if (icon) {
      columns[0] = TK_ICON_COLUMN;
      g_value_init(&values[0], GDK_TYPE_PIXBUF);
      g_value_set_object(&values[0], icon);
      used = 1;
    }
    size_t start = 0;
    for (int col = 0; col < TK_TEXT_COLUMNS; ++col) {
      // The last text column takes whatever is left.
      size_t cut = col + 1 < TK_TEXT_COLUMNS ? cells.find('\n', start) : std::string::npos;
      if (cut != std::string::npos) cells[cut] = '\0';
      columns[static_cast<size_t>(used)] = TK_TEXT_BASE + col;
      g_value_init(&values[static_cast<size_t>(used)], G_TYPE_STRING);
      g_value_set_static_string(&values[static_cast<size_t>(used)], cells.c_str() + start);
      ++used;
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
  }
  ~RowValues() {
    for (gint i = 0; i < used; ++i) g_value_unset(&values[static_cast<size_t>(i)]);
  }
  RowValues(const RowValues&) = delete;
  RowValues& operator=(const RowValues&) = delete;
  gint count() const { return used; }
};

// The row's text as it was put in: its cells up to the first unset one,
// joined by "\n".
std::string rowText(GtkTreeModel* model, GtkTreeIter* it) {
  std::string out;
  for (int col = 0; col < TK_TEXT_COLUMNS; ++col) {
    gchar* cell = nullptr;
    gtk_tree_model_get(model, it, TK_TEXT_BASE + col, &cell, -1);
    if (!cell) break;
    if (col) out += '\n';
    out += cell;
    g_free(cell);
  }
  return out;
}

void onForeignChange(gpointer data) {
  auto it = indexes.find(static_cast<int64_t>(reinterpret_cast<intptr_t>(data)));
  if (it != indexes.end() && it->second.own == 0) it->second.valid = false;
}

// Any change to the model made past the calls here invalidates the index.
void watchForeignChanges(FlatIndex& fi, int64_t widget) {
  gpointer key = reinterpret_cast<gpointer>(static_cast<intptr_t>(widget));
  fi.handlers[0] = g_signal_connect_swapped(fi.model, "row-inserted", G_CALLBACK(onForeignChange), key);
  fi.handlers[1] = g_signal_connect_swapped(fi.model, "row-deleted", G_CALLBACK(onForeignChange), key);
  fi.handlers[2] = g_signal_connect_swapped(fi.model, "rows-reordered", G_CALLBACK(onForeignChange), key);
}

void unwatchForeignChanges(FlatIndex& fi) {
  for (gulong& h : fi.handlers)
    if (h) g_signal_handler_disconnect(fi.model, h), h = 0;
}

void disconnect(FlatIndex& fi) {
  if (!fi.model) return;
  unwatchForeignChanges(fi);
  g_object_unref(fi.model);
  fi.model = nullptr;
}

void walk(FlatIndex& fi, GtkTreeIter* parent, int depth) {
  GtkTreeIter it;
  if (!gtk_tree_model_iter_children(fi.model, &it, parent)) return;
  fi.stamp = it.stamp;
  do {
    fi.rows.push_back(it.user_data);
    fi.depths.push_back(static_cast<uint8_t>(std::min(depth, 255)));
    walk(fi, &it, depth + 1);
  } while (gtk_tree_model_iter_next(fi.model, &it));
}

// The widget's index, rebuilt when the model changed behind it; nullptr for
// a widget without a tree store.
FlatIndex* indexOf(int64_t widget) {
  GtkTreeModel* model = modelOf(widget);
  if (!model || !GTK_IS_TREE_STORE(model)) return nullptr;
  FlatIndex& fi = indexes[widget];
  if (fi.model != model) {
    disconnect(fi);
    fi.model = GTK_TREE_MODEL(g_object_ref(model));
    gpointer key = reinterpret_cast<gpointer>(static_cast<intptr_t>(widget));
    watchForeignChanges(fi, widget);
    fi.valid = false;
    if (GtkTreeView* view = viewOf(widget))
      g_signal_connect_swapped(view, "destroy", G_CALLBACK(+[](gpointer data) {
                                 auto it = indexes.find(static_cast<int64_t>(reinterpret_cast<intptr_t>(data)));
                                 if (it == indexes.end()) return;
                                 disconnect(it->second);
                                 indexes.erase(it);
                               }),
                               key);
  }
  if (!fi.valid) {
    fi.rows.clear();
    fi.depths.clear();
    walk(fi, nullptr, 0);
    fi.valid = true;
  }
  return &fi;
}

bool rowAt(FlatIndex* fi, int64_t index, GtkTreeIter* out) {
  if (!fi || index < 0 || index >= static_cast<int64_t>(fi->rows.size())) return false;
  *out = fi->iter(static_cast<size_t>(index));
  return true;
}

int64_t depthAt(FlatIndex* fi, int64_t index) { return fi->depths[static_cast<size_t>(index)]; }

// The first column shows the icon column before its text, once asked to.
void showIcons(int64_t widget) {
  GtkTreeView* view = viewOf(widget);
  if (!view || g_object_get_data(G_OBJECT(view), "vt-icons")) return;
  GtkTreeViewColumn* col = viewColumn(view, 0);
  if (!col) return;
  GtkCellRenderer* cell = gtk_cell_renderer_pixbuf_new();
  gtk_tree_view_column_pack_start(col, cell, FALSE);
  gtk_tree_view_column_add_attribute(col, cell, "pixbuf", TK_ICON_COLUMN);
  gtk_cell_layout_reorder(GTK_CELL_LAYOUT(col), cell, 0);
  g_object_set_data(G_OBJECT(view), "vt-icons", GINT_TO_POINTER(1));
}

struct OwnChange {
  explicit OwnChange(FlatIndex* f) : fi(f) { ++fi->own; }
  ~OwnChange() { --fi->own; }
  FlatIndex* fi;
};

}  // namespace

int64_t treeItemCount(int64_t widget) {
  if (GtkTreeModel* list = listOf(widget)) return gtk_tree_model_iter_n_children(list, nullptr);
  FlatIndex* fi = indexOf(widget);
  return fi ? static_cast<int64_t>(fi->rows.size()) : 0;
}

int64_t treeInsertItem(int64_t widget, int64_t index, int64_t level, std::string_view text, int64_t image) {
  if (GtkTreeModel* list = listOf(widget)) {
    const int64_t count = gtk_tree_model_iter_n_children(list, nullptr);
    if (index < 0 || index > count) index = count;
    if (image) showIcons(widget);
    GtkTreeIter it;
    // A list store first: a fill puts a hundred thousand rows in one by one.
    if (!GTK_IS_LIST_STORE(list)) {
      rowModelInsert(list, index, text, image, &it);
      return index;
    }
    RowValues row(cachedPixbuf(image), text);
    gtk_list_store_insert_with_valuesv(GTK_LIST_STORE(list), &it, static_cast<gint>(index), row.columns.data(),
                                       row.values.data(), row.count());
    return index;
  }
  FlatIndex* fi = indexOf(widget);
  GtkTreeStore* store = storeOf(widget);
  if (!fi || !store) return -1;
  const int64_t count = static_cast<int64_t>(fi->rows.size());
  if (index < 0 || index > count) index = count;
  GtkTreeIter parentIt;
  GtkTreeIter* parent = nullptr;
  int64_t depth = 0;
  if (level > 0)
    for (int64_t i = index - 1; i >= 0; --i) {
      int64_t d = depthAt(fi, i);
      if (d == level - 1) {
        (void)rowAt(fi, i, &parentIt);
        parent = &parentIt;
        depth = level;
        break;
      }
      if (d < level - 1) break;  // no such parent: the item goes to the top
    }
  // Before the row now at `index` when it is a sibling, else last below the parent.
  GtkTreeIter nextIt;
  GtkTreeIter* sibling = nullptr;
  if (rowAt(fi, index, &nextIt)) {
    GtkTreeIter up;
    bool hasUp = gtk_tree_model_iter_parent(fi->model, &up, &nextIt);
    bool same = parent ? hasUp && up.user_data == parent->user_data : !hasUp;
    if (same) sibling = &nextIt;
  }
  if (image) showIcons(widget);
  GtkTreeIter it;
  {
    OwnChange own(fi);
    // The icon first and the texts next: a row holds no values beyond them.
    RowValues row(cachedPixbuf(image), text);
    gtk_tree_store_insert_with_valuesv(store, &it, parent, -1, row.columns.data(), row.values.data(), row.count());
    if (sibling) gtk_tree_store_move_before(store, &it, sibling);
  }
  fi->stamp = it.stamp;
  fi->rows.insert(fi->rows.begin() + index, it.user_data);
  fi->depths.insert(fi->depths.begin() + index, static_cast<uint8_t>(std::min<int64_t>(depth, 255)));
  return index;
}

int64_t treeRemoveItem(int64_t widget, int64_t index) {
  if (GtkTreeModel* list = listOf(widget)) {
    GtkTreeIter it;
    if (!listRow(list, index, &it)) return 0;
    storeRemove(list, &it);
    return 1;
  }
  FlatIndex* fi = indexOf(widget);
  GtkTreeIter victim;
  if (!rowAt(fi, index, &victim)) return 0;
  const int64_t depth = depthAt(fi, index);
  int64_t end = index + 1;
  while (end < static_cast<int64_t>(fi->rows.size()) && depthAt(fi, end) > depth) ++end;
  {
    OwnChange own(fi);
    gtk_tree_store_remove(GTK_TREE_STORE(fi->model), &victim);
  }
  fi->rows.erase(fi->rows.begin() + index, fi->rows.begin() + end);
  fi->depths.erase(fi->depths.begin() + index, fi->depths.begin() + end);
  return end - index;
}

void treeClearItems(int64_t widget) {
  if (GtkTreeModel* list = listOf(widget)) {
    // During a fill no view watches the store: the list takes a new one and
    // the old goes whole, its rows freed without a signal each (emptied row
    // by row, ten thousand rows cost a third of filling them again).
    GtkTreeView* view = viewOf(widget);
    if (!gtk_tree_view_get_model(view)) {
      if (GtkTreeModel* fresh = renewListStore(widget)) {
        g_object_set_data_full(G_OBJECT(view), "vt-fill-model", g_object_ref(fresh), g_object_unref);
        return;
      }
    }
    storeClear(list);
    return;
  }
  FlatIndex* fi = indexOf(widget);
  if (!fi) return;
  {
    OwnChange own(fi);
    gtk_tree_store_clear(GTK_TREE_STORE(fi->model));
  }
  fi->rows.clear();
  fi->depths.clear();
}

std::string treeItemText(int64_t widget, int64_t index) {
  GtkTreeIter it;
  if (GtkTreeModel* list = listOf(widget)) return listRow(list, index, &it) ? rowText(list, &it) : "";
  FlatIndex* fi = indexOf(widget);
  return rowAt(fi, index, &it) ? rowText(fi->model, &it) : "";
}

int64_t treeItemLevel(int64_t widget, int64_t index) {
  GtkTreeIter it;
  if (GtkTreeModel* list = listOf(widget)) return listRow(list, index, &it) ? 0 : -1;
  FlatIndex* fi = indexOf(widget);
  return rowAt(fi, index, &it) ? depthAt(fi, index) : -1;
}

bool treeItemExpanded(int64_t widget, int64_t index) {
  FlatIndex* fi = indexOf(widget);
  GtkTreeIter it;
  GtkTreeView* view = viewOf(widget);
  if (!rowAt(fi, index, &it) || !view || !gtk_tree_view_get_model(view)) return false;
  GtkTreePath* path = gtk_tree_model_get_path(fi->model, &it);
  bool open = gtk_tree_view_row_expanded(view, path);
  gtk_tree_path_free(path);
  return open;
}

void treeExpandItem(int64_t widget, int64_t index, bool open) {
  FlatIndex* fi = indexOf(widget);
  GtkTreeIter it;
  GtkTreeView* view = viewOf(widget);
  if (!rowAt(fi, index, &it) || !view || !gtk_tree_view_get_model(view)) return;
  GtkTreePath* path = gtk_tree_model_get_path(fi->model, &it);
  if (open)
    gtk_tree_view_expand_row(view, path, FALSE);
  else
    gtk_tree_view_collapse_row(view, path);
  gtk_tree_path_free(path);
}

std::vector<int64_t> treeSelectedItems(int64_t widget) {
  std::vector<int64_t> out;
  GtkTreeView* view = viewOf(widget);
  if (!view) return out;
  GtkTreeSelection* sel = gtk_tree_view_get_selection(view);
  if (listOf(widget)) {
    GList* rows = gtk_tree_selection_get_selected_rows(sel, nullptr);
    for (GList* l = rows; l; l = l->next) out.push_back(gtk_tree_path_get_indices(static_cast<GtkTreePath*>(l->data))[0]);
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    std::sort(out.begin(), out.end());
    return out;
  }
  FlatIndex* fi = indexOf(widget);
  if (!fi) return out;
  // The selection names its rows; their places come from the flat index (a
  // row's pointer), in row order. Asking the selection about every row
  // instead makes a path per row, and the main window asks on every file
  // event of a burst.
  std::vector<gpointer> chosen;
  if (gtk_tree_selection_get_mode(sel) != GTK_SELECTION_MULTIPLE) {
    GtkTreeIter it;
    if (gtk_tree_selection_get_selected(sel, nullptr, &it)) chosen.push_back(it.user_data);
  } else {
    gtk_tree_selection_selected_foreach(
        sel, [](GtkTreeModel*, GtkTreePath*, GtkTreeIter* it, gpointer data) {
          static_cast<std::vector<gpointer>*>(data)->push_back(it->user_data);
        },
        &chosen);
  }
  for (size_t i = 0; i < fi->rows.size() && out.size() < chosen.size(); ++i)
    if (std::find(chosen.begin(), chosen.end(), fi->rows[i]) != chosen.end()) out.push_back(static_cast<int64_t>(i));
  return out;
}

void treeSelectItem(int64_t widget, int64_t index) {
  GtkTreeView* view = viewOf(widget);
  if (!view) return;
  GtkTreeSelection* sel = gtk_tree_view_get_selection(view);
  gtk_tree_selection_unselect_all(sel);
  GtkTreeIter it;
  if (GtkTreeModel* list = listOf(widget)) {
    if (listRow(list, index, &it)) gtk_tree_selection_select_iter(sel, &it);
    return;
  }
  FlatIndex* fi = indexOf(widget);
  if (!fi) return;
  if (!rowAt(fi, index, &it)) return;
  // Its parents open so that it shows; the item itself keeps its state.
  GtkTreePath* path = gtk_tree_model_get_path(fi->model, &it);
  gtk_tree_path_up(path);
  if (gtk_tree_path_get_depth(path) > 0) gtk_tree_view_expand_to_path(view, path);
  gtk_tree_path_free(path);
  gtk_tree_selection_select_iter(sel, &it);
}

void treeAppendItems(int64_t widget, std::vector<ListRow> rows) {
  GtkTreeModel* list = listOf(widget);
  if (!list) return;
  GtkTreeView* view = viewOf(widget);
  const bool filling = !gtk_tree_view_get_model(view);
  bool images = false;
  for (const ListRow& r : rows) images = images || r.image != 0;
  if (images) showIcons(widget);
  if (filling && gtk_tree_model_iter_n_children(list, nullptr) == 0) {
    // No view watches the list: the rows become its model as they are.
    if (GtkTreeModel* model = replaceListModel(widget, rowModelNew(std::move(rows)))) {
      g_object_set_data_full(G_OBJECT(view), "vt-fill-model", g_object_ref(model), g_object_unref);
      return;
    }
  }
  for (ListRow& r : rows) (void)treeInsertItem(widget, -1, 0, r.text, r.image);
}

void treeBeginFill(int64_t widget) {
  GtkTreeView* view = viewOf(widget);
  if (!view || g_object_get_data(G_OBJECT(view), "vt-fill-model")) return;
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  if (!model) return;
  g_object_set_data_full(G_OBJECT(view), "vt-fill-model", g_object_ref(model), g_object_unref);
  gtk_tree_view_set_model(view, nullptr);
}

void treeEndFill(int64_t widget) {
  GtkTreeView* view = viewOf(widget);
  if (!view) return;
  auto* model = static_cast<GtkTreeModel*>(g_object_get_data(G_OBJECT(view), "vt-fill-model"));
  if (!model) return;
  // The index grew row by row through the fill; a tree of a hundred
  // thousand items kept a quarter more room than it holds.
  auto fi = indexes.find(widget);
  if (fi != indexes.end()) {
    fi->second.rows.shrink_to_fit();
    fi->second.depths.shrink_to_fit();
  }
  gtk_tree_view_set_model(view, model);
  g_object_set_data(G_OBJECT(view), "vt-fill-model", nullptr);
}

struct TreeAppender::State {
  int64_t widget = 0;
  void* index = nullptr;  // the widget's FlatIndex (whose type is this file's own)
  GtkTreeStore* store = nullptr;
  // ancestors[d]: the last item at depth d on the way to the last item;
  // empty when it has to be read from the index again.
  std::vector<GtkTreeIter> ancestors;
  bool ancestorsKnown = false;
  std::array<gint, 2> columns{TK_ICON_COLUMN, TK_TEXT_BASE};
  std::array<GValue, 2> values{};  // zeroed: G_VALUE_INIT
  int64_t image = 0;               // the image values[0] holds
  std::string text;                // the item's text, ended by a NUL for the store

  FlatIndex* fi() const { return static_cast<FlatIndex*>(index); }
  void readAncestors() {
    FlatIndex* fi = this->fi();
    ancestors.clear();
    const int64_t n = static_cast<int64_t>(fi->rows.size());
    if (n > 0) {
      int64_t want = depthAt(fi, n - 1);
      ancestors.resize(static_cast<size_t>(want) + 1);
      for (int64_t i = n - 1; i >= 0 && want >= 0; --i)
        if (depthAt(fi, i) <= want) {
          want = depthAt(fi, i);
          ancestors[static_cast<size_t>(want)] = fi->iter(static_cast<size_t>(i));
          --want;
        }
    }
    ancestorsKnown = true;
  }
};

TreeAppender::TreeAppender(int64_t widget) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.widget = widget;
  FlatIndex* fi = indexOf(widget);
  st.store = storeOf(widget);
  if (!fi || !st.store) return;
  st.index = fi;
  // The index follows every append here itself; the signal per item that
  // checks for foreign changes would only cost time.
  unwatchForeignChanges(*fi);
  g_value_init(&st.values[0], GDK_TYPE_PIXBUF);
  g_value_init(&st.values[1], G_TYPE_STRING);
}

TreeAppender::~TreeAppender() {
  State& st = *state_;
  if (!st.index) return;
  g_value_unset(&st.values[0]);
  g_value_unset(&st.values[1]);
  watchForeignChanges(*st.fi(), st.widget);
}

int64_t TreeAppender::append(int64_t level, std::string_view text, int64_t image) {
  State& st = *state_;
  if (!st.index) return -1;
  FlatIndex* fi = st.fi();
  const int64_t index = static_cast<int64_t>(fi->rows.size());
  // Texts of several cells and items past the index's depth go the general
  // way; the index then holds what that call made.
  if (level < 0 || level >= 255 || text.find('\n') != std::string_view::npos) {
    st.ancestorsKnown = false;
    return treeInsertItem(st.widget, index, level, text, image);
  }
  if (!st.ancestorsKnown) st.readAncestors();
  GtkTreeIter* parent = nullptr;
  int64_t depth = 0;
  if (level > 0 && level - 1 < static_cast<int64_t>(st.ancestors.size())) {
    parent = &st.ancestors[static_cast<size_t>(level - 1)];
    depth = level;
  }
  gint used = 1;
  gint* columns = st.columns.data() + 1;
  GValue* values = st.values.data() + 1;
  if (image) {
    if (image != st.image) {
      showIcons(st.widget);
      g_value_set_object(&st.values[0], cachedPixbuf(image));
      st.image = image;
    }
    used = 2;
    columns = st.columns.data();
    values = st.values.data();
  }
  st.text.assign(text);
  g_value_set_static_string(&st.values[1], st.text.c_str());
  GtkTreeIter it;
  gtk_tree_store_insert_with_valuesv(st.store, &it, parent, -1, columns, values, used);
  st.ancestors.resize(static_cast<size_t>(depth));
  st.ancestors.push_back(it);
  fi->stamp = it.stamp;
  fi->rows.push_back(it.user_data);
  fi->depths.push_back(static_cast<uint8_t>(depth));
  return index;
}
