// Widgets: making them (alone or in place of another), their text, state,
// columns, colours, size and focus.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/textfit.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

namespace {
// The counter only moves up, so a number given out by newNumber does not come back after its
// widget is freed.
int64_t nextAuto = 1000000;

// A framed text: a one-pixel sunken frame, grey above and left, white below
// and right, with a little room between it and the text.
void frameText(GtkWidget* label) {
  // Built on the first framed text and then shared by all of them; the reference taken here is
  // kept for the life of the program.
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p,
                                    "label.vt-framed { border: 1px solid; border-color: #999999 #ffffff #ffffff "
                                    "#999999; padding: 0 3px; }",
                                    -1, nullptr);
    return p;
  }();
  GtkStyleContext* sc = gtk_widget_get_style_context(label);
  // A provider added to one style context reaches that widget alone. One step above application
  // priority, its rule beats application styles that set the same properties.
  gtk_style_context_add_provider(sc, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  gtk_style_context_add_class(sc, "vt-framed");
}
}  // namespace

namespace toolkitstate {

// The pointer leads into the map's own entry, or is null for an unknown number. It goes stale once
// the entry is erased, so look the widget up again after any GTK call that may run handlers.
Widget* findWidget(int64_t n) {
  TK_GUI_THREAD_ONLY();
  auto it = widgets.find(n);
  return it == widgets.end() ? nullptr : &it->second;
}

// ---- widgets ----------------------------------------------------------------

void forgetWidget(int64_t n) {
  // The bindings go with the entry: left behind, they would fire for the next widget made under
  // the same number. A widget made anew in place of another therefore starts without handlers.
  widgets.erase(n);
  for (auto it = bindings.begin(); it != bindings.end();)
    it = it->first.first == n ? bindings.erase(it) : std::next(it);
}

// Runs on the "destroy" signal of the outer GTK widget, whether freeWidget or the end of a parent
// caused it. The signal carries the number, not a pointer, so an entry that is already gone is
// simply not found. The store reference released here is the one newStore returned; the tree view
// holds its own.
void onWidgetDestroy(GtkWidget*, gpointer data) {
  int64_t n = fromPtr(data);
  Widget* w = findWidget(n);
  if (w && w->store) g_object_unref(w->store);
  forgetWidget(n);
}

// A flat list gets a list store: a tree store finds a row's place among its
// siblings by walking them, on every insert and change, which costs a list
// of 100,000 rows minutes to fill.
GtkTreeModel* newStore(bool tree) {
  // Both kinds of store get the same column layout, so code that works through GtkTreeModel need
  // not know which one it has.
  GType types[kStoreColumns];
  types[TK_ICON_COLUMN] = GDK_TYPE_PIXBUF;
  for (int i = 0; i < kTextColumns; ++i) types[TK_TEXT_BASE + i] = G_TYPE_STRING;
  types[kDataColumn] = G_TYPE_INT64;
  types[kFrontColumn] = G_TYPE_STRING;
  types[kBackColumn] = G_TYPE_STRING;
  return tree ? GTK_TREE_MODEL(gtk_tree_store_newv(kStoreColumns, types))
              : GTK_TREE_MODEL(gtk_list_store_newv(kStoreColumns, types));
}

// The n-th column made shows the n-th text column of the store: with two columns present, the next
// one reads TK_TEXT_BASE + 2, wherever `position` puts it (-1 appends it).
void addViewColumn(Widget& w, int position, std::string_view title, int64_t width) {
  // The store has no text column left beyond this count, so a further view column is dropped
  // silently.
  if (w.columns >= kTextColumns) return;
  GtkCellRenderer* cell = gtk_cell_renderer_text_new();
  GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(
      std::string(title).c_str(), cell, "foreground", kFrontColumn, "cell-background", kBackColumn, nullptr);
  showColumnText(col, cell, TK_TEXT_BASE + w.columns);
  // The program names a column by the order it made them in, whatever
  // order the user dragged them into since.
  g_object_set_data(G_OBJECT(col), kColumnIndexKey, GINT_TO_POINTER(w.columns));
  // Taken from the entry, so makeGtk has to set reorderColumns before it adds the first column.
  gtk_tree_view_column_set_reorderable(col, w.reorderColumns);
  gtk_tree_view_column_set_resizable(col, TRUE);
  // A width of zero or less leaves the column to size itself.
  if (width > 0) {
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, static_cast<int>(width));
  }
  gtk_tree_view_insert_column(GTK_TREE_VIEW(w.inner), col, position);
  // Also the index of the next column; only removeWidgetColumns sets it back.
  ++w.columns;
}

// Makes the GTK widgets of a kind; `w` gets outer and inner.
void makeGtk(Widget& w, std::string_view text, int64_t flags) {
  // A string_view need not end in a null byte, which the GTK calls below rely on.
  std::string t(text);
  switch (w.kind) {
    case WK_TEXT: {
      GtkWidget* l = gtk_label_new(nullptr);
      // Centring wins when both alignment flags are set.
      gtk_label_set_xalign(GTK_LABEL(l), (flags & WG_CENTER) ? 0.5f : (flags & WG_RIGHT) ? 1.0f : 0.0f);
      gtk_label_set_yalign(GTK_LABEL(l), 0.0f);
      gtk_label_set_line_wrap(GTK_LABEL(l), (flags & WG_WRAP) != 0);
      setLabelText(l, t);
      w.outer = w.inner = l;
      break;
    }
    case WK_STRING: {
      GtkWidget* e = gtk_entry_new();
      if (flags & WG_PASSWORD) gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
      if (flags & WG_READONLY) gtk_editable_set_editable(GTK_EDITABLE(e), FALSE);
      // Set before "changed" is connected, so the initial text raises no event. The editor below
      // keeps the same order.
      setFieldText(e, t);
      // Only a hint to input methods and on-screen keyboards; letters can still be typed.
      if (flags & WG_NUMERIC) gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_DIGITS);
      g_signal_connect(e, "changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = e;
      break;
    }
    case WK_BUTTON: {
      GtkWidget* b = gtk_button_new_with_label(t.c_str());
      // Keeps an underscore in the label an ordinary character instead of a mnemonic mark.
      gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
      g_signal_connect(b, "clicked", G_CALLBACK(onClicked), toPtr(w.number));
      w.outer = w.inner = b;
      break;
    }
    case WK_CHECKBOX:
    case WK_OPTION: {
      // Both kinds are plain check buttons: no GTK radio group joins options, so GTK itself does
      // not clear one when another is set.
      GtkWidget* c = gtk_check_button_new_with_label(t.c_str());
      g_signal_connect(c, "toggled", G_CALLBACK(onToggled), toPtr(w.number));
      w.outer = w.inner = c;
      break;
    }
    case WK_EDITOR: {
      GtkWidget* view = gtk_text_view_new();
      // The buffer, not the view, reports text changes, while mouse and menu signals come from the
      // view.
      GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
      if (flags & WG_READONLY) gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
      setFieldText(view, t);
      if (flags & WG_WRAP) gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
      g_signal_connect(buf, "changed", G_CALLBACK(onChanged), toPtr(w.number));
      g_signal_connect(view, "button-press-event", G_CALLBACK(onEditorPress), toPtr(w.number));
      g_signal_connect(view, "button-release-event", G_CALLBACK(onEditorRelease), toPtr(w.number));
      g_signal_connect(view, "popup-menu", G_CALLBACK(onEditorMenuKey), toPtr(w.number));
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(scroll), view);
      // From here on the two differ: size, visibility and tooltip go to the scrolled window, text
      // and focus to the view inside it.
      w.outer = scroll;
      w.inner = view;
      break;
    }
    case WK_IMAGE: {
      // A GtkImage has no window of its own and gets no mouse events, so an event box around it
      // receives them.
      GtkWidget* box = gtk_event_box_new();
      GtkWidget* img = gtk_image_new();
      // Without a visible window the box paints no background, and what lies behind the image
      // shows through.
      if (flags & WG_BACKDROP) gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
      gtk_container_add(GTK_CONTAINER(box), img);
      gtk_widget_add_events(box, GDK_BUTTON_RELEASE_MASK);
      g_signal_connect(box, "button-press-event", G_CALLBACK(onPress), toPtr(w.number));
      g_signal_connect(box, "button-release-event", G_CALLBACK(onRelease), toPtr(w.number));
      w.outer = box;
      w.inner = img;
      break;
    }
    case WK_CANVAS: {
      GtkWidget* area = gtk_drawing_area_new();
      // A drawing area is sent only the events it asks for; a handler connected below stays silent
      // if its mask is missing here.
      gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                      GDK_FOCUS_CHANGE_MASK);
      // Key events go to the focused widget, and a drawing area cannot take the focus by default.
      gtk_widget_set_can_focus(area, TRUE);
      g_signal_connect(area, "button-press-event", G_CALLBACK(onCanvasPress), toPtr(w.number));
      g_signal_connect(area, "button-release-event", G_CALLBACK(onCanvasRelease), toPtr(w.number));
      g_signal_connect(area, "motion-notify-event", G_CALLBACK(onCanvasMotion), toPtr(w.number));
      g_signal_connect(area, "scroll-event", G_CALLBACK(onCanvasScroll), toPtr(w.number));
      g_signal_connect(area, "key-press-event", G_CALLBACK(onCanvasKey), toPtr(w.number));
      g_signal_connect(area, "key-release-event", G_CALLBACK(onCanvasKey), toPtr(w.number));
      g_signal_connect(area, "focus-in-event", G_CALLBACK(onFocus), toPtr(w.number));
      g_signal_connect(area, "focus-out-event", G_CALLBACK(onFocus), toPtr(w.number));
      g_signal_connect(area, "draw", G_CALLBACK(onCanvasDraw), nullptr);
      w.outer = w.inner = area;
      break;
    }
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE: {
      // The entry owns this reference. It is given up in onWidgetDestroy, or in createWidget when
      // the widget is replaced.
      w.store = newStore(w.kind == WK_TREE);
      GtkWidget* view = gtk_tree_view_new_with_model(w.store);
      // A list's columns have titles; a tree shows its items alone.
      gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), w.kind != WK_TREE);
      w.reorderColumns = (flags & WG_REORDER) != 0;
      if (flags & WG_MULTISELECT)
        gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), GTK_SELECTION_MULTIPLE);
      g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), toPtr(w.number));
      g_signal_connect(view, "button-release-event", G_CALLBACK(onRelease), toPtr(w.number));
      GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(scroll), view);
      w.outer = scroll;
      w.inner = view;
      // Only a WK_LISTICON with an empty text starts without columns; its first addViewColumn then
      // gets index 0. The other kinds get their one column even with an empty title.
      if (w.kind != WK_LISTICON || !t.empty()) addViewColumn(w, -1, t, -1);
      break;
    }
    case WK_COMBOBOX: {
      GtkWidget* c = (flags & WG_EDITABLE) ? gtk_combo_box_text_new_with_entry() : gtk_combo_box_text_new();
      showComboItems(c);
      g_signal_connect(c, "changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = c;
      break;
    }
    case WK_PROGRESS:
      w.outer = w.inner = gtk_progress_bar_new();
      break;
    case WK_SCROLLBAR:
    case WK_TRACKBAR: {
      // The highest value a range reaches is its upper end less the page size: 100 - 10 = 90 for a
      // new scroll bar, 100 - 0 = 100 for a track bar.
      GtkAdjustment* adj = gtk_adjustment_new(0, 0, 100, 1, 10, w.kind == WK_SCROLLBAR ? 10 : 0);
      GtkOrientation o = (flags & WG_VERTICAL) ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL;
      GtkWidget* s = w.kind == WK_SCROLLBAR ? gtk_scrollbar_new(o, adj) : gtk_scale_new(o, adj);
      if (w.kind == WK_TRACKBAR) gtk_scale_set_draw_value(GTK_SCALE(s), FALSE);
      // Connected to the adjustment, which holds the value; setScrollBarRange reconfigures this
      // same object, so the connection lasts.
      g_signal_connect(adj, "value-changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = s;
      break;
    }
    case WK_SPIN: {
      GtkWidget* s = gtk_spin_button_new_with_range(0, 100, 1);
      g_signal_connect(s, "value-changed", G_CALLBACK(onChanged), toPtr(w.number));
      w.outer = w.inner = s;
      break;
    }
    case WK_FRAME: {
      GtkWidget* f = gtk_frame_new(nullptr);
      if (!t.empty()) gtk_frame_set_label_widget(GTK_FRAME(f), gtk_label_new(t.c_str()));
      w.outer = w.inner = f;
      break;
    }
    case WK_CONTAINER:
      w.outer = w.inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      break;
  }
  if (flags & WG_BORDER && w.kind == WK_IMAGE) gtk_widget_set_name(w.outer, "vt-border");
  if (flags & WG_BORDER && w.kind == WK_TEXT) frameText(w.outer);
  g_object_set_data(G_OBJECT(w.outer), "vt-widget", toPtr(w.number));
  // Connected to the outer widget, whose end takes the inner one with it. The clean-up of entry,
  // bindings and store hangs on this connection.
  g_signal_connect(w.outer, "destroy", G_CALLBACK(onWidgetDestroy), toPtr(w.number));
}

// GTK reads -1 as the natural size, so zero and negative sizes both come down to that.
void sizeRequest(GtkWidget* g, int64_t w, int64_t h) {
  gtk_widget_set_size_request(g, w > 0 ? static_cast<int>(w) : -1, h > 0 ? static_cast<int>(h) : -1);
}

// Puts `fresh` where `old` sits in its parent's layout; false when it cannot.
bool takePlace(GtkWidget* old, GtkWidget* fresh) {
  // The place is read from `old` before it is destroyed, and `old` is destroyed before `fresh`
  // goes in. On false, `old` is still alive and the caller has to dispose of it.
  GtkWidget* parent = gtk_widget_get_parent(old);
  if (!parent) return false;
  gtk_widget_set_hexpand(fresh, gtk_widget_get_hexpand(old));
  gtk_widget_set_vexpand(fresh, gtk_widget_get_vexpand(old));
  if (GTK_IS_BOX(parent)) {
    gboolean expand = FALSE, fill = FALSE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    int position = 0;
    gtk_container_child_get(GTK_CONTAINER(parent), old, "expand", &expand, "fill", &fill, "padding", &padding,
                            "pack-type", &pack, "position", &position, nullptr);
    gtk_widget_destroy(old);
    // Packing appends, so the saved position is restored afterwards. With children a, old, c the
    // position is 1: destroying leaves a, c, packing gives a, c, fresh, and the reorder gives a,
    // fresh, c.
    gtk_box_pack_start(GTK_BOX(parent), fresh, expand, fill, padding);
    gtk_container_child_set(GTK_CONTAINER(parent), fresh, "pack-type", pack, nullptr);
    gtk_box_reorder_child(GTK_BOX(parent), fresh, position);
    return true;
  }
  if (GTK_IS_GRID(parent)) {
    int left = 0, top = 0, width = 1, height = 1;
    gtk_container_child_get(GTK_CONTAINER(parent), old, "left-attach", &left, "top-attach", &top, "width", &width,
                            "height", &height, nullptr);
    gtk_widget_destroy(old);
    gtk_grid_attach(GTK_GRID(parent), fresh, left, top, width, height);
    return true;
  }
  if (GTK_IS_PANED(parent)) {
    // Has to be asked first: once `old` is destroyed, the pane no longer tells which side it was
    // on.
    bool first = gtk_paned_get_child1(GTK_PANED(parent)) == old;
    gtk_widget_destroy(old);
    if (first)
      gtk_paned_pack1(GTK_PANED(parent), fresh, TRUE, FALSE);
    else
      gtk_paned_pack2(GTK_PANED(parent), fresh, TRUE, FALSE);
    return true;
  }
  if (GTK_IS_BIN(parent)) {
    // A bin holds a single child, so the old one must be out before the new one is added.
    gtk_widget_destroy(old);
    gtk_container_add(GTK_CONTAINER(parent), fresh);
    return true;
  }
  return false;
}

// Widgets and windows are both checked, so an automatic number names one or the other. If 1000000
// is a window and 1000001 is unused, 1000001 is returned and the search resumes at 1000002.
int64_t newNumber() {
  while (widgets.count(nextAuto) || windows.count(nextAuto)) ++nextAuto;
  return nextAuto++;
}

// Registers a widget made for window `window`; number TK_AUTO picks one.
Widget* registerWidget(int64_t number, int64_t window, WidgetKind kind, std::string_view text, int64_t flags) {
  Widget w;
  w.number = number == TK_AUTO ? newNumber() : number;
  w.window = window;
  w.kind = kind;
  // Stored before the GTK widgets are made, so that makeGtk fills the entry in the map and a
  // signal raised meanwhile finds it. Any earlier entry under this number is overwritten;
  // createWidget has cleared it by then.
  widgets[w.number] = w;
  Widget& stored = widgets[w.number];
  makeGtk(stored, text, flags);
  return &stored;
}

// Red sits in the lowest byte: 0x0080ff gives ff, 80, 00 and so "#ff8000". A negative value means
// no colour and gives an empty text.
std::string colourText(int64_t bgr) {
  if (bgr < 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned>(bgr & 0xff),
                static_cast<unsigned>((bgr >> 8) & 0xff), static_cast<unsigned>((bgr >> 16) & 0xff));
  return buf;
}

}  // namespace toolkitstate

// ---- widgets ---------------------------------------------------------------

int64_t createWidget(int64_t number, WidgetKind kind, int64_t x, int64_t y, int64_t w, int64_t h,
                     std::string_view text, int64_t flags) {
  // Widgets go into the window `creationWindow` names. The result is 0 when there is no such
  // window, when a chosen number is not positive, or when it belongs to a widget of another
  // window.
  TK_GUI_THREAD_ONLY();
  Window* win = findWindow(creationWindow);
  if (!win) return 0;
  GtkWidget* replaced = nullptr;
  bool wasFree = false;  // a free-layer widget made anew stays on that layer
  if (number != TK_AUTO) {
    if (number <= 0) return 0;
    if (Widget* old = findWidget(number)) {
      if (old->window != win->number) {
        VLOG(LL_WARN, "widget number " + std::to_string(number) + " belongs to another window");
        return 0;
      }
      // Both values are copied out here because forgetWidget below erases the entry `old` points
      // to.
      replaced = old->outer;
      wasFree = old->free;
      // The new widget takes over the number before the old one is destroyed. Still connected, the
      // old widget's handler would then erase the new entry and release the new store.
      g_signal_handlers_disconnect_by_func(replaced, reinterpret_cast<gpointer>(onWidgetDestroy), toPtr(number));
      // With the handler disconnected, its part of the clean-up is done by hand.
      if (old->store) g_object_unref(old->store);
      forgetWidget(number);
    }
  }
  Widget* made = registerWidget(number, win->number, kind, text, flags);
  int64_t n = made->number;
  GtkWidget* outer = made->outer;
  sizeRequest(outer, w, h);
  // A widget on the free layer must not go through takePlace: its parent is the overlay, itself a
  // GtkBin, and the new widget would be added as the overlay's main child. One that takes a place
  // in a layout ignores x and y.
  if (replaced && !wasFree && takePlace(replaced, outer)) {
    gtk_widget_show_all(outer);
    return n;
  }
  if (replaced) gtk_widget_destroy(replaced);
  // Looked up again because destroying the old widget can run signal handlers that touch the map.
  made = findWidget(n);
  // The rectangle is recorded before the widget joins the overlay; resizeWidget later changes
  // these same fields.
  made->free = true;
  made->freeX = x;
  made->freeY = y;
  made->freeW = w;
  made->freeH = h;
  gtk_overlay_add_overlay(GTK_OVERLAY(win->overlay), outer);
  gtk_widget_show_all(outer);
  return n;
}

void freeWidget(int64_t widget) {
  TK_GUI_THREAD_ONLY();
  // Destroying is enough: the "destroy" signal leads to onWidgetDestroy, which drops the entry.
  // Registered widgets inside a container go the same way, each through its own signal.
  if (Widget* w = findWidget(widget)) gtk_widget_destroy(w->outer);
}
bool isWidget(int64_t widget) { return findWidget(widget) != nullptr; }
// Hands out the inner widget: for an editor the text view, not the scrolled window around it.
GtkWidget* widgetHandle(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? w->inner : nullptr;
}
int64_t widgetWindow(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? w->window : 0;
}

void setWidgetText(int64_t widget, std::string_view text) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w) return;
  std::string t(text);
  // While `quiet` is above zero, a change counts as the program's own and not the user's. It is a
  // count, not a flag, so a nested call does not end the silence of the outer one.
  ++w->quiet;
  switch (w->kind) {
    case WK_TEXT:
      setLabelText(w->inner, t);
      break;
    case WK_STRING:
      setFieldText(w->inner, t);
      break;
    case WK_BUTTON:
    case WK_CHECKBOX:
    case WK_OPTION:
      gtk_button_set_label(GTK_BUTTON(w->inner), t.c_str());
      break;
    case WK_EDITOR:
      setFieldText(w->inner, t);
      break;
    case WK_COMBOBOX:
      // Only a combo box with an entry holds a text of its own.
      if (gtk_combo_box_get_has_entry(GTK_COMBO_BOX(w->inner)))
        gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(w->inner))), t.c_str());
      break;
    case WK_FRAME:
      // The label widget is replaced as a whole, which also serves a frame made without a title.
      gtk_frame_set_label_widget(GTK_FRAME(w->inner), gtk_label_new(t.c_str()));
      break;
    case WK_PROGRESS:
      gtk_progress_bar_set_text(GTK_PROGRESS_BAR(w->inner), t.c_str());
      // An empty text takes the text off the bar again.
      gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(w->inner), !t.empty());
      break;
    default:
      break;
  }
  // A handler run by the change may have freed the widget, so the old pointer is not used for the
  // count.
  if (Widget* again = findWidget(widget)) --again->quiet;
}

// Frames and progress bars return an empty text even after setWidgetText gave them one.
std::string widgetText(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w) return "";
  switch (w->kind) {
    case WK_TEXT:
      return gtk_label_get_text(GTK_LABEL(w->inner));
    case WK_STRING:
    case WK_EDITOR:
      return fieldText(w->inner);
    case WK_BUTTON:
    case WK_CHECKBOX:
    case WK_OPTION: {
      const char* l = gtk_button_get_label(GTK_BUTTON(w->inner));
      return l ? l : "";
    }
    case WK_COMBOBOX: {
      // The string is a fresh copy to be freed here, and null when nothing is chosen.
      gchar* s = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w->inner));
      std::string out = s ? s : "";
      g_free(s);
      return out;
    }
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE:
      // A list's text is the first column of its selected row; widgetState gives that row, or -1
      // when none is selected.
      return widgetItemText(widget, widgetState(widget), 0);
    default:
      return "";
  }
}

// What `state` means depends on the kind: on or off, a percentage, a position, or the index of an
// item or row. Kinds not listed ignore it.
void setWidgetState(int64_t widget, int64_t state) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w) return;
  ++w->quiet;
  switch (w->kind) {
    case WK_CHECKBOX:
    case WK_OPTION:
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w->inner), state != 0);
      break;
    case WK_PROGRESS:
      // 45 becomes 0.45; 150 would be 1.5 and is held at 1.0.
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->inner), std::clamp<double>(state / 100.0, 0.0, 1.0));
      break;
    case WK_SCROLLBAR:
    case WK_TRACKBAR:
      gtk_range_set_value(GTK_RANGE(w->inner), static_cast<double>(state));
      break;
    case WK_SPIN:
      gtk_spin_button_set_value(GTK_SPIN_BUTTON(w->inner), static_cast<double>(state));
      break;
    case WK_COMBOBOX:
      // -1 clears the choice.
      gtk_combo_box_set_active(GTK_COMBO_BOX(w->inner), static_cast<int>(state));
      break;
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE: {
      GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w->inner));
      GtkTreeIter it;
      // A negative index, or one for which iterAt finds no row, clears the selection.
      if (state < 0 || !iterAt(modelOf(*w), state, &it)) {
        gtk_tree_selection_unselect_all(sel);
      } else {
        GtkTreePath* path = gtk_tree_model_get_path(modelOf(*w), &it);
        // A row under a collapsed parent is not shown, so its parents are opened before the
        // cursor, and with it the selection, moves there.
        gtk_tree_view_expand_to_path(GTK_TREE_VIEW(w->inner), path);
        gtk_tree_view_set_cursor(GTK_TREE_VIEW(w->inner), path, nullptr, FALSE);
        gtk_tree_path_free(path);
      }
      break;
    }
    default:
      break;
  }
  if (Widget* again = findWidget(widget)) --again->quiet;
}

// -1 stands for an unknown widget as well as for a combo box or list with nothing selected; kinds
// without a state give 0.
int64_t widgetState(int64_t widget) {
  Widget* w = findWidget(widget);
  if (!w) return -1;
  switch (w->kind) {
    case WK_CHECKBOX:
    case WK_OPTION:
      return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w->inner)) ? 1 : 0;
    case WK_PROGRESS:
      // Rounds so that a percentage survives the trip through a fraction: 29 is stored as 0.29,
      // and 0.29 * 100 comes out just under 29, which a bare cast would cut to 28.
      return static_cast<int64_t>(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w->inner)) * 100.0 + 0.5);
    case WK_SCROLLBAR:
    case WK_TRACKBAR:
      // The cast drops the fraction: 7.9 reads as 7.
      return static_cast<int64_t>(gtk_range_get_value(GTK_RANGE(w->inner)));
    case WK_SPIN:
      return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(w->inner));
    case WK_COMBOBOX:
      return gtk_combo_box_get_active(GTK_COMBO_BOX(w->inner));
    case WK_LIST:
    case WK_LISTICON:
    case WK_TREE: {
      GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w->inner));
      GList* rows = gtk_tree_selection_get_selected_rows(sel, nullptr);
      int64_t index = -1;
      // With several rows selected, only the first one counts.
      if (rows) index = flatIndexOf(modelOf(*w), static_cast<GtkTreePath*>(rows->data));
      g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
      return index;
    }
    default:
      return 0;
  }
}

void setSplitterPosition(int64_t widget, int64_t position) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  // The inner widget's GTK type decides here, not the kind; anything but a paned widget is left
  // alone.
  if (!w || !GTK_IS_PANED(w->inner)) return;
  ++w->quiet;
  gtk_paned_set_position(GTK_PANED(w->inner), static_cast<int>(position));
  --w->quiet;
}
int64_t splitterPosition(int64_t widget) {
  Widget* w = findWidget(widget);
  return w && GTK_IS_PANED(w->inner) ? gtk_paned_get_position(GTK_PANED(w->inner)) : 0;
}

// Finds a column by the index addViewColumn gave it, not by its present place: after the user
// drags column 2 to the front, index 2 still finds it. A column without that tag would read as 0,
// so every column must carry one.
GtkTreeViewColumn* viewColumn(GtkTreeView* view, int index) {
  GList* cols = gtk_tree_view_get_columns(view);
  GtkTreeViewColumn* found = nullptr;
  for (GList* l = cols; l && !found; l = l->next)
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(l->data), kColumnIndexKey)) == index)
      found = GTK_TREE_VIEW_COLUMN(l->data);
  // Only the list is ours to free; the columns belong to the view.
  g_list_free(cols);
  return found;
}

void setWidgetColumnWidth(int64_t widget, int64_t column, int64_t width) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_TREE_VIEW(w->inner)) return;
  GtkTreeViewColumn* col = viewColumn(GTK_TREE_VIEW(w->inner), static_cast<int>(column));
  // A width of zero or less changes nothing; it does not bring back automatic sizing.
  if (!col || width <= 0) return;
  gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(col, static_cast<int>(width));
}
int64_t widgetColumnNeed(int64_t widget, int64_t column) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_TREE_VIEW(w->inner)) return 0;
  GtkTreeViewColumn* col = viewColumn(GTK_TREE_VIEW(w->inner), static_cast<int>(column));
  return col ? columnNeed(col) : 0;
}
void removeWidgetColumns(int64_t widget) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_TREE_VIEW(w->inner)) return;
  // Removing the first column moves the others up, so the loop asks for place 0 until none is
  // left.
  while (GtkTreeViewColumn* col = gtk_tree_view_get_column(GTK_TREE_VIEW(w->inner), 0))
    gtk_tree_view_remove_column(GTK_TREE_VIEW(w->inner), col);
  // The next column added shows the first text column of the store again. The rows themselves
  // stay.
  w->columns = 0;
}
// Call it once the columns are in: with the mode on, GTK accepts only fixed columns, so one added
// later needs a positive width.
void setFixedRowHeights(int64_t widget) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || !GTK_IS_TREE_VIEW(w->inner)) return;
  // Fixed heights need fixed columns; one that sized itself takes the room left.
  GList* cols = gtk_tree_view_get_columns(GTK_TREE_VIEW(w->inner));
  for (GList* l = cols; l; l = l->next) {
    auto* col = GTK_TREE_VIEW_COLUMN(l->data);
    if (gtk_tree_view_column_get_sizing(col) != GTK_TREE_VIEW_COLUMN_FIXED) {
      gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
      // 50 is only the starting width; the expand flag lets the column grow into the free room.
      gtk_tree_view_column_set_fixed_width(col, 50);
      gtk_tree_view_column_set_expand(col, TRUE);
    }
  }
  g_list_free(cols);
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(w->inner), TRUE);
}
void setWidgetColours(int64_t widget, int64_t front, int64_t back) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w) return;
  std::string css = "* {";
  // A negative colour is left out of the rule, so that side keeps the look it has.
  if (front >= 0) css += " color: " + colourText(front) + ";";
  if (back >= 0) css += " background-color: " + colourText(back) + ";";
  css += " }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  // A provider does not reach child widgets, so the scrolled window and the view inside it each
  // need it. Where both are the same widget, the loop stops after one round.
  GtkWidget* targets[2] = {w->outer, w->inner};
  for (GtkWidget* t : targets) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(t), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    if (w->outer == w->inner) break;
  }
  // The style contexts hold their own references.
  g_object_unref(provider);
}
void setWindowColour(int64_t window, int64_t back) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return;
  std::string css = "* { background-color: " + colourText(back) + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->win), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The reverse of colourText, read from the window's style in its current state. The alpha part is
// dropped; -1 means no such window or no colour.
int64_t windowColour(int64_t window) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return -1;
  GtkStyleContext* style = gtk_widget_get_style_context(w->win);
  GdkRGBA* back = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &back, nullptr);
  if (!back) return -1;
  // Red 1.0, green 0.5 and blue 0 become 255, 128 (127.5 rounded up) and 0, packed as 0x0080ff.
  auto byte = [](double v) { return static_cast<int64_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  const int64_t bgr = byte(back->red) | (byte(back->green) << 8) | (byte(back->blue) << 16);
  gdk_rgba_free(back);
  return bgr;
}

void disableWidget(int64_t widget, bool disable) {
  TK_GUI_THREAD_ONLY();
  // Acts on the outer widget; GTK passes insensitivity down to what is inside.
  if (Widget* w = findWidget(widget)) gtk_widget_set_sensitive(w->outer, !disable);
}
void hideWidget(int64_t widget, bool hide) {
  TK_GUI_THREAD_ONLY();
  if (Widget* w = findWidget(widget)) gtk_widget_set_visible(w->outer, !hide);
}
void setWidgetFocus(int64_t widget) {
  TK_GUI_THREAD_ONLY();
  if (Widget* w = findWidget(widget)) gtk_widget_grab_focus(w->inner);
}
void setWidgetFocusKeepingCaret(int64_t widget) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w) return;
  // A plain focus grab selects the whole text of an entry, and the next key typed would replace
  // it.
  if (GTK_IS_ENTRY(w->inner))
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(w->inner));
  else
    gtk_widget_grab_focus(w->inner);
}
// -1 leaves a value alone for a free widget. In a layout x and y have no effect, and with w 200
// and h -1 the height goes back to its natural size instead of staying as last set.
void resizeWidget(int64_t widget, int64_t x, int64_t y, int64_t w, int64_t h) {
  TK_GUI_THREAD_ONLY();
  Widget* g = findWidget(widget);
  if (!g) return;
  if (g->free) {
    if (x != -1) g->freeX = x;
    if (y != -1) g->freeY = y;
    if (w != -1) g->freeW = w;
    if (h != -1) g->freeH = h;
    // The size asked for at creation is the widget's minimum: a smaller
    // rectangle takes effect only with the request changed too.
    if (w != -1 || h != -1) sizeRequest(g->outer, g->freeW, g->freeH);
    // A move alone leaves the size request as it was, so the new layout has to be asked for.
    gtk_widget_queue_resize(g->outer);
  } else if (w != -1 || h != -1) {
    sizeRequest(g->outer, w, h);
  }
}
void setScrollBarRange(int64_t widget, int64_t maximum, int64_t page) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || (w->kind != WK_SCROLLBAR && w->kind != WK_TRACKBAR)) return;
  GtkAdjustment* adj = gtk_range_get_adjustment(GTK_RANGE(w->inner));
  // A page as long as the range or longer leaves nothing to scroll; the
  // position clamps into the new range without a change event of ours.
  ++w->quiet;
  const double upper = static_cast<double>(std::max<int64_t>(maximum, 0));
  const double pageSize = static_cast<double>(std::clamp<int64_t>(page, 0, std::max<int64_t>(maximum, 0)));
  // With maximum 500, page 80 and position 470, the highest position is 500 - 80 = 420 and the bar
  // moves there. A page of 600 is cut to 500, leaving 0 as the only position. The page step stays
  // at least 1 even for page 0.
  gtk_adjustment_configure(adj, std::min(gtk_adjustment_get_value(adj), std::max(0.0, upper - pageSize)), 0, upper,
                           1, std::max(1.0, pageSize), pageSize);
  if (Widget* again = findWidget(widget)) --again->quiet;
}
void setWidgetCursor(int64_t widget, int64_t cursorType) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  // The GDK window exists only once the widget is realized; before that the call does nothing.
  GdkWindow* gw = w ? gtk_widget_get_window(w->inner) : nullptr;
  if (!gw) return;
  // A null cursor makes the widget use its parent's again.
  GdkCursor* c = cursorType < 0 ? nullptr
                                : gdk_cursor_new_for_display(gdk_window_get_display(gw),
                                                             static_cast<GdkCursorType>(cursorType));
  gdk_window_set_cursor(gw, c);
  if (c) g_object_unref(c);
}
// The width the last layout gave the outer widget, scroll bars and frame included, which may
// differ from the size asked for.
int64_t widgetWidth(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? gtk_widget_get_allocated_width(w->outer) : 0;
}
int64_t widgetHeight(int64_t widget) {
  Widget* w = findWidget(widget);
  return w ? gtk_widget_get_allocated_height(w->outer) : 0;
}
void setWidgetTooltip(int64_t widget, std::string_view text) {
  TK_GUI_THREAD_ONLY();
  if (Widget* w = findWidget(widget)) gtk_widget_set_tooltip_text(w->outer, std::string(text).c_str());
}
void setEditorWrap(int64_t widget, int64_t mode) {
  TK_GUI_THREAD_ONLY();
  Widget* w = findWidget(widget);
  if (!w || w->kind != WK_EDITOR) return;
  // Only 0 and 1 say what to do; any other value leaves the wrap as it is.
  if (mode == 0 || mode == 1)
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w->inner), mode == 1 ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
  // Happens for every `mode`, even one that left the wrap alone. Going through setWidgetText keeps
  // `quiet` raised while the text is replaced.
  setWidgetText(widget, widgetText(widget));  // laid out anew
}
