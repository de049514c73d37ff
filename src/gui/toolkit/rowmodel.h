// A flat list model over a plain vector of rows, with the columns of the
// toolkit's list stores (storecolumns.h). A list of ten thousand rows is
// handed over as one vector and shown by one model swap, where a list store
// copies every cell into values of its own row by row. The toolkit's item
// calls treat it as they treat a list store.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string_view>
#include <vector>

#include "gui/toolkit/treeitems.h"

typedef struct _GtkTreeModel GtkTreeModel;
typedef struct _GtkTreeIter GtkTreeIter;

// A new model (one reference, the caller's) that owns `rows`.
GtkTreeModel* rowModelNew(std::vector<ListRow> rows);
bool isRowModel(GtkTreeModel* model);
// A list store or a row model: a row's number is its index.
bool isFlatList(GtkTreeModel* model);

// The changes a list store offers, each announced to the views as a list
// store announces it. An index beyond the end appends.
void rowModelInsert(GtkTreeModel* model, int64_t index, std::string_view text, int64_t image, GtkTreeIter* out);
void rowModelRemove(GtkTreeModel* model, GtkTreeIter* it);
void rowModelClear(GtkTreeModel* model);
// Column, value pairs ending in -1, as gtk_list_store_set takes them.
void rowModelSetValist(GtkTreeModel* model, GtkTreeIter* it, va_list args);
