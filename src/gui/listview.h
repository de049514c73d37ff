// The main window's lists seen as rows at flat indexes with levels: the box
// tree, the file list and the version list go through this, so their logic
// runs on the toolkit's widgets in the program and on a plain fake in tests.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/toolkit/treeitems.h"

class ListView {
 public:
  virtual ~ListView() = default;
  virtual int64_t count() const = 0;
  // Puts a row at flat index `index` (count(): at the end), `level` deep: a
  // row of level n > 0 goes below the nearest row before it of level n - 1.
  // `icon` is an image handle (0: none).
  virtual void insert(int64_t index, int64_t level, const std::string& text, int64_t icon) = 0;
  // Removes the row and every row below it; returns how many went.
  virtual int64_t remove(int64_t index) = 0;
  // Puts the rows (level 0) after the last row; a widget takes them whole.
  virtual void appendRows(std::vector<ListRow> rows) {
    for (ListRow& r : rows) insert(count(), 0, r.text, r.image);
  }
  // One row of a whole tree put in at once: its level, text and icon.
  struct TreeRowSpec {
    int64_t level = 0;
    std::string_view text;
    int64_t icon = 0;
  };
  // Puts `n` rows after the last row, row i as `row`(i) gives it, each as
  // insert(count(), ...) would; a widget takes a rebuilt tree of a hundred
  // thousand rows this way without a search per row.
  virtual void appendTreeRows(size_t n, const std::function<TreeRowSpec(size_t)>& row) {
    for (size_t i = 0; i < n; ++i) {
      const TreeRowSpec r = row(i);
      insert(count(), r.level, std::string(r.text), r.icon);
    }
  }
  virtual void clear() = 0;
  // Many inserts follow (a rebuild): the widget may stop drawing meanwhile.
  virtual void beginFill() {}
  virtual void endFill() {}
  virtual std::string text(int64_t index) const = 0;
  virtual int64_t level(int64_t index) const = 0;
  // The first selected row, -1 when none.
  virtual int64_t selected() const = 0;
  // Every selected row, in row order.
  virtual std::vector<int64_t> selectedRows() const = 0;
  // Selects only this row (-1: none).
  virtual void select(int64_t index) = 0;
  virtual bool expanded(int64_t index) const = 0;
  // A row without rows below it stays collapsed.
  virtual void expand(int64_t index, bool open) = 0;
  // Colours 0xBBGGRR, -1 the widget's own.
  virtual void setColours(int64_t index, int64_t front, int64_t back) = 0;
};

// The view of a toolkit list or tree widget (by number).
std::unique_ptr<ListView> widgetListView(int64_t widget);
