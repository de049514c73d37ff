#include "gui/dialogs/busy.h"

#include "core/lang.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"

BusyState::BusyState(int64_t window, const std::vector<int64_t>& buttons, int64_t parts)
    : window_(window > 0 && isWindow(window) ? window : 0),
      overlay_(window_ > 0 && (parts & BUSY_OVERLAY) != 0),
      wholeWindow_(window_ > 0 && (parts & BUSY_WHOLE_WINDOW) != 0) {
  // The buttons first: showing the overlay lets the loop run until it is
  // drawn, and a click meanwhile must find them disabled already.
  for (int64_t id : buttons) {
    buttons_.emplace_back(id, imgButtonIsDisabled(id) != 0);
    (void)imgButtonDisable(id, 1);
  }
  if (wholeWindow_) disableWindow(window_, true);
  if (overlay_) (void)showOverlay(appText(180), window_);
}

BusyState::~BusyState() { end(); }

void BusyState::end() {
  if (ended_) return;
  ended_ = true;
  if (wholeWindow_ && isWindow(window_)) disableWindow(window_, false);
  for (const auto& [id, wasDisabled] : buttons_)
    if (!wasDisabled) (void)imgButtonDisable(id, 0);
  // Every overlay goes, as a window's tear-down does: one busy state is
  // shown at a time.
  if (overlay_) (void)removeOverlays();
}
