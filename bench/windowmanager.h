// A window manager on the window benchmarks' private X server. Under a
// manager a window is framed, placed and mapped through the manager's
// round trips before it paints, as on a user's desktop; a bare server maps
// it at once. Include it last: Xlib's names (None, Status, True) are macros.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "benchproc.h"

namespace bench {

// openbox on `display` for the life of the object, started from this
// process's environment (DISPLAY, and the HOME where it keeps its log).
// A display whose manager has announced itself already keeps that one. No
// tray host is started: nothing takes the notification area.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display, const std::string& logPath) {
    x_ = XOpenDisplay(display.c_str());
    if (!x_) return;
    if (!announced()) pid_ = spawn({"openbox", "--sm-disable"}, logPath);
    // Bounded: a loaded machine may take seconds to start it.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !announced() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    up_ = announced();
  }
  ~WindowManager() {
    if (x_) XCloseDisplay(x_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // The manager has named its check window on the root.
  bool up() const { return up_; }
  // A tray host owns the notification area's selection.
  bool trayPresent() const {
    return x_ && XGetSelectionOwner(x_, XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  }

 private:
  bool announced() const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool named = XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False),
                                          0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == 0 &&
                       data && count == 1;
    if (data) XFree(data);
    return named;
  }

  Display* x_ = nullptr;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace bench
