#include "setup/updatedialogs.h"

#include "core/errors.h"
#include "gui/messageboxes.h"
#include "gui/progress.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"

namespace {

// The progress window's size while the package downloads.
constexpr int64_t kProgressWidth = 200;
constexpr int64_t kProgressHeight = 30;

}  // namespace

// While the check fetches and downloads, the main loop does not run: the
// user's input into the program's windows is dropped as the check's loop
// takes it, so no command runs inside the check (and none waits to run after
// it), while every window goes on redrawing.
UpdateUi guiUpdateUi() {
  UpdateUi ui;
  ui.askYesNo = [](const std::string& title, const std::string& text) { return askYesNo(title, text); };
  ui.info = [](const std::string& text) { (void)showInfoBox(text); };
  ui.runCall = [](std::function<int64_t(const std::atomic<bool>&)> work, bool showProgress) {
    ProviderCallOptions options;
    options.window = activeWindow();
    options.withoutDatabase = true;
    options.progress.show = showProgress;
    options.progress.mode = PROGRESS_CREEP;
    options.progress.width = kProgressWidth;
    options.progress.height = kProgressHeight;
    holdWindowInput(true);
    int64_t result = runProviderCall(std::move(work), options);
    holdWindowInput(false);
    return result == PROVIDER_CALL_CANCELLED ? int64_t{0} : result;
  };
  ui.openProgress = [](int64_t mode, const std::string& caption) {
    holdWindowInput(true);
    openProgressWindow(mode, kProgressWidth, kProgressHeight, -1, caption);
  };
  ui.stepProgress = [](int64_t percentage) { stepProgressWindow(percentage); };
  ui.closeProgress = [] {
    closeProgressWindow();
    holdWindowInput(false);
  };
  // One pending event is taken and dropped: GTK draws, no input acts.
  ui.takeEvent = [] { (void)waitWindowEvent(0); };
  return ui;
}
