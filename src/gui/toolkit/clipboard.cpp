// Keyboard shortcuts, the clipboard and drops: what reaches a window other
// than through its widgets.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

// ---- shortcuts, clipboard ----------------------------------------------------

void addKeyboardShortcut(int64_t window, int64_t shortcut, int64_t menuEvent) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return;
  // The low 32 bits hold the key and are lower-cased, the bits above them are kept as they are. So
  // 0x53 ("S") is stored as 0x73 ("s"), and both spellings name one shortcut.
  int64_t key = gdk_keyval_to_lower(static_cast<guint>(shortcut & 0xffffffff)) | (shortcut & ~0xffffffffLL);
  // Adding the same shortcut again replaces its menu event.
  w->shortcuts[key] = menuEvent;
}

void removeKeyboardShortcut(int64_t window, int64_t shortcut) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return;
  // Must be formed exactly as in addKeyboardShortcut, or the entry would not be found.
  int64_t key = gdk_keyval_to_lower(static_cast<guint>(shortcut & 0xffffffff)) | (shortcut & ~0xffffffffLL);
  w->shortcuts.erase(key);
}

void setClipboardText(std::string_view text) {
  if (!onGuiThread()) return;
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The length is passed along, so the view need not end in a zero byte.
  gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
  // Asks the desktop's clipboard manager to keep the text, so that it can outlive the program.
  gtk_clipboard_store(c);
}

// Both wait calls run the GTK main loop until the owner answers, so other handlers can run before
// this returns. An empty string stands for no text as well as for empty text.
std::string clipboardText() {
  if (!onGuiThread()) return "";
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The UTF-8 bytes as the owner gave them: GTK's text conversion turns CR LF
  // into LF, and pasted table rows must keep their line ends.
  if (GtkSelectionData* raw = gtk_clipboard_wait_for_contents(c, gdk_atom_intern_static_string("UTF8_STRING"))) {
    gint len = 0;
    const guchar* data = gtk_selection_data_get_data_with_length(raw, &len);
    std::string out;
    // Bytes that are not valid UTF-8, or hold a zero byte, are not returned; GTK's own text
    // conversion below then gets its turn.
    bool have = data && len >= 0 && g_utf8_validate(reinterpret_cast<const char*>(data), len, nullptr);
    if (have) out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    gtk_selection_data_free(raw);
    if (have) return out;
  }
  gchar* s = gtk_clipboard_wait_for_text(c);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

namespace {
// Turns a finished drop into one WE_DROP event. `info` is the kind that enableDrop registered with
// the target type, and `data` is the number of the widget or window.
void onDragData(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint info, guint time,
                gpointer data) {
  int64_t target = fromPtr(data);
  Event e;
  e.event = WE_DROP;
  e.x = x;
  e.y = y;
  // A number that belongs to no widget is taken as the window's own; then the event's widget is 0.
  Widget* w = findWidget(target);
  e.widget = w ? target : 0;
  e.window = w ? w->window : target;
  if (info == DROP_FILES) {
    gchar** uris = gtk_selection_data_get_uris(sel);
    std::vector<std::string> list;
    for (gchar** u = uris; u && *u; ++u) list.push_back(*u);
    g_strfreev(uris);
    e.dropKind = DROP_FILES;
    e.dropFiles = dropPathsFromUris(list);
  } else if (info == DROP_TEXT) {
    guchar* text = gtk_selection_data_get_text(sel);
    e.dropKind = DROP_TEXT;
    e.dropText = text ? reinterpret_cast<const char*>(text) : "";
    g_free(text);
  } else {
    // Other kinds pass on their raw bytes in dropText, with the length kept, so zero bytes inside
    // survive.
    e.dropKind = info;
    gint len = 0;
    const guchar* raw = gtk_selection_data_get_data_with_length(sel, &len);
    if (raw && len > 0) e.dropText.assign(reinterpret_cast<const char*>(raw), static_cast<size_t>(len));
  }
  // Tells the source that the drop succeeded but that nothing is to be deleted, even for a move.
  // It comes before the early return, so the source gets its answer also when no local file was
  // left.
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  if (e.dropKind == DROP_FILES && e.dropFiles.empty()) return;
  push(std::move(e));
}
}  // namespace

// ---- drops -----------------------------------------------------------------------

std::vector<std::string> dropPathsFromUris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    GError* error = nullptr;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, &error);
    bool local = path && (!host || !*host || std::string(host) == "localhost");
    if (local) {
      paths.emplace_back(path);
    } else {
      VLOG(LL_WARN, "Dropped [" + uri + "] is not a local file: left out");
    }
    // g_free accepts null, so the failed conversions need no case of their own.
    g_free(path);
    g_free(host);
    if (error) g_error_free(error);
  }
  return paths;
}

// A widget number other than 0 decides the target and the window is then not looked at. An unknown
// number changes nothing.
void enableDrop(int64_t window, int64_t widget, int64_t kinds) {  // kinds: one DropKind
  GtkWidget* target = nullptr;
  int64_t key = 0;
  if (widget) {
  TK_GUI_THREAD_ONLY();
    Widget* w = findWidget(widget);
    if (w) target = w->outer, key = widget;
  } else if (Window* w = findWindow(window)) {
    target = w->win;
    key = window;
  }
  if (!target) return;
  // The mark on the GTK widget makes the setup happen once. A second connection of the handler
  // would report each drop twice.
  if (!g_object_get_data(G_OBJECT(target), "vt-drop")) {
    gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    GtkTargetList* fresh = gtk_target_list_new(nullptr, 0);
    gtk_drag_dest_set_target_list(target, fresh);
    // The target holds its own reference by now, so only ours is given up.
    gtk_target_list_unref(fresh);
    g_object_set_data(G_OBJECT(target), "vt-drop", toPtr(1));
    g_signal_connect(target, "drag-data-received", G_CALLBACK(onDragData), toPtr(key));
  }
  GtkTargetList* list = gtk_drag_dest_get_target_list(target);
  // One kind per call; calls add up.
  auto add = [&](const char* type, guint flags) {
    // The kind travels as the target's info value and comes back as `info` in onDragData.
    gtk_target_list_add(list, gdk_atom_intern_static_string(type), flags, static_cast<guint>(kinds));
  };
  if (kinds == DROP_FILES) add("text/uri-list", 0);
  if (kinds == DROP_TEXT) {
    add("UTF8_STRING", 0);
    add("text/plain;charset=utf-8", 0);
    add("text/plain", 0);
  }
  if (kinds == DROP_IMAGE) add("image/png", 0);
  // Offered only to drags that start inside this program.
  if (kinds == DROP_PRIVATE) add("application/x-vantoro-private", GTK_TARGET_SAME_APP);
}
