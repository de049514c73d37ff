// A window modal over its parent: the parent takes no input while the window
// is open, and gets its input and the focus back when the window ends, also
// when the code that opened it leaves early or by an exception.
//
// GUI thread only.
#pragma once
#include <cstdint>

class ModalOver {
 public:
  // Disables `parent` when it is an open window (0, -1 or a closed one: none).
  explicit ModalOver(int64_t parent);
  ~ModalOver();
  ModalOver(const ModalOver&) = delete;
  ModalOver& operator=(const ModalOver&) = delete;

  // The parent held, 0 when none (or once ended).
  int64_t parent() const { return parent_; }
  // Enables the parent again now; when it is shown and not iconified it gets
  // the focus back (a parent in the tray stays there). Only once.
  void end();

 private:
  int64_t parent_ = 0;
};
