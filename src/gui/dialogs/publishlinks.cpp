#include "gui/dialogs/publishlinks.h"

#include "core/lang.h"
#include "gui/dialogs/frame.h"
#include "gui/toolkit/toolkit.h"

namespace {

constexpr int64_t kLinksClose = 90;
// The popup's number among the program's menus (the main window's are 1 to 4).
constexpr int64_t kLinksMenu = 90;

// The popup lives as long as the window.
class LinksMenu {
 public:
  LinksMenu() {
    (void)createPopupMenu(kLinksMenu);
    addMenuEntry(kLinksMenu, PUBLISH_LINKS_COPY_ALL, appText(155));
  }
  ~LinksMenu() { freeMenu(kLinksMenu); }
  LinksMenu(const LinksMenu&) = delete;
  LinksMenu& operator=(const LinksMenu&) = delete;
};

}  // namespace

int64_t wPublishLinks(int64_t parent, const std::string& links) {
  FrameSpec spec;
  spec.name = "publishlinks";
  spec.modalOverParent = true;
  spec.mainDialog = true;
  spec.styledLabels = {"lblInfo", "links"};
  spec.focus = "links";
  // Plain text, byte for byte: the caller has already made each link what
  // the user is to see and copy.
  spec.fill = [&links](int64_t window) { setWidgetText(dialogWidget(window, "links"), links); };
  DialogFrame frame(spec);
  frame.closeResult = 0;
  frame.spec().buttons = {{kLinksClose, appText(77), "btn_back", [&frame] { frame.quit = true; }}};
  if (int64_t rc = frame.open(parent); rc != 0) return rc;
  LinksMenu menu;
  frame.onEvent = [&frame, &links](int64_t event) {
    if (event == WE_WIDGET && eventType() == WT_RIGHT_CLICK && eventWindow() == frame.window())
      showPopupMenu(kLinksMenu, frame.window());
    // Whatever part of it is selected, the whole text is copied.
    if (event == WE_MENU && eventWindow() == frame.window()) setClipboardText(links);
  };
  (void)frame.run();
  frame.close();
  return 0;
}
