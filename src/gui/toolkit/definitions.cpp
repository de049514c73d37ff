// Windows built from a definition (resources/windows/<name>.xml): the
// layout's containers, its widgets and their names.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "core/xmldialog.h"
#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

namespace {

// Cleared at the start of each dialogOpen that gets past its thread check, so it is empty after a
// success and holds the reason after a failure.
std::string lastDialogError;

// ---- definitions --------------------------------------------------------

int64_t windowFlagsOf(const DialogNode& n) {
  // Each word is a flag attribute of the window element; those that are set are joined into one
  // bit mask.
  static const std::pair<const char*, int64_t> words[] = {
      {"sysmenu", WF_SYSMENU},   {"titlebar", WF_TITLEBAR},       {"resizable", WF_RESIZABLE},
      {"screencentered", WF_SCREEN_CENTERED}, {"windowcentered", WF_WINDOW_CENTERED},
      {"invisible", WF_INVISIBLE}, {"borderless", WF_BORDERLESS}, {"minimize", WF_MINIMIZE},
      {"maximize", WF_MAXIMIZE}, {"tool", WF_TOOL}};
  int64_t f = 0;
  for (auto& [word, bit] : words)
    if (n.flag(word)) f |= bit;
  return f;
}

// The same scheme for the attributes of a single widget. Words that mean nothing to its kind are
// still passed on in the mask.
int64_t widgetFlagsOf(const DialogNode& n) {
  static const std::pair<const char*, int64_t> words[] = {
      {"readonly", WG_READONLY}, {"password", WG_PASSWORD}, {"center", WG_CENTER}, {"right", WG_RIGHT},
      {"border", WG_BORDER},     {"vertical", WG_VERTICAL}, {"multiselect", WG_MULTISELECT},
      {"wrap", WG_WRAP},         {"keyboard", WG_KEYBOARD}, {"bold", WG_BOLD},
      {"editable", WG_EDITABLE}, {"numeric", WG_NUMERIC}, {"reorder", WG_REORDER}};
  int64_t f = 0;
  for (auto& [word, bit] : words)
    if (n.flag(word)) f |= bit;
  return f;
}

// The order is left, top, right, bottom. With a fallback of 10, an empty text gives 10 on every
// side, "8" gives 8 on every side, and "8,4" gives 8 left, 4 top and 10 for the other two.
void applyMargin(GtkWidget* g, const std::string& margin, int fallback) {
  int m[4] = {fallback, fallback, fallback, fallback};
  if (!margin.empty()) {
    int i = 0;
    size_t start = 0;
    // Stops after four numbers, so further ones are ignored. A field that is not a number counts
    // as 0.
    while (i < 4) {
      size_t p = margin.find(',', start);
      m[i++] = std::atoi(margin.substr(start, p == std::string::npos ? std::string::npos : p - start).c_str());
      if (p == std::string::npos) break;
      start = p + 1;
    }
    if (i == 1) m[1] = m[2] = m[3] = m[0];
  }
  gtk_widget_set_margin_start(g, m[0]);
  gtk_widget_set_margin_top(g, m[1]);
  gtk_widget_set_margin_end(g, m[2]);
  gtk_widget_set_margin_bottom(g, m[3]);
}

// Which children of a box expand: "yes" (all), "no", "equal" or an item number.
bool childExpands(const std::string& expand, size_t index) {
  if (expand.empty() || expand == "yes" || expand == "equal") return true;
  if (expand == "no") return false;
  // Item numbers start at 1 while the index starts at 0: "2" matches index 1. Text that is no
  // number reads as 0 and matches no child.
  return static_cast<size_t>(std::atoll(expand.c_str())) == index + 1;
}

// Element names that become a single widget. An element found here is never treated as a container
// by buildNode.
const std::map<std::string, WidgetKind>& leafKinds() {
  static const std::map<std::string, WidgetKind> m = {
      {"text", WK_TEXT},         {"string", WK_STRING},       {"button", WK_BUTTON},     {"checkbox", WK_CHECKBOX},
      {"option", WK_OPTION},     {"editor", WK_EDITOR},       {"image", WK_IMAGE},       {"canvas", WK_CANVAS},
      {"list", WK_LIST},         {"listicon", WK_LISTICON},   {"tree", WK_TREE},         {"combobox", WK_COMBOBOX},
      {"progressbar", WK_PROGRESS}, {"scrollbar", WK_SCROLLBAR}, {"trackbar", WK_TRACKBAR}, {"spin", WK_SPIN}};
  return m;
}

// Declared ahead because packBox calls it for each child and is itself called from it.
GtkWidget* buildNode(Window& win, const DialogNode& n);

// Makes the widget findable through dialogWidget. When a name occurs twice, the one registered
// last wins; a container registers after its children.
void registerName(Window& win, const DialogNode& n, int64_t number) {
  std::string name = n.attr("name");
  if (!name.empty()) win.names[name] = number;
}

// Containers get a number only when the definition names them.
GtkWidget* asContainerWidget(Window& win, const DialogNode& n, GtkWidget* g) {
  if (n.has("name") || n.id >= 0) {
    // An id from the definition is used as it is, otherwise a fresh number is drawn.
    int64_t number = n.id >= 0 ? n.id : newNumber();
    Widget w;
    w.number = number;
    w.window = win.number;
    w.kind = WK_CONTAINER;
    w.outer = w.inner = g;
    widgets[number] = w;
    // The number is stored on the GTK widget as well; the splitter code reads it back to learn
    // whether it was registered.
    g_object_set_data(G_OBJECT(g), "vt-widget", toPtr(number));
    g_signal_connect(g, "destroy", G_CALLBACK(onWidgetDestroy), toPtr(number));
    registerName(win, n, number);
  }
  // Applies to containers without a name too. -1 leaves that direction to the content.
  sizeRequest(g, n.intAttr("width", -1), n.intAttr("height", -1));
  return g;
}

void packBox(GtkWidget* box, Window& win, const DialogNode& n) {
  std::string expand = n.attr("expand");
  for (size_t i = 0; i < n.children.size(); ++i) {
    GtkWidget* child = buildNode(win, n.children[i]);
    bool grow = childExpands(expand, i);
    // A child that does not grow keeps its natural size along the box; one that grows also fills
    // the space it is given.
    gtk_box_pack_start(GTK_BOX(box), child, grow, TRUE, 0);
  }
  // "equal" has made every child grow already; this adds that they all get the same share.
  if (expand == "equal") gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
}

// Builds one element with everything below it and returns the outermost GTK widget, which the
// caller must pack. Widgets are registered on the way, with their names stored in `win`.
GtkWidget* buildNode(Window& win, const DialogNode& n) {
  const std::string& e = n.element;
  auto leaf = leafKinds().find(e);
  if (leaf != leafKinds().end()) {
    Widget* w = registerWidget(n.id >= 0 ? n.id : TK_AUTO, win.number, leaf->second, n.attr("text"),
                               widgetFlagsOf(n));
    registerName(win, n, w->number);
    sizeRequest(w->outer, n.intAttr("width", -1), n.intAttr("height", -1));
    if (n.has("tooltip")) gtk_widget_set_tooltip_text(w->outer, n.attr("tooltip").c_str());
    // Children of a leaf are not widgets: items fill a combo box and columns a list view, both in
    // the order of the definition.
    for (const DialogNode& c : n.children) {
      if (c.element == "item") gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w->inner), c.attr("text").c_str());
      if (c.element == "column") addViewColumn(*w, -1, c.attr("text"), c.intAttr("width", -1));
    }
    // The range lives in the GTK adjustment of spin buttons, scroll bars and track bars. A
    // progress bar has none, so `adj` stays null for it and the range is not touched.
    if (w->kind == WK_PROGRESS || w->kind == WK_SCROLLBAR || w->kind == WK_TRACKBAR || w->kind == WK_SPIN) {
      GtkAdjustment* adj = nullptr;
      if (w->kind == WK_SPIN) adj = gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(w->inner));
      if (w->kind == WK_SCROLLBAR || w->kind == WK_TRACKBAR) adj = gtk_range_get_adjustment(GTK_RANGE(w->inner));
      if (adj) {
        gtk_adjustment_set_lower(adj, static_cast<double>(n.intAttr("min", 0)));
        gtk_adjustment_set_upper(adj, static_cast<double>(n.intAttr("max", 100)));
      }
    }
    if (n.flag("disabled")) gtk_widget_set_sensitive(w->outer, FALSE);
    // Hiding alone would not last, since dialogOpen ends with a show_all over the whole layout;
    // the no-show-all mark keeps that call away from it.
    if (n.flag("invisible")) {
      // Keeps its place for a widget that the window puts there itself.
      gtk_widget_set_no_show_all(w->outer, TRUE);
      gtk_widget_hide(w->outer);
    }
    return w->outer;
  }
  // An empty box, useful as a spacer through its width and height or by growing.
  if (e == "empty") {
    GtkWidget* g = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    return asContainerWidget(win, n, g);
  }
  if (e == "vbox" || e == "hbox") {
    GtkWidget* box = gtk_box_new(e == "vbox" ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL,
                                 static_cast<int>(n.intAttr("spacing", 5)));
    packBox(box, win, n);
    return asContainerWidget(win, n, box);
  }
  if (e == "singlebox" || e == "container") {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Only a singlebox with content gets the default margin of 10; an empty one and a container
    // start from 0.
    applyMargin(box, n.attr("margin"), e == "singlebox" && !n.children.empty() ? 10 : 0);
    for (const DialogNode& c : n.children) gtk_box_pack_start(GTK_BOX(box), buildNode(win, c), TRUE, TRUE, 0);
    return asContainerWidget(win, n, box);
  }
  if (e == "gridbox") {
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(grid), static_cast<guint>(n.intAttr("colspacing", 5)));
    gtk_grid_set_row_spacing(GTK_GRID(grid), static_cast<guint>(n.intAttr("rowspacing", 5)));
    // At least one column, which keeps `col` below `columns` and so the upper bound of the span
    // clamp at 1 or more.
    int64_t columns = std::max<int64_t>(1, n.intAttr("columns", 2));
    std::string colexpand = n.attr("colexpand", "yes"), rowexpand = n.attr("rowexpand", "no");
    // Cells are filled row by row; a span takes the cells it covers.
    std::map<std::pair<int64_t, int64_t>, bool> taken;
    int64_t col = 0, row = 0;
    for (const DialogNode& c : n.children) {
      // Moves to the next free cell, row by row. With two columns and a first child of rowspan 2,
      // the second child goes to row 0, column 1, and the third skips the covered cell to land in
      // row 1, column 1.
      while (taken[{row, col}]) {
        if (++col >= columns) col = 0, ++row;
      }
      // A column span ends at the grid's edge: in column 2 of 3, counted from 0, a colspan of 5
      // becomes 1. Row spans have no such limit, as rows are added on demand.
      int64_t cs = std::clamp<int64_t>(c.intAttr("colspan", 1), 1, columns - col);
      int64_t rs = std::max<int64_t>(1, c.intAttr("rowspan", 1));
      GtkWidget* child = buildNode(win, c);
      // A spanning child expands when at least one of the columns or rows it covers does. With
      // colexpand "2", a child over the first two columns expands.
      bool hx = false, vx = false;
      for (int64_t k = 0; k < cs; ++k) hx = hx || childExpands(colexpand, static_cast<size_t>(col + k));
      for (int64_t k = 0; k < rs; ++k) vx = vx || childExpands(rowexpand, static_cast<size_t>(row + k));
      gtk_widget_set_hexpand(child, hx);
      gtk_widget_set_vexpand(child, vx);
      gtk_grid_attach(GTK_GRID(grid), child, static_cast<int>(col), static_cast<int>(row), static_cast<int>(cs),
                      static_cast<int>(rs));
      // Marking the cells is enough to advance; the search at the top of the loop then steps past
      // them for the next child.
      for (int64_t r = row; r < row + rs; ++r)
        for (int64_t k = col; k < col + cs; ++k) taken[{r, k}] = true;
    }
    return asContainerWidget(win, n, grid);
  }
  if (e == "frame") {
    GtkWidget* f = gtk_frame_new(nullptr);
    if (n.has("text")) gtk_frame_set_label_widget(GTK_FRAME(f), gtk_label_new(n.attr("text").c_str()));
    // A GTK frame holds one child, so only the first is built. Several widgets need a box around
    // them.
    if (!n.children.empty()) gtk_container_add(GTK_CONTAINER(f), buildNode(win, n.children[0]));
    return asContainerWidget(win, n, f);
  }
  if (e == "scrollarea") {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    // Also a single child. GTK puts a viewport around one that cannot scroll by itself.
    if (!n.children.empty()) gtk_container_add(GTK_CONTAINER(s), buildNode(win, n.children[0]));
    return asContainerWidget(win, n, s);
  }
  if (e == "splitter") {
    // "vertical" describes the dividing bar, GTK's orientation the row of panes, hence the swap: a
    // vertical bar has its panes side by side.
    GtkWidget* p = gtk_paned_new(n.flag("vertical") ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
    bool sideBySide = n.flag("vertical");
    for (size_t i = 0; i < n.children.size() && i < 2; ++i) {
      GtkWidget* child = buildNode(win, n.children[i]);
      // The minimum is a width for panes side by side and a height for stacked ones. The FALSE
      // passed when packing forbids shrinking below it.
      int64_t min = n.intAttr(i == 0 ? "firstmin" : "secondmin", -1);
      if (min > 0) gtk_widget_set_size_request(child, sideBySide ? static_cast<int>(min) : -1,
                                               sideBySide ? -1 : static_cast<int>(min));
      if (i == 0)
        gtk_paned_pack1(GTK_PANED(p), child, TRUE, FALSE);
      else
        gtk_paned_pack2(GTK_PANED(p), child, TRUE, FALSE);
    }
    // Registration has to come first, because the number read back below is there only for a
    // splitter with a name or an id.
    GtkWidget* made = asContainerWidget(win, n, p);
    // A named splitter tells its window when the user moves it.
    if (int64_t number = fromPtr(g_object_get_data(G_OBJECT(p), "vt-widget")))
      g_signal_connect(p, "notify::position", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         // Looked up by number instead of keeping a pointer, so a signal after the
                         // widget has left the table finds nothing.
                         Widget* w = findWidget(fromPtr(data));
                         // While `quiet` is not 0 the move is not reported.
                         if (w && w->quiet == 0) pushWidget(w->number, WT_CHANGE);
                       }),
                       toPtr(number));
    return made;
  }
  if (e == "panel") {
    GtkWidget* nb = gtk_notebook_new();
    // Each child stands for a tab: its text is the label and its first child the page. A tab
    // without content still gets an empty page, so the tab indexes match the definition.
    for (const DialogNode& tab : n.children) {
      GtkWidget* page = tab.children.empty() ? gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)
                                             : buildNode(win, tab.children[0]);
      gtk_notebook_append_page(GTK_NOTEBOOK(nb), page, gtk_label_new(tab.attr("text").c_str()));
    }
    return asContainerWidget(win, n, nb);
  }
  return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);  // unreachable: the parse refuses other elements
}

}  // namespace

// ---- definitions -----------------------------------------------------------

int64_t dialogOpen(const XmlDialog& def, int64_t parent, int64_t x, int64_t y, int64_t w, int64_t h) {
  TK_GUI_THREAD_ONLY();
  lastDialogError.clear();
  // A definition that did not parse is refused before a window exists, so there is nothing to
  // undo.
  if (!def.ok()) {
    lastDialogError = "the definition did not parse: " + def.message;
    return 0;
  }
  if (!onGuiThread()) {
    lastDialogError = "no display";
    return 0;
  }
  const DialogNode& root = def.root;
  int64_t flags = windowFlagsOf(root);
  // Always opened invisible, whatever the definition says, so that the user does not see it being
  // put together. `flags` keeps the definition's own wish for the end.
  int64_t number = openWindow(TK_AUTO, x, y, w, h, root.attr("text"), flags | WF_INVISIBLE, parent);
  if (!number) {
    lastDialogError = "the window cannot be opened";
    return 0;
  }
  Window& win = windows[number];
  // Removes any fixed size of the layout, so that the content and the minimum below decide.
  gtk_widget_set_size_request(win.layout, -1, -1);
  applyMargin(win.layout, root.attr("margin"), 10);
  for (const DialogNode& c : root.children) gtk_box_pack_start(GTK_BOX(win.layout), buildNode(win, c), TRUE, TRUE, 0);
  int64_t minW = root.intAttr("minwidth", -1), minH = root.intAttr("minheight", -1);
  if (minW > 0 || minH > 0) sizeRequest(win.layout, minW, minH);
  int64_t maxW = root.intAttr("maxwidth", -1), maxH = root.intAttr("maxheight", -1);
  if (maxW > 0 || maxH > 0) {
    GdkGeometry g{};
    // The hint covers both directions at once, so a side without a maximum needs a value too;
    // 32767 is large enough to act as no limit.
    g.max_width = maxW > 0 ? static_cast<int>(maxW) : G_MAXINT16;
    g.max_height = maxH > 0 ? static_cast<int>(maxH) : G_MAXINT16;
    gtk_window_set_geometry_hints(GTK_WINDOW(win.win), nullptr, &g, GDK_HINT_MAX_SIZE);
  }
  // Shows the content but not the window itself, which stays hidden here if the definition asked
  // for that.
  gtk_widget_show_all(win.overlay);
  if (!(flags & WF_INVISIBLE)) gtk_widget_show(win.win);
  return number;
}

// 0 for an unknown window, an unknown name, and a name whose widget is gone: the name can stay in
// the table longer than the widget, so the number is checked as well.
int64_t dialogWidget(int64_t window, std::string_view name) {
  Window* w = findWindow(window);
  if (!w) return 0;
  auto it = w->names.find(std::string(name));
  return it == w->names.end() || !findWidget(it->second) ? 0 : it->second;
}

void dialogRefresh(int64_t window) {
  TK_GUI_THREAD_ONLY();
  // GTK does not go below the size the content needs, so asking for 1 x 1 shrinks the window to
  // exactly that, for instance after widgets were hidden.
  if (Window* w = findWindow(window)) gtk_window_resize(GTK_WINDOW(w->win), 1, 1);
}

std::string dialogError() { return lastDialogError; }
void dialogFree(int64_t window) {
  TK_GUI_THREAD_ONLY();
  closeWindow(window);
}
