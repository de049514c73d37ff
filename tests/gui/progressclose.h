// What the progress window's bar stood at as the window went: taken as the
// window is hidden (destroying a shown window hides it first), so it is what
// the bar showed last, whether or not the main loop ran after its last step.
#pragma once
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "gui/progress.h"

namespace vt {

class ProgressAtClose {
 public:
  ProgressAtClose()
      : signal_(g_signal_lookup("hide", GTK_TYPE_WIDGET)),
        hook_(g_signal_add_emission_hook(signal_, 0, &ProgressAtClose::hidden, this, nullptr)) {}
  ~ProgressAtClose() { g_signal_remove_emission_hook(signal_, hook_); }
  ProgressAtClose(const ProgressAtClose&) = delete;
  ProgressAtClose& operator=(const ProgressAtClose&) = delete;

  int64_t value = -1;   // the bar's value as the last window went while a progress window was up; -1: none
  std::string caption;  // that progress window's caption

 private:
  // Any window hidden while the progress window is up: its own window is the
  // last of them (the toolkit has already let go of its handle by then).
  static gboolean hidden(GSignalInvocationHint*, guint count, const GValue* params, gpointer data) {
    auto* self = static_cast<ProgressAtClose*>(data);
    const ProgressState& p = progressState();
    if (count > 0 && p.window != -1 && GTK_IS_WINDOW(g_value_get_object(&params[0]))) {
      self->value = p.value;
      self->caption = p.caption;
    }
    return TRUE;
  }

  guint signal_;
  gulong hook_;
};

}  // namespace vt
