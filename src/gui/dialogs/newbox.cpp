#include "gui/dialogs/newbox.h"

#include <vector>

#include "box/box.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/safepath.h"
#include "core/showntext.h"
#include "core/strings.h"
#include "gui/dialogs/frame.h"
#include "gui/help.h"
#include "gui/imgbutton.h"
#include "gui/messageboxes.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "sdk/session.h"
#include "store/boxcreds.h"
#include "box/listing.h"

namespace {

constexpr int64_t kNewBoxCancel = 10;
constexpr int64_t kNewBoxOk = 11;

}  // namespace

bool boxFolderNameUsable(const std::string& name, const std::string& boxRoot) {
  // Folder names are limited in bytes by the file system. A character that
  // shows nothing of itself would be carried by the folder on disk, where
  // every file manager shows the name in another order or as another name.
  return !name.empty() && name.size() <= 255 && isValidBoxName(name) && !hasHiddenCharacters(name) &&
         CharCount(boxRoot + name) <= 200;
}

int64_t newBoxNameCheck(const std::string& name, const std::string& boxRoot) {
  if (!boxFolderNameUsable(name, boxRoot)) return 125;
  return boxNameRecorded(name) ? 73 : 0;
}

int64_t wNewBox(int64_t parent) {
  FrameSpec spec;
  spec.name = "newbox";
  spec.modalOverParent = true;
  spec.mainDialog = true;
  spec.styledLabels = {"lblName", "lblDesc"};
  spec.focus = "boxName";
  spec.removeOverlays = true;
  DialogFrame frame(spec);
  const std::string boxRoot = getSetting("boxRoot");
  int64_t boxesBefore = 0, created = -1;
  std::string name;

  auto ok = [&] {
    name = Trim(widgetText(frame.widget("boxName")));
    int64_t check = newBoxNameCheck(name, boxRoot);
    if (check == 125) {
      (void)showErrorBox(appTextFmt(125, {{"FILE", name}}));
      return;
    }
    if (check == 73) {
      (void)showErrorBox(appTextFmt(73, {{"NAME", name}}));
      return;
    }
    std::string description = widgetText(frame.widget("boxDesc"));
    if (fileSizeQuery(boxRoot + name) == -2 && askYesNo(appText(140), appText(159)) != 1) return;

    boxesBefore = countBoxes();
    // Once the box is posted there is no way back: a close request waits.
    created = frame.runHeldCall([name, description] { return newBox(name, description); }, true);
    frame.quit = true;
  };
  frame.spec().buttons = {{kNewBoxCancel, appText(20), "btn_cross", [&frame] { frame.quit = true; }},
                          {kNewBoxOk, appText(19), "btn_check", ok}};
  int64_t rc = frame.open(parent);
  if (rc != 0) return rc;
  (void)frame.run();
  frame.close();
  // The user's very first box: the first steps follow.
  if (boxesBefore < 1 && created == 0) (void)showHelpBox(boxRoot + name);
  return 0;
}

int64_t openNewBoxWindow(int64_t parent) {
  (void)wNewBox(parent);
  return 0;
}

bool accountMayMakeBoxes(int64_t window, std::function<void(int64_t event)> pass) {
  ProviderCallOptions options;
  options.window = window;
  options.busy.window = window;
  options.onEvent = [pass = std::move(pass)](int64_t event) {
    if (pass) pass(event);
    return false;
  };
  (void)runProviderCall([](const std::atomic<bool>&) { return ensureSession(); }, options);
  if (appState.providerAllowsClient.load()) return true;
  (void)showInfoBox(appText(188));
  return false;
}

int64_t newBoxCommand(int64_t mainWindow) {
  if (!accountMayMakeBoxes(mainWindow, [mainWindow](int64_t) { (void)imgButtonsHover(mainWindow); })) return 0;
  return openNewBoxWindow(mainWindow);
}
