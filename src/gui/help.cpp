#include "gui/dialogs/modal.h"
#include "gui/help.h"

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/programs.h"
#include "core/strings.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/webview.h"

namespace {

std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}

int64_t shownView = 0;

constexpr int64_t kWidth = 1000;
constexpr int64_t kHeight = 700;
// The loop's longest wait: it has nothing to do but wait for the close.
constexpr int64_t kSliceMs = 500;

bool isFile(const std::string& path) { return fileSizeQuery(path) >= 0; }

// The setting goes into a file name: only a language code the program
// carries may, whatever the settings file says.
std::string pageLanguage() {
  std::string locale = getSetting("locale");
  std::shared_lock lock(appState.appLang.lock);
  for (const std::string& code : appState.appLang.codes)
    if (!locale.empty() && equalsIgnoreCase(locale, code)) return locale;
  return "EN";
}

// Links of the page that are not pages of ours go to the desktop's programs;
// anything else (scripts, data, the view's own inner pages) goes nowhere.
void openElsewhere(const std::string& uri) {
  static const char* const kSchemes[] = {"http://", "https://", "mailto:", "file://"};
  for (const char* scheme : kSchemes)
    if (uri.rfind(scheme, 0) == 0) {
      openUrlOrFile(uri);
      return;
    }
  VLOG(LL_INFO, "Help page: link [" + uri + "] not opened");
}

}  // namespace

int64_t helpBoxView() { return shownView; }

void setShowHelpBoxHook(std::function<void(const std::string& text)> h) { hook() = std::move(h); }

std::string helpPagePath() {
  const std::string& folder = programInfo().helpFolder;
  std::string path = folder + "firstBox_" + pageLanguage() + ".html";
  if (!isFile(path)) path = folder + "firstBox_EN.html";
  return path;
}

int64_t showHelpBox(const std::string& text) {
  if (hook()) {
    hook()(text);
    return 0;
  }
  const int64_t main = mainWindowState().window;
  int64_t window = openWindow(TK_AUTO, -1, -1, kWidth, kHeight, appText(160),
                              WF_SYSMENU | WF_TITLEBAR | WF_RESIZABLE | WF_WINDOW_CENTERED, main);
  if (!window) return 0;
  std::string path = helpPagePath();
  if (!isFile(path)) {
    closeWindow(window);
    VLOG(LL_CRIT, "Can not access the help file(s) at [" + path + "].");
    return 0;
  }
  ModalOver modal(main);
  int64_t view = createWebView(window, 0, 0, kWidth, kHeight, "file://" + percentEscaped(path, "/"),
                               programInfo().helpFolder, openElsewhere);
  if (view) {
    shownView = view;
    stickyWindow(window, true);
    for (int64_t event = waitWindowEvent(kSliceMs); event != WE_CLOSE && event != WE_QUIT;
         event = waitWindowEvent(kSliceMs)) {
      if (webViewState(view) == WV_ENDED) {
        VLOG(LL_WARN, "The help page can not be shown: " + webViewError());
        break;
      }
    }
  } else {
    VLOG(LL_WARN, "The help page can not be shown: " + webViewError());
  }
  shownView = 0;
  closeWindow(window);
  modal.end();
  // The package is only recommended: without its web view the user learns
  // in the window's place what to install, and where the page is meanwhile.
  if (!view && webViewLibraryMissing()) (void)showInfoBox(appTextFmt(560, {{"PATH", path}}));
  return 0;
}
