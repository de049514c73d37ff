// A window's busy state while work it waits for runs: the "Please wait..."
// overlay over it and its buttons disabled, both put back as they were when
// the scope ends, also on an early return or an exception.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

// What of the window shows it busy, besides its buttons.
enum BusyParts : int64_t {
  BUSY_OVERLAY = 1,       // the "Please wait..." overlay over it
  BUSY_WHOLE_WINDOW = 2,  // the window itself takes no input
};

class BusyState {
 public:
  // window <= 0 or closed: only the buttons. `buttons` are image buttons.
  explicit BusyState(int64_t window, const std::vector<int64_t>& buttons = {}, int64_t parts = BUSY_OVERLAY);
  ~BusyState();
  BusyState(const BusyState&) = delete;
  BusyState& operator=(const BusyState&) = delete;

  // Puts the window back now. Only once.
  void end();

 private:
  int64_t window_ = 0;
  bool overlay_ = false, wholeWindow_ = false;
  bool ended_ = false;
  // Each button with whether it was disabled before: those stay so.
  std::vector<std::pair<int64_t, bool>> buttons_;
};
