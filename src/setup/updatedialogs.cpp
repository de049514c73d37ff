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
  ui.runWithProgress = [](UpdateUi::ReportingWork work, int64_t mode, const std::string& caption) {
    ProviderCallOptions options;
    options.withoutDatabase = true;
    options.progress.show = true;
    options.progress.mode = mode;
    options.progress.width = kProgressWidth;
    options.progress.height = kProgressHeight;
    options.progress.caption = caption;
    // The bar moves when the work reports; a cycling bar steps by the clock
    // at its own pace.
    options.waitMs = mode == PROGRESS_PERCENT ? -1 : progressInterval(mode, 0);
    holdWindowInput(true);
    const int64_t result = runProviderCallReporting(
        [work = std::move(work)](const std::atomic<bool>& cancel, const ProviderReport& report) {
          return work(cancel, report);
        },
        options);
    holdWindowInput(false);
    return result == PROVIDER_CALL_CANCELLED ? int64_t{0} : result;
  };
  return ui;
}
