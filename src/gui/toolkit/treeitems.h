// Rows of list and tree widgets by flat index (depth first) at the cost of an
// array look-up. A list's store is a list, so an index is its row number; a
// tree's rows are kept in an index that the calls here update in place and
// that any other change to the widget's model rebuilds on next use. A tree of
// 100,000 folders is filled, walked and changed without a walk of the whole
// model per call. A row's text holds its cells separated by "\n", one per
// column of the widget.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One row of a list widget: its text (cells separated by "\n") and an image
// handle shown before it (0: none).
struct ListRow {
  std::string text;
  int64_t image = 0;
};

int64_t treeItemCount(int64_t widget);
// Puts an item at flat index `index` (the count: at the end) below the
// nearest item before it one level up (level 0: at the top). `image` is an
// image handle shown before the text (0: none). Returns the index, -1 when
// the widget is no list or tree.
int64_t treeInsertItem(int64_t widget, int64_t index, int64_t level, std::string_view text, int64_t image);
// Removes the item with every item below it; returns how many went.
int64_t treeRemoveItem(int64_t widget, int64_t index);
void treeClearItems(int64_t widget);
std::string treeItemText(int64_t widget, int64_t index);
int64_t treeItemLevel(int64_t widget, int64_t index);
bool treeItemExpanded(int64_t widget, int64_t index);
// Expands (or collapses) the item; an item without children stays as it is.
void treeExpandItem(int64_t widget, int64_t index, bool open);
// The selected items in row order.
std::vector<int64_t> treeSelectedItems(int64_t widget);
// Selects only this item (-1: none) without posting an event.
void treeSelectItem(int64_t widget, int64_t index);
// Puts `rows` after the items of a list widget. Into an empty list while a
// fill runs they go as they are, one vector in place of the list's store,
// instead of one store row each.
void treeAppendItems(int64_t widget, std::vector<ListRow> rows);
// Between these the view is detached from its model, so that a rebuild does
// not lay out every inserted row.
void treeBeginFill(int64_t widget);
void treeEndFill(int64_t widget);

// Appends items after the last item of a tree widget, one after another, as
// treeInsertItem(widget, count, level, text, image) would: a whole tree of a
// hundred thousand items is filled without a look-up of the widget, a search
// for the parent or a signal to the index per item. Other item calls on the
// widget wait until it is gone.
class TreeAppender {
 public:
  explicit TreeAppender(int64_t widget);
  ~TreeAppender();
  TreeAppender(const TreeAppender&) = delete;
  TreeAppender& operator=(const TreeAppender&) = delete;
  // The item's index, -1 when the widget is no tree.
  int64_t append(int64_t level, std::string_view text, int64_t image);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
