#include "gui/dialogs/frame.h"

#include <cinttypes>
#include <cmath>
#include <tuple>
#include <cstdio>
#include <map>

#include "core/appstate.h"
#include "core/dpiscale.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/xmldialog.h"
#include "gui/guistate.h"
#include "gui/providercall.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/keys.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"

namespace {

// Escape reaches a frame that closes on it as this menu event of its window.
constexpr int64_t kFrameEscapeMenu = 23421;


// The caret markers: an index between two carets, from the window's own
// table. A caret pair around anything else is left, and its second caret may
// open the next marker.
std::string fillCarets(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(text.size());
  size_t search = 0, copy = 0;
  while (search < text.size()) {
    size_t m1 = text.find('^', search);
    size_t m2 = m1 == std::string::npos ? m1 : text.find('^', m1 + 1);
    if (m2 == std::string::npos) break;
    std::string between = text.substr(m1 + 1, m2 - m1 - 1);
    bool digits = !between.empty() && between.size() < 6 &&
                  between.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
      search = m2;
      continue;
    }
    size_t index = std::stoul(between);
    out.append(text, copy, m1 - copy);
    out += escapeXmlAttr(index < values.size() ? values[index] : std::string());
    search = copy = m2 + 1;
  }
  if (copy < text.size()) out.append(text, copy, std::string::npos);
  return out;
}

// The banner strip at a window's size. Decoding the 6400-pixel picture and
// scaling it down cost more than building a small window, and the windows
// show the strip at one or two sizes: each size is made once and kept for
// the run, and each window takes a share of it.
// The picture is fitted to `height` with its aspect kept, then widened by
// `widthFactor`.
int64_t bannerStrip(const std::string& picture, int64_t height, int64_t widthFactor) {
  static std::map<std::tuple<std::string, int64_t, int64_t>, int64_t> kept;
  int64_t& strip = kept[{picture, height, widthFactor}];
  if (!isImage(strip)) {
    int64_t full = programImage(picture);
    const int64_t width =
        imageHeight(full) > 0 ? std::lround(static_cast<double>(imageWidth(full)) * static_cast<double>(height) /
                                            static_cast<double>(imageHeight(full)))
                              : 0;
    strip = scaledImage(full, width * widthFactor, height);
    (void)freeImage(full);
  }
  return shareImage(strip);
}

std::string hexOf(uintptr_t value) {
  char out[2 * sizeof value + 1];
  (void)std::snprintf(out, sizeof out, "%" PRIXPTR, value);
  return out;
}

// " start:<hex> end:<hex> size:<n> " and the text itself.
std::string definitionPlace(const std::string& text) {
  const auto start = reinterpret_cast<uintptr_t>(text.data());
  return " start:" + hexOf(start) + " end:" + hexOf(start + text.size()) + " size:" + std::to_string(text.size()) +
         " " + text;
}

}  // namespace

int64_t waitWindowEventOrQuit() {
  // The quit flag wakes the toolkit without bringing a window event.
  for (;;) {
    int64_t event = waitWindowEvent(0);
    if (event != WE_NONE || appState.quitFlag.load()) return event;
    idleWait(-1);
  }
}

std::string fillFrameDefinition(const std::string& text, const std::vector<std::string>& values,
                                const LangTable* texts) {
  std::string filled = translateXmlText(texts ? *texts : appState.appLang, text, '~');
  return values.empty() ? filled : fillCarets(filled, values);
}

FrameSpec plainModalSpec(const std::string& name, const LangTable& texts, const std::string& logName) {
  FrameSpec spec;
  spec.name = name;
  spec.texts = &texts;
  spec.programLook = false;
  spec.parseErrorText = logName + " XML error: ";
  spec.openErrorText = "Can not open XML " + logName + " dialog: ";
  spec.modalOverParent = true;
  spec.escapeCloses = true;
  spec.waitMs = -1;
  spec.callHandlers = false;
  return spec;
}

DialogFrame::DialogFrame(FrameSpec spec) : spec_(std::move(spec)) {}

DialogFrame::~DialogFrame() { tearDown(); }

int64_t DialogFrame::widget(const std::string& name) const { return dialogWidget(window_, name); }

int64_t DialogFrame::open(int64_t parent) {
  std::string text = spec_.text;
  if (text.empty()) {
    auto carried = findResource("windows/" + spec_.name + ".xml");
    text = carried ? std::string(*carried) : "";
  }
  const std::string filled = spec_.fillMarkers ? fillFrameDefinition(text, spec_.values, spec_.texts) : text;
  XmlDialog def = parseXmlDialog(filled);
  if (!def.ok()) {
    std::string line = (spec_.parseErrorText.empty() ? std::string("xml error: ") : spec_.parseErrorText) +
                       def.message + " (Line: " + std::to_string(def.line) + ")";
    if (spec_.logDefinition) line += definitionPlace(filled);
    VLOG(LL_CRIT, line);
    return spec_.failResult;
  }
  if (spec_.modalOverParent) modal_ = std::make_unique<ModalOver>(parent);
  window_ = dialogOpen(def, parent, -1, -1, 10, 10);
  if (!window_) {
    modal_.reset();
    const std::string why = !spec_.openErrorText.empty() ? spec_.openErrorText
                            : spec_.mainDialog           ? "Can not open main dialog: "
                                                         : "Can not open dialog: ";
    VLOG(LL_CRIT, why + dialogError());
    return spec_.failResult;
  }
  if (spec_.escapeCloses) addKeyboardShortcut(window_, kKeyEscape, kFrameEscapeMenu);
  if (spec_.programLook) programLook();
  for (const std::string& label : spec_.styledLabels) (void)styleLabel(window_, label);

  if (spec_.fill) spec_.fill(window_);
  dialogRefresh(window_);
  if (spec_.visible) hideWindow(window_, false);
  if (spec_.programLook) {
    pumpWindowEvents();
    (void)imgButtonsRedraw(window_);
    watchPointer(window_);
  }
  if (!spec_.focus.empty()) setWidgetFocus(widget(spec_.focus));
  return 0;
}

void DialogFrame::programLook() {
  // The banner strip at the top-left corner, where the definition's first
  // spacer keeps its place free.
  double scale = GetDpiScale();
  banner_ = bannerStrip(spec_.bannerPicture, std::lround(static_cast<double>(spec_.bannerHeight) * scale),
                        spec_.bannerWidthFactor);
  useWidgetWindow(window_);
  bannerWidget_ = createWidget(TK_AUTO, WK_IMAGE, 0, 0, imageWidth(banner_), imageHeight(banner_), "");
  setWidgetImage(bannerWidget_, banner_);

  setWindowColour(window_, kWindowBackground);

  float fontSize = guiState().windowFontSize > 0 ? guiState().windowFontSize : 10;
  (void)imgButtonSetFont(guiState().windowFontName, std::lround(fontSize + static_cast<float>(spec_.fontDelta)), 0,
                         RGBA(70, 70, 70, 0), 160, IMGBUTTON_KEEP);
  (void)imgButtonSetStyle(kWindowBackground, RGBA(233, 233, 233, 255), RGBA(208, 208, 208, 255), 0, 0, 4.0f, 0, 1);
  for (const FrameButton& b : spec_.buttons) {
    int64_t icon = b.icon.empty() ? 0 : programImage(b.icon);
    const int64_t width = b.width > 0 ? b.width : spec_.buttonWidth;
    int64_t made = imgButtonAdd(b.id, window_, 10, 10, width, spec_.buttonHeight, b.text, icon, spec_.buttonLayout);
    (void)freeImage(icon);
    if (!made) continue;
    buttonIds_.push_back(made);
    if (b.disabled) (void)imgButtonDisable(made, 1);
  }
  // The buttons of later windows get the GUI font again.
  if (spec_.fontDelta != 0) imgButtonProgramLook(kWindowBackground);
}

int64_t DialogFrame::runHeldCall(std::function<int64_t()> call, bool overlay) {
  ProviderCallOptions options;
  options.window = window_;
  options.cancellable = false;
  options.busy.window = window_;
  options.busy.parts = overlay ? int64_t{BUSY_OVERLAY} : int64_t{0};
  options.busy.buttons = buttonIds_;
  options.onEvent = [this](int64_t event) {
    afterEvent(event);
    return false;
  };
  return runProviderCall([call = std::move(call)](const std::atomic<bool>&) { return call(); }, options);
}

void DialogFrame::movedOrResized() {
  // Moves and resizes come in bursts: the pending ones are dropped (never a
  // click queued behind them: the window manager places a window right as
  // it appears, when the user may already click), and when the geometry
  // changed again meanwhile the buttons are drawn once more, so they always
  // fit the final one.
  for (int pass = 0; pass < 4; ++pass) {
    int64_t x = windowX(window_), y = windowY(window_), w = windowWidth(window_), h = windowHeight(window_);
    (void)imgButtonsRedraw(window_);
    (void)dropMoveAndSizeEvents(window_);
    if (windowX(window_) == x && windowY(window_) == y && windowWidth(window_) == w && windowHeight(window_) == h)
      break;
  }
}

void DialogFrame::afterEvent(int64_t event) {
  if ((event == WE_MOVE || event == WE_SIZE) && eventWindow() == window_) movedOrResized();
  (void)imgButtonsHover(window_);
  if (spec_.callHandlers)
    (void)callHandlers(guiState().dialogHandlers.get(), event, eventType(), eventWidget(), eventWindow());
}

int64_t DialogFrame::run() {
  while (!quit && window_) {
    int64_t event = spec_.waitMs < 0 ? waitWindowEventOrQuit() : waitWindowEvent(spec_.waitMs);
    bool handled = false;
    if (event == WE_WIDGET && eventWindow() == window_) {
      for (const FrameButton& b : spec_.buttons) {
        if (eventWidget() != b.id) continue;
        handled = true;
        if (eventType() == WT_LEFT_CLICK && !imgButtonIsDisabled(b.id) && b.action) b.action();
        break;
      }
    } else if ((event == WE_CLOSE && eventWindow() == window_) || event == WE_QUIT ||
               (spec_.escapeCloses && event == WE_MENU && eventWindow() == window_ &&
                eventMenu() == kFrameEscapeMenu)) {
      result = closeResult;
      quit = true;
      handled = true;
    }
    if (!handled && event != WE_NONE && onEvent) onEvent(event);
    if (window_) afterEvent(event);
    if (window_ && !quit && onPass) onPass();
    // The program is ending (a signal, a quit request): a dialog left open
    // would hold its shutdown forever.
    if (!quit && appState.quitFlag.load()) {
      result = closeResult;
      quit = true;
    }
  }
  return result;
}

void DialogFrame::tearDown() {
  if (!window_) return;
  (void)imgButtonsFree(window_);
  if (spec_.removeOverlays) (void)removeOverlays();
  (void)freeImage(banner_);
  banner_ = 0;
  dialogFree(window_);
  window_ = 0;
  modal_.reset();
}

int64_t showDialogPicture(int64_t widget, const std::string& picture) {
  auto data = findResource("images/" + picture + ".png");
  int64_t image = data ? catchOnBackground(*data) : 0;
  setWidgetImage(widget, image);
  (void)freeImage(image);
  return 0;
}
