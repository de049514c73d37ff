/*
 * Builds and tears down the wizard window's two pages, the e-mail lookup and the provider login,
 * each in a window of its own. Opening a page resets one shared page record, paints the labels
 * into the background picture, creates the fields and buttons, then adds the shortcuts and shows
 * the window. The wizard loop reads the widget handles from that record to tell which control an
 * event came from. The record holds one page at a time, so an open page has to be closed before
 * the next one opens.
 */
#include "setup/wizardpages.h"

#include <cmath>
#include <vector>

#include "core/modulelang.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/scaled.h"
#include "gui/toolkit/toolkit.h"
#include "setup/canvasbutton.h"
#include "setup/providerlist.h"
#include "gui/toolkit/keys.h"

namespace {

constexpr int64_t kPageWidth = 310;
constexpr int64_t kMargin = 30;
// 310 - 2 * 30 = 250 design units, the width of the labels, the fields and the provider list.
constexpr int64_t kContentWidth = kPageWidth - 2 * kMargin;
constexpr Colour kLabelColour = RGBA(34, 34, 34);
constexpr Colour kLabelShadow = RGBA(255, 255, 255);
constexpr Colour kButtonColour = RGBA(24, 116, 205);
constexpr Colour kButtonText = RGBA(255, 255, 255);

constexpr int64_t kKeyM = 'm', kKeyO = 'o';

// A window of 0 means that no page is open.
WizardPage page;

// The size is rounded after scaling and never drops below 1: 10 at scale 1.25 gives 12.5, so 13.
int64_t scaledFont(int64_t size, float scale, int64_t flags = 0) {
  return loadFont("FreeSans", std::max<int64_t>(1, std::lround(size * scale)), flags);
}

// Here and in ButtonSpec, positions are unscaled design units and `text` is a number for
// getConfig_text.
struct Label {
  int64_t y;
  int64_t text;
};
struct ButtonSpec {
  int64_t x, y, width, height, text;
  bool big;  // the "Login" button: bold, taller, with the icon
};

// The page's window with its background: the labels drawn into the picture.
// Returns the window (0 when it could not be opened) and the page colour
// behind the buttons.
int64_t openPageWindow(int64_t height, const std::vector<Label>& labels, int64_t proxyButtonY,
                       Colour* buttonBackground) {
  // This drops the old handles without closing their window, so getConfig_closePage must run
  // first. If opening then fails, the record stays empty.
  page = WizardPage{};
  // The window has its final height from the start: a fixed-size window
  // keeps the size it was opened with.
  const int64_t window = openScaledWindow(page.layout, 500, 300, kPageWidth, height, getConfig_text(16),
                                          WF_TITLEBAR | WF_SYSMENU | WF_SCREEN_CENTERED | WF_INVISIBLE,
                                          0);
  if (window == 0) return 0;
  page.window = window;
  page.layout.window = window;
  const float s = page.layout.scale;

  const int64_t picture = programImage("setup_background");
  *buttonBackground = RGBA(240, 244, 250);
  if (picture) {
    // Fitted inside 310 x 600 design units, proportions kept.
    const double fit = std::min(scaleValue(kPageWidth, s) / static_cast<double>(imageWidth(picture)),
                                scaleValue(600, s) / static_cast<double>(imageHeight(picture)));
    (void)resizeImage(picture, std::lround(imageWidth(picture) * fit), std::lround(imageHeight(picture) * fit));
    // The picture sits at 0, 0 of the window, so label positions in it match the widget positions.
    if (startDrawing(imageOutput(picture))) {
      drawingFont(scaledFont(10, s));
      for (const Label& l : labels)
        (void)WrapTextToWidth(scaleValue(kMargin, s), scaleValue(l.y, s), getConfig_text(l.text),
                              scaleValue(kContentWidth, s), kLabelColour, kLabelShadow);
      stopDrawing();
    }
    *buttonBackground = imagePoint(picture, scaleValue(kMargin, s), scaleValue(proxyButtonY + 55, s)) | 0xff000000u;
    const int64_t back = createScaledImageWidget(page.layout, 0, 0, kPageWidth, 600, WG_BACKDROP);
    setWidgetImage(back, picture);
    (void)freeImage(picture);
  }
  return window;
}

int64_t pageField(int64_t y, int64_t flags) {
  const int64_t field = createScaledString(page.layout, kMargin, y, kContentWidth, 25, "", flags);
  setWidgetFont(field, scaledFont(10, page.layout.scale));
  return field;
}

// The four canvas buttons: proxy, login, forgot password, sign up.
void pageButtons(const ButtonSpec (&specs)[4], Colour background) {
  const float s = page.layout.scale;
  int64_t icon = programImage("setup_login");
  if (icon && s != 1.0f) (void)resizeImage(icon, scaleValue(32, s), scaleValue(32, s));
  // The order must match the pages' ButtonSpec arrays, since specs[i] creates the button stored
  // through widgets[i].
  int64_t* widgets[4] = {&page.proxyButton, &page.loginButton, &page.forgotButton, &page.signUpButton};
  for (int i = 0; i < 4; ++i) {
    const ButtonSpec& b = specs[i];
    // The fourth button draws no faces and relies on those of the third, so both specs need the
    // same width and height.
    const WizardButtonPlace p = wizardButtonPlace(b.x, b.y, b.width, b.height, s);
    // "Forgot Password" and "Sign Up" share one pair of faces.
    if (i != 3)
      (void)drawButtonImage(p.width, p.height, background, kButtonColour, kButtonColour, kButtonColour,
                            4.0f * s, 0);
    (void)setCanvasButtonStyle("FreeSans", std::lround((b.big ? 10 : 8) * s), b.big ? 1 : 0, kButtonText, 0);
    *widgets[i] = createCanvasButton(-1, page.window, getConfig_text(b.text), p.x, p.y, b.big ? icon : 0);
  }
  (void)freeImage(icon);
}

// Comes after the widgets are made: the window was opened invisible and is first shown here.
void finishPage() {
  addKeyboardShortcut(page.window, kKeyReturn, WIZARD_MENU_RETURN);
  addKeyboardShortcut(page.window, kKeyKpEnter, WIZARD_MENU_RETURN);
  addKeyboardShortcut(page.window, kKeyEscape, WIZARD_MENU_ESCAPE);
  hideWindow(page.window, false);
}

}  // namespace

// The reference stays valid across pages, but its handles change when a page is closed or opened,
// so copied handles go stale.
WizardPage& wizardPage() { return page; }

WizardButtonPlace wizardButtonPlace(int64_t x, int64_t y, int64_t width, int64_t height, float scale) {
  return {scaleValue(x, scale), scaleValue(y, scale), scaleValue(width, scale), scaleValue(height, scale)};
}

// Returns 0 even when the window could not be opened; callers can tell by the record's window.
int64_t getConfig_openLookupPage() {
  Colour background = 0;
  // 194 must equal the proxy button's y below: the background colour is sampled 55 units under it,
  // at y 249 and x 30, left of the login button.
  if (openPageWindow(347, {{90, 10}, {142, 9}}, 194, &background) == 0) return 0;
  page.page = PAGE_LOOKUP;
  page.loginName = pageField(109, 0);
  page.password = pageField(161, 1);
  const ButtonSpec buttons[4] = {{60, 194, 190, 25, 15, false},
                                 {60, 243, 190, 45, 3, true},
                                 {30, 312, 110, 25, 4, false},
                                 {170, 312, 110, 25, 5, false}};
  pageButtons(buttons, background);
  // Both shortcuts send the same menu number, which the wizard answers only on the lookup page.
  addKeyboardShortcut(page.window, SC_CONTROL | kKeyM, WIZARD_MENU_PROVIDER);
  addKeyboardShortcut(page.window, SC_CONTROL | kKeyO, WIZARD_MENU_PROVIDER);
  finishPage();
  setWidgetFocus(page.loginName);
  return 0;
}

int64_t getConfig_openProviderPage(SdkSession* session, const std::string& urlPrefill) {
  Colour background = 0;
  if (openPageWindow(461, {{90, 6}, {152, 7}, {204, 8}, {256, 9}}, 308, &background) == 0) return 0;
  page.page = PAGE_PROVIDER;
  page.selector = createScaledCombo(page.layout, kMargin, 109, kContentWidth, 35, 0);
  setWidgetFont(page.selector, scaledFont(10, page.layout.scale));
  page.providerUrl = pageField(171, 0);
  setWidgetText(page.providerUrl, urlPrefill);
  page.loginName = pageField(223, 0);
  page.password = pageField(275, 1);
  const ButtonSpec buttons[4] = {{60, 308, 190, 25, 15, false},
                                 {60, 357, 190, 45, 3, true},
                                 {30, 426, 110, 25, 4, false},
                                 {170, 426, 110, 25, 5, false}};
  pageButtons(buttons, background);
  (void)getConfig_loadProviders(session, "");
  showRememberedProvider();
  finishPage();
  // With a prefilled address the provider is already given, so typing starts at the user name.
  setWidgetFocus(urlPrefill.empty() ? page.selector : page.loginName);
  return 0;
}

void getConfig_closePage() {
  // Makes a second call harmless, as the reset below sets the window back to 0.
  if (page.window == 0) return;
  (void)freeButtonImages(page.window);
  closeWindow(page.window);
  page = WizardPage{};
}
