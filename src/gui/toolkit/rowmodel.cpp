/*
 * Feeds GTK tree views straight from a vector of rows through the GtkTreeModel interface, building
 * a cell's value when it is asked for. The rm functions answer GTK's questions; the rowModel
 * functions change the rows and then emit the matching signal, so that views follow. Both sides
 * write iterators with setIter and check them with rowOfIter. An iterator holds a position, not a
 * row's identity: after an insert or a removal before it, a kept iterator names a different row.
 */
#include "gui/toolkit/rowmodel.h"

#include <gtk/gtk.h>

#include <new>
#include <string>

#include "gui/toolkit/pixbuf.h"
#include "gui/toolkit/storecolumns.h"

// What a row has beside its text and icon is rare (an item number, row
// colours): those columns get their vectors on first use and then stay in
// step with the rows.
struct RowModelData {
  // The row count is taken from this vector alone; a row's text holds its text cells joined by
  // "\n".
  std::vector<ListRow> rows;
  // Either empty, meaning no row has a number, or exactly as long as rows; the same holds for
  // fronts and backs. Readers test for empty before they index.
  std::vector<gint64> numbers;
  std::vector<std::string> fronts, backs;
};

// GObject casts between the instance and its parent, so parent must stay the first member.
struct VtRowModel {
  GObject parent;
  // Copied into the iterators this model fills, to tell them from those of another model.
  gint stamp;
  RowModelData data;  // built in init, destroyed in finalize: GObject runs no C++ constructor
};
struct VtRowModelClass {
  GObjectClass parentClass;
};

static void vt_row_model_tree_model_init(GtkTreeModelIface* iface);
G_DEFINE_TYPE_WITH_CODE(VtRowModel, vt_row_model, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_TREE_MODEL, vt_row_model_tree_model_init))

namespace {

VtRowModel* asRowModel(GtkTreeModel* model) { return G_TYPE_CHECK_INSTANCE_CAST(model, vt_row_model_get_type(), VtRowModel); }
RowModelData& rowsOf(GtkTreeModel* model) { return asRowModel(model)->data; }

gint64 indexOfIter(const GtkTreeIter* it) { return static_cast<gint64>(reinterpret_cast<intptr_t>(it->user_data)); }

// The index travels inside the user_data pointer itself, so an iterator owns nothing and needs no
// freeing.
void setIter(GtkTreeModel* model, GtkTreeIter* it, size_t index) {
  it->stamp = asRowModel(model)->stamp;
  it->user_data = reinterpret_cast<gpointer>(static_cast<intptr_t>(index));
  it->user_data2 = nullptr;
  it->user_data3 = nullptr;
}

// The row an iterator of this model names, or -1.
int64_t rowOfIter(GtkTreeModel* model, const GtkTreeIter* it) {
  // The range check matters as well as the stamp: the stamp does not change when rows go, so an
  // iterator can outlive the last row it named.
  if (!it || it->stamp != asRowModel(model)->stamp) return -1;
  gint64 i = indexOfIter(it);
  return i >= 0 && static_cast<size_t>(i) < rowsOf(model).rows.size() ? i : -1;
}

// Cell `column` of a row's text: cells are separated by "\n" and the last
// text column takes whatever is left, as the list stores are filled.
bool textCell(const std::string& text, int column, std::string_view* out) {
  // For "a\nb", column 1 starts at 2 and yields "b", while column 2 finds no further separator and
  // returns false. An empty cell between two separators returns true with an empty view. The view
  // points into text and lasts only as long as that string is unchanged.
  size_t start = 0;
  for (int c = 0; c < column; ++c) {
    size_t cut = text.find('\n', start);
    if (cut == std::string::npos) return false;
    start = cut + 1;
  }
  size_t cut = column + 1 < TK_TEXT_COLUMNS ? text.find('\n', start) : std::string::npos;
  *out = std::string_view(text).substr(start, cut == std::string::npos ? std::string::npos : cut - start);
  return true;
}

// Replaces one cell inside the joined text and adds separators when the row is too short. Setting
// column 3 of "a\nb" to "x" stops at c = 2 with one separator passed, or rather at c = 1, where
// two are appended, giving "a\nb\n\nx". A value with a "\n" of its own would shift the cells after
// it, except in the last column, which runs to the end.
void setTextCell(std::string& text, int column, const char* value) {
  size_t start = 0;
  for (int c = 0; c < column; ++c) {
    size_t cut = text.find('\n', start);
    if (cut == std::string::npos) {
      // The cells before it are empty, as a store's unset cells read.
      text.append(static_cast<size_t>(column - c), '\n');
      start = text.size();
      break;
    }
    start = cut + 1;
  }
  size_t cut = column + 1 < TK_TEXT_COLUMNS ? text.find('\n', start) : std::string::npos;
  text.replace(start, cut == std::string::npos ? std::string::npos : cut - start, value ? value : "");
}

// GTK_TREE_MODEL_ITERS_PERSIST is left out because iterators are positions and shift with inserts
// and removals.
GtkTreeModelFlags rmFlags(GtkTreeModel*) { return GTK_TREE_MODEL_LIST_ONLY; }
gint rmColumns(GtkTreeModel*) { return TK_STORE_COLUMNS; }

GType rmColumnType(GtkTreeModel*, gint column) {
  if (column == TK_ICON_COLUMN) return GDK_TYPE_PIXBUF;
  if (column == TK_DATA_COLUMN) return G_TYPE_INT64;
  return column >= 0 && column < TK_STORE_COLUMNS ? G_TYPE_STRING : G_TYPE_INVALID;
}

gboolean rmIter(GtkTreeModel* model, GtkTreeIter* it, GtkTreePath* path) {
  // A flat list has paths of one index only; a deeper path names a child, which no row has.
  if (gtk_tree_path_get_depth(path) != 1) return FALSE;
  gint i = gtk_tree_path_get_indices(path)[0];
  if (i < 0 || static_cast<size_t>(i) >= rowsOf(model).rows.size()) return FALSE;
  setIter(model, it, static_cast<size_t>(i));
  return TRUE;
}

GtkTreePath* rmPath(GtkTreeModel* model, GtkTreeIter* it) {
  int64_t i = rowOfIter(model, it);
  return i < 0 ? nullptr : gtk_tree_path_new_from_indices(static_cast<gint>(i), -1);
}

void rmValue(GtkTreeModel* model, GtkTreeIter* it, gint column, GValue* value) {
  // The value gets its type before the row is checked, so a stale iterator or an unset cell still
  // leaves the caller an initialised value: a null string, a null object or 0.
  g_value_init(value, rmColumnType(model, column));
  int64_t i = rowOfIter(model, it);
  if (i < 0) return;
  const RowModelData& d = rowsOf(model);
  const size_t row = static_cast<size_t>(i);
  if (column == TK_ICON_COLUMN) {
    if (d.rows[row].image) g_value_set_object(value, cachedPixbuf(d.rows[row].image));
  } else if (column == TK_DATA_COLUMN) {
    if (!d.numbers.empty()) g_value_set_int64(value, d.numbers[row]);
  } else if (column == TK_FRONT_COLUMN || column == TK_BACK_COLUMN) {
    const std::vector<std::string>& colours = column == TK_FRONT_COLUMN ? d.fronts : d.backs;
    if (!colours.empty() && !colours[row].empty()) g_value_set_string(value, colours[row].c_str());
  } else if (column >= TK_TEXT_BASE && column < TK_TEXT_BASE + TK_TEXT_COLUMNS) {
    // The cell is a view into the row's text with no terminator at its end, so the value takes a
    // copy of just its length.
    std::string_view cell;
    if (textCell(d.rows[row].text, column - TK_TEXT_BASE, &cell))
      g_value_take_string(value, g_strndup(cell.data(), cell.size()));
  }
}

gboolean rmNext(GtkTreeModel* model, GtkTreeIter* it) {
  int64_t i = rowOfIter(model, it);
  if (i < 0 || static_cast<size_t>(i) + 1 >= rowsOf(model).rows.size()) return FALSE;
  setIter(model, it, static_cast<size_t>(i) + 1);
  return TRUE;
}

gboolean rmPrevious(GtkTreeModel* model, GtkTreeIter* it) {
  // Covers both a stale iterator (-1) and the first row (0), which has nothing before it.
  int64_t i = rowOfIter(model, it);
  if (i <= 0) return FALSE;
  setIter(model, it, static_cast<size_t>(i) - 1);
  return TRUE;
}

gboolean rmNthChild(GtkTreeModel* model, GtkTreeIter* it, GtkTreeIter* parent, gint n) {
  // A parent means the children of a row, and there are none; only a null parent asks for the rows
  // themselves.
  if (parent || n < 0 || static_cast<size_t>(n) >= rowsOf(model).rows.size()) return FALSE;
  setIter(model, it, static_cast<size_t>(n));
  return TRUE;
}

gboolean rmChildren(GtkTreeModel* model, GtkTreeIter* it, GtkTreeIter* parent) {
  return rmNthChild(model, it, parent, 0);
}

gboolean rmHasChild(GtkTreeModel*, GtkTreeIter*) { return FALSE; }

gint rmChildCount(GtkTreeModel* model, GtkTreeIter* it) {
  // A null iterator asks for the number of top-level rows, any other for a row's children.
  return it ? 0 : static_cast<gint>(rowsOf(model).rows.size());
}

gboolean rmParent(GtkTreeModel*, GtkTreeIter*, GtkTreeIter*) { return FALSE; }

}  // namespace

static void vt_row_model_init(VtRowModel* self) {
  // Constructs the vectors in the memory GObject has already allocated; finalize has to destroy
  // them by hand in return.
  new (&self->data) RowModelData();
  self->stamp = static_cast<gint>(g_random_int());
}

static void vt_row_model_finalize(GObject* object) {
  // The vectors must go before the parent's finalize runs, since the instance's memory is not to
  // be used after it.
  reinterpret_cast<VtRowModel*>(object)->data.~RowModelData();
  G_OBJECT_CLASS(vt_row_model_parent_class)->finalize(object);
}

static void vt_row_model_class_init(VtRowModelClass* klass) { G_OBJECT_CLASS(klass)->finalize = vt_row_model_finalize; }

static void vt_row_model_tree_model_init(GtkTreeModelIface* iface) {
  iface->get_flags = rmFlags;
  iface->get_n_columns = rmColumns;
  iface->get_column_type = rmColumnType;
  iface->get_iter = rmIter;
  iface->get_path = rmPath;
  iface->get_value = rmValue;
  iface->iter_next = rmNext;
  iface->iter_previous = rmPrevious;
  iface->iter_children = rmChildren;
  iface->iter_has_child = rmHasChild;
  iface->iter_n_children = rmChildCount;
  iface->iter_nth_child = rmNthChild;
  iface->iter_parent = rmParent;
}

GtkTreeModel* rowModelNew(std::vector<ListRow> rows) {
  auto* model = static_cast<VtRowModel*>(g_object_new(vt_row_model_get_type(), nullptr));
  // No row-inserted signals are sent for these rows, so they have to be in place before a view
  // gets the model.
  model->data.rows = std::move(rows);
  return GTK_TREE_MODEL(model);
}

bool isRowModel(GtkTreeModel* model) {
  return model && G_TYPE_CHECK_INSTANCE_TYPE(model, vt_row_model_get_type());
}

bool isFlatList(GtkTreeModel* model) { return model && (GTK_IS_LIST_STORE(model) || isRowModel(model)); }

void rowModelInsert(GtkTreeModel* model, int64_t index, std::string_view text, int64_t image, GtkTreeIter* out) {
  RowModelData& d = rowsOf(model);
  const size_t count = d.rows.size();
  // A negative index appends too: with 5 rows, -1 and 9 both give 5.
  const size_t at = index < 0 || static_cast<size_t>(index) > count ? count : static_cast<size_t>(index);
  d.rows.insert(d.rows.begin() + static_cast<std::ptrdiff_t>(at), ListRow{std::string(text), image});
  // Columns in use get a blank entry at the same place; without it, later rows would show their
  // neighbour's number or colours.
  if (!d.numbers.empty()) d.numbers.insert(d.numbers.begin() + static_cast<std::ptrdiff_t>(at), 0);
  if (!d.fronts.empty()) d.fronts.insert(d.fronts.begin() + static_cast<std::ptrdiff_t>(at), std::string());
  if (!d.backs.empty()) d.backs.insert(d.backs.begin() + static_cast<std::ptrdiff_t>(at), std::string());
  GtkTreeIter it;
  // The signal comes after all the vectors have changed, because its handlers may read the new row
  // at once.
  setIter(model, &it, at);
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(at), -1);
  gtk_tree_model_row_inserted(model, path, &it);
  gtk_tree_path_free(path);
  if (out) *out = it;
}

void rowModelRemove(GtkTreeModel* model, GtkTreeIter* it) {
  int64_t i = rowOfIter(model, it);
  if (i < 0) return;
  RowModelData& d = rowsOf(model);
  d.rows.erase(d.rows.begin() + i);
  if (!d.numbers.empty()) d.numbers.erase(d.numbers.begin() + i);
  if (!d.fronts.empty()) d.fronts.erase(d.fronts.begin() + i);
  if (!d.backs.empty()) d.backs.erase(d.backs.begin() + i);
  // GTK expects row-deleted once the row is gone, with the path where it used to be.
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(i), -1);
  gtk_tree_model_row_deleted(model, path);
  gtk_tree_path_free(path);
}

void rowModelClear(GtkTreeModel* model) {
  // From the end: each row goes without moving the ones before it.
  RowModelData& d = rowsOf(model);
  // Each round goes through rowModelRemove, so views hear of every row and the side columns shrink
  // along with the rows.
  while (!d.rows.empty()) {
    GtkTreeIter it;
    setIter(model, &it, d.rows.size() - 1);
    rowModelRemove(model, &it);
  }
}

// Stores the pairs for one row and announces them with a single row-changed. The arguments carry
// no types, so the column number decides how each value is read: the number column needs a full
// 64-bit integer, the others a pointer.
void rowModelSetValist(GtkTreeModel* model, GtkTreeIter* it, va_list args) {
  int64_t i = rowOfIter(model, it);
  RowModelData& d = rowsOf(model);
  const size_t row = static_cast<size_t>(i);
  bool changed = false;
  for (int column = va_arg(args, int); column != -1; column = va_arg(args, int)) {
    // Every value is taken, also for a row that is gone: the next column
    // number follows it.
    if (column == TK_DATA_COLUMN) {
      gint64 number = va_arg(args, gint64);
      if (i < 0) continue;
      // The first number set in the model gives every row an entry, 0 until set; the colour
      // columns below start the same way with empty strings.
      if (d.numbers.empty()) d.numbers.resize(d.rows.size());
      d.numbers[row] = number;
    } else if (column == TK_ICON_COLUMN) {
      // Icons come with the rows (as image handles), never set afterwards.
      (void)va_arg(args, gpointer);
      continue;
    } else {
      const char* text = va_arg(args, const char*);
      if (i < 0) continue;
      if (column == TK_FRONT_COLUMN || column == TK_BACK_COLUMN) {
        std::vector<std::string>& colours = column == TK_FRONT_COLUMN ? d.fronts : d.backs;
        if (colours.empty()) colours.resize(d.rows.size());
        colours[row] = text ? text : "";
      } else if (column >= TK_TEXT_BASE && column < TK_TEXT_BASE + TK_TEXT_COLUMNS) {
        setTextCell(d.rows[row].text, column - TK_TEXT_BASE, text);
      } else {
        continue;
      }
    }
    changed = true;
  }
  // A call that stored nothing, such as one with only an icon, sends no signal.
  if (!changed || i < 0) return;
  GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(i), -1);
  gtk_tree_model_row_changed(model, path, it);
  gtk_tree_path_free(path);
}
