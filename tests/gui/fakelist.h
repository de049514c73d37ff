// A list view in memory: the rows, levels, icons, expansion and selection
// that the box tree's logic puts into a widget, readable by tests.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "gui/listview.h"

namespace vt {

// The widget and icon numbers the list tests give the main window's lists.
namespace listids {
inline constexpr int64_t kTree = 11, kFiles = 12;
inline constexpr int64_t kFolderIcon = 903;
}  // namespace listids

class FakeList : public ListView {
 public:
  struct Row {
    std::string text;
    int64_t level = 0, icon = 0;
    bool open = false, selected = false;
    int64_t front = -1, back = -1;
  };
  std::vector<Row> rows;
  int inserts = 0, clears = 0;

  int64_t count() const override { return static_cast<int64_t>(rows.size()); }
  void insert(int64_t index, int64_t level, const std::string& text, int64_t icon) override {
    ++inserts;
    index = std::clamp<int64_t>(index, 0, count());
    rows.insert(rows.begin() + index, Row{text, level, icon});
  }
  int64_t remove(int64_t index) override {
    if (index < 0 || index >= count()) return 0;
    int64_t end = index + 1;
    while (end < count() && rows[end].level > rows[index].level) ++end;
    rows.erase(rows.begin() + index, rows.begin() + end);
    return end - index;
  }
  void clear() override {
    ++clears;
    rows.clear();
  }
  std::string text(int64_t i) const override { return ok(i) ? rows[i].text : ""; }
  int64_t level(int64_t i) const override { return ok(i) ? rows[i].level : -1; }
  int64_t selected() const override {
    for (int64_t i = 0; i < count(); ++i)
      if (rows[i].selected) return i;
    return -1;
  }
  std::vector<int64_t> selectedRows() const override {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < count(); ++i)
      if (rows[i].selected) out.push_back(i);
    return out;
  }
  void select(int64_t index) override {
    for (Row& r : rows) r.selected = false;
    if (ok(index)) rows[index].selected = true;
  }
  bool expanded(int64_t i) const override { return ok(i) && rows[i].open; }
  // As a tree widget: only an item with children opens.
  void expand(int64_t i, bool open) override {
    if (ok(i)) rows[i].open = open && i + 1 < count() && rows[i + 1].level > rows[i].level;
  }
  void setColours(int64_t i, int64_t front, int64_t back) override {
    if (ok(i)) rows[i].front = front, rows[i].back = back;
  }

 private:
  bool ok(int64_t i) const { return i >= 0 && i < count(); }
};

}  // namespace vt
