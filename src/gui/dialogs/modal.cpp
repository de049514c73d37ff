#include "gui/dialogs/modal.h"

#include "gui/toolkit/toolkit.h"

ModalOver::ModalOver(int64_t parent) {
  if (parent <= 0 || !isWindow(parent)) return;
  parent_ = parent;
  disableWindow(parent_, true);
}

ModalOver::~ModalOver() { end(); }

void ModalOver::end() {
  const int64_t parent = parent_;
  parent_ = 0;
  // The parent may have gone meanwhile (the program ending).
  if (parent <= 0 || !isWindow(parent)) return;
  disableWindow(parent, false);
  // Presenting a hidden or iconified window would bring it back on screen.
  if (windowVisible(parent) && !windowMinimized(parent)) setActiveWindow(parent);
}
