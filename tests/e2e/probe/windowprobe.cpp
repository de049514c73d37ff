#include "e2e/probe/windowprobe.h"

#include <gtk/gtk.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

bool writeAll(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && written;
}

// The text a button shows: its label, or the first label inside it.
std::string shownLabel(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) {
    if (const gchar* label = gtk_button_get_label(GTK_BUTTON(widget))) {
      std::string text = label;
      if (gtk_button_get_use_underline(GTK_BUTTON(widget)))
        text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
      return text;
    }
  }
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  std::string found;
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* text = static_cast<std::string*>(data);
          if (text->empty()) *text = shownLabel(child);
        },
        &found);
  return found;
}

struct ButtonWalk {
  std::string window;
  Json* out;
};

void listButtons(GtkWidget* widget, ButtonWalk* walk) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_BUTTON(widget)) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int tx = 0, ty = 0, ox = 0, oy = 0;
    if (gtk_widget_translate_coordinates(widget, top, 0, 0, &tx, &ty) && gtk_widget_get_window(top)) {
      gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
      walk->out->push_back(Json{{"window", walk->window},
                                {"label", shownLabel(widget)},
                                {"x", ox + tx + gtk_widget_get_allocated_width(widget) / 2},
                                {"y", oy + ty + gtk_widget_get_allocated_height(widget) / 2}});
    }
    return;
  }
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { listButtons(child, static_cast<ButtonWalk*>(data)); }, walk);
}

// The texts a window shows, in the order of its widget tree: its labels
// (those inside buttons too) and its entries' texts (a password's left out).
void listTexts(GtkWidget* widget, ButtonWalk* walk) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    walk->out->push_back(Json{{"window", walk->window}, {"text", gtk_label_get_text(GTK_LABEL(widget))}});
    return;
  }
  if (GTK_IS_ENTRY(widget)) {
    if (gtk_entry_get_visibility(GTK_ENTRY(widget)))
      walk->out->push_back(Json{{"window", walk->window}, {"text", gtk_entry_get_text(GTK_ENTRY(widget))}});
    return;
  }
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget), [](GtkWidget* child, gpointer data) { listTexts(child, static_cast<ButtonWalk*>(data)); },
        walk);
}

// A test asks what the shown windows hold by creating <name>.want in the
// action folder; the answer replaces <name>.json whole, and the want goes.
void answerProbe(const std::string& folder, const std::string& name, void (*walker)(GtkWidget*, ButtonWalk*)) {
  const std::string want = folder + "/" + name + ".want";
  if (access(want.c_str(), F_OK) != 0) return;
  Json found = Json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    if (!gtk_widget_get_visible(top)) continue;
    const gchar* title = gtk_window_get_title(GTK_WINDOW(top));
    ButtonWalk walk{title ? title : "", &found};
    walker(top, &walk);
  }
  g_list_free(tops);
  const std::string tmp = folder + "/." + name + ".json.tmp";
  if (writeAll(tmp, found.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n") &&
      rename(tmp.c_str(), (folder + "/" + name + ".json").c_str()) == 0)
    (void)unlink(want.c_str());
}

// Where the shown buttons are (buttons.want) and what the windows read (texts.want).
gboolean answerProbes(gpointer data) {
  const std::string& folder = *static_cast<const std::string*>(data);
  answerProbe(folder, "buttons", &listButtons);
  answerProbe(folder, "texts", &listTexts);
  return G_SOURCE_CONTINUE;
}

}  // namespace

namespace vt {

void startWindowProbe(const std::string& folder) {
  static std::string probed;
  if (folder.empty() || !probed.empty()) return;
  probed = folder;
  // Polled every 50 ms for as long as the program runs.
  (void)g_timeout_add(50, answerProbes, &probed);
}

}  // namespace vt
