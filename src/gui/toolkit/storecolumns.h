// The columns of the model behind every list and tree widget, shared by the
// toolkit's item calls and the tree calls that keep a flat row index.
//
// A store keeps a row's values in a list that reaches up to the highest
// column set, so what every row has comes first: the icon, then the texts.
// A tree item with its icon and one text costs two values, not twenty.
#pragma once

inline constexpr int TK_ICON_COLUMN = 0;                  // a pixbuf shown before the first text
inline constexpr int TK_TEXT_BASE = 1;                    // text k (tab-separated cells) is column 1 + k
inline constexpr int TK_TEXT_COLUMNS = 16;
inline constexpr int TK_DATA_COLUMN = TK_TEXT_BASE + TK_TEXT_COLUMNS;  // the item's number
inline constexpr int TK_FRONT_COLUMN = TK_DATA_COLUMN + 1;
inline constexpr int TK_BACK_COLUMN = TK_DATA_COLUMN + 2;
inline constexpr int TK_STORE_COLUMNS = TK_DATA_COLUMN + 3;

typedef struct _GtkTreeModel GtkTreeModel;
typedef struct _GtkTreeIter GtkTreeIter;
typedef struct _GtkTreeView GtkTreeView;
typedef struct _GtkTreeViewColumn GtkTreeViewColumn;

// A view's columns keep the number they were made under (object data under
// this key), so that the program names the same column after the user has
// dragged the columns into another order.
inline constexpr const char* kColumnIndexKey = "vt-column";
// The column made as number `index` (0 the first); nullptr when none.
GtkTreeViewColumn* viewColumn(GtkTreeView* view, int index);

// The store behind a list (GtkListStore) or a tree (GtkTreeStore), either way:
// storeSet takes column, value pairs ending in -1 as gtk_list_store_set does.
void storeSet(GtkTreeModel* model, GtkTreeIter* it, ...);
void storeRemove(GtkTreeModel* model, GtkTreeIter* it);
void storeClear(GtkTreeModel* model);
// Gives a list widget a new, empty list store in place of its own and
// returns it (nullptr: the widget has no list store). The widget lets go of
// the old store; whoever else holds it (the view, a fill) must take the new
// one. A store that goes as a whole frees its rows without a signal for each.
GtkTreeModel* renewListStore(int64_t widget);
// Puts `model` (a flat list model with these columns; the call takes the
// caller's reference) in place of a list widget's store and returns it, on
// the terms of renewListStore. nullptr (and the model dropped): the widget
// has no flat list.
GtkTreeModel* replaceListModel(int64_t widget, GtkTreeModel* model);
