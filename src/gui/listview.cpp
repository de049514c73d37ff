/*
 * Forwards each list operation to the toolkit's tree item functions for one widget number, so
 * callers work with the abstract row interface while the rows themselves stay in the widget.
 */
#include "gui/listview.h"

#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/treeitems.h"

namespace {

class WidgetListView : public ListView {
 public:
  explicit WidgetListView(int64_t widget) : widget_(widget) {}
  int64_t count() const override { return treeItemCount(widget_); }
  void insert(int64_t index, int64_t level, const std::string& text, int64_t icon) override {
    (void)treeInsertItem(widget_, index, level, text, icon);
  }
  int64_t remove(int64_t index) override { return treeRemoveItem(widget_, index); }
  void appendRows(std::vector<ListRow> rows) override { treeAppendItems(widget_, std::move(rows)); }
  void appendTreeRows(size_t n, const std::function<TreeRowSpec(size_t)>& row) override {
    // One appender serves the whole loop, and each row is appended before the next is requested.
    // Parents must therefore come before their children: levels 0, 1, 1, 0 give a top row with two
    // children, then a second top row.
    TreeAppender appender(widget_);
    for (size_t i = 0; i < n; ++i) {
      const TreeRowSpec r = row(i);
      (void)appender.append(r.level, r.text, r.icon);
    }
  }
  void clear() override { treeClearItems(widget_); }
  void beginFill() override { treeBeginFill(widget_); }
  void endFill() override { treeEndFill(widget_); }
  std::string text(int64_t index) const override { return treeItemText(widget_, index); }
  int64_t level(int64_t index) const override { return treeItemLevel(widget_, index); }
  int64_t selected() const override {
    std::vector<int64_t> rows = treeSelectedItems(widget_);
    // front() on an empty vector is undefined, so no selection has to become -1 first.
    return rows.empty() ? -1 : rows.front();
  }
  std::vector<int64_t> selectedRows() const override { return treeSelectedItems(widget_); }
  void select(int64_t index) override { treeSelectItem(widget_, index); }
  bool expanded(int64_t index) const override { return treeItemExpanded(widget_, index); }
  void expand(int64_t index, bool open) override { treeExpandItem(widget_, index, open); }
  void setColours(int64_t index, int64_t front, int64_t back) override {
    setWidgetItemColors(widget_, index, front, back);
  }

 private:
  // The only state here: destroying the view leaves the widget and its rows alone.
  int64_t widget_;
};

}  // namespace

std::unique_ptr<ListView> widgetListView(int64_t widget) { return std::make_unique<WidgetListView>(widget); }
