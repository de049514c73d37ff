// What the update check needs of the windows (question, message boxes, progress window, waiting on a worker), installed by the GUI; without one the check runs headless.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Every member is called on the GUI thread, from inside the check.
struct UpdateUi {
  // A Yes/No question: 1 Yes, 0 No (also when the window is closed).
  std::function<int64_t(const std::string& title, const std::string& text)> askYesNo;
  // A message box titled "Info".
  std::function<void(const std::string& text)> info;
  // Runs the work on a thread of its own without database connection and
  // waits for it without blocking the windows; with showProgress a creeping
  // progress window is shown meanwhile. Window input taken meanwhile is
  // dropped. Returns the work's result.
  std::function<int64_t(std::function<int64_t(const std::atomic<bool>& cancel)> work, bool showProgress)> runCall;
  // The download: runs the work like runCall, under the progress window
  // (modes of the progress window: 1 percentage, 2 cycling) with the
  // caption; the work reports its percentage from its thread, and each new
  // value wakes the windows to move the bar (no polling). Input to the
  // program's windows is dropped meanwhile, so no command runs inside the
  // check. Returns the work's result.
  using Report = std::function<void(int64_t percentage)>;
  using ReportingWork = std::function<int64_t(const std::atomic<bool>& cancel, const Report& report)>;
  std::function<int64_t(ReportingWork work, int64_t mode, const std::string& caption)> runWithProgress;
};

// Installs the interface (all members set) or, with an empty one, none.
void setUpdateUi(UpdateUi ui);
// A copy of the installed interface; false when none is installed.
bool currentUpdateUi(UpdateUi* out);
