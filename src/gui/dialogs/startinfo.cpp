#include "gui/dialogs/startinfo.h"

#include "core/lang.h"
#include "gui/dialogs/frame.h"
#include "gui/dialogs/newbox.h"
#include "gui/imgbutton.h"

namespace {

constexpr int64_t kStartNewBox = 100;
constexpr int64_t kStartManageBoxes = 101;

}  // namespace

int64_t wStartInfo(int64_t parent) {
  FrameSpec spec;
  spec.name = "startinfo";
  spec.modalOverParent = true;
  spec.mainDialog = true;
  spec.styledLabels = {"lblInfo"};
  // Two tiles, the icon above the text, a point larger than the other buttons.
  spec.buttonWidth = 140;
  spec.buttonHeight = 110;
  spec.buttonLayout = IBL_ICON_ABOVE;
  spec.fontDelta = 1;
  // Nothing to animate here: it waits for the user and calls no handlers.
  spec.waitMs = -1;
  spec.callHandlers = false;
  DialogFrame frame(spec);
  auto choose = [&frame](int64_t choice) {
    frame.result = choice;
    frame.quit = true;
  };
  auto newBox = [&frame, choose] {
    bool allowed = accountMayMakeBoxes(frame.window(), [&frame](int64_t event) { frame.afterEvent(event); });
    if (allowed) choose(1);
  };
  frame.spec().buttons = {{kStartNewBox, appText(15) + "...", "dialog_newbox", newBox},
                          {kStartManageBoxes, appText(78) + "...", "dialog_logo", [choose] { choose(2); }}};
  int64_t rc = frame.open(parent);
  if (rc != 0) return rc;
  return frame.run();
}
