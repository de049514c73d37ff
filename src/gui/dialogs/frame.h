// The frame every box dialog is built on: its definition filled and opened,
// the banner, the background, the image buttons, the modal pass and the
// tear-down. Each window states only what differs.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/imgbutton.h"

// One button of the definition that becomes an image button.
struct FrameButton {
  int64_t id = 0;
  std::string text;
  std::string icon;  // a program picture, "" for none
  // What a left click does; none: the click is passed over.
  std::function<void()> action;
  // Shown disabled from the start.
  bool disabled = false;
  int64_t width = 0;  // 0: FrameSpec::buttonWidth
};

struct FrameSpec {
  // resources/windows/<name>.xml, or `text` when the caller holds the
  // definition itself.
  std::string name;
  std::string text;
  // The caret table ("^0^" up), filled after the application texts; empty:
  // the tilde markers only.
  std::vector<std::string> values;
  // "Can not open main dialog: " (true) or "Can not open dialog: ".
  bool mainDialog = true;
  int64_t failResult = 99;
  // A definition that does not parse is logged whole, with where it lay and
  // its size, beside the parser's message.
  bool logDefinition = false;
  std::vector<std::string> styledLabels;
  std::vector<FrameButton> buttons;
  int64_t buttonWidth = 140, buttonHeight = 36;
  int64_t buttonLayout = IBL_ICON_LEFT;
  int64_t fontDelta = 0;  // points added to the GUI font for the buttons
  std::string focus;
  int64_t waitMs = 10;  // -1: waits without a limit
  bool callHandlers = true;
  bool removeOverlays = false;
  // The banner at the top-left corner: a program picture fitted to this
  // height (times the screen scale) with its aspect kept.
  std::string bannerPicture = "dialog_strip";
  int64_t bannerHeight = 20;
  // The banner strip's width is multiplied by this too (a wide window's strip).
  int64_t bannerWidthFactor = 1;
  // Shown by open; false: the caller shows the window when it wants to.
  bool visible = true;
  // Fills the window's widgets after they are built and before the window
  // shows, so that it never shows them empty.
  std::function<void(int64_t window)> fill;
};

class DialogFrame {
 public:
  explicit DialogFrame(FrameSpec spec);
  ~DialogFrame();
  DialogFrame(const DialogFrame&) = delete;
  DialogFrame& operator=(const DialogFrame&) = delete;

  // Builds and shows the window: 0, or FrameSpec::failResult when it cannot (logged).
  int64_t open(int64_t parent);
  // Runs passes until quit is set (a close request, and the program's quit
  // flag, set it with closeResult); returns result.
  int64_t run();
  // The part of a pass after the event was taken and handled: moves and
  // resizes, hover and the dialog handlers. Provider calls use it to keep
  // the window alive while they wait.
  void afterEvent(int64_t event);

  // What the frame is built from; buttons whose actions need the frame are
  // added here before open.
  FrameSpec& spec() { return spec_; }
  int64_t window() const { return window_; }
  int64_t widget(const std::string& name) const;
  // Tears the window down now (the destructor does it otherwise).
  void close() { tearDown(); }
  // Disables or enables every image button of the window.
  void disableButtons(bool disabled);
  // Runs a provider call that cannot be taken back once it is sent (off the
  // GUI thread, every button disabled meanwhile): the window keeps moving,
  // redrawing and calling its handlers, and a close request waits for the
  // answer. The call's result.
  int64_t runHeldCall(std::function<int64_t()> call);

  bool quit = false;
  int64_t result = 0;
  int64_t closeResult = 0;
  // Widget events that are not left clicks on a button, and events of other
  // kinds than widget, close, move and resize.
  std::function<void(int64_t event)> onEvent;
  // Called at the end of every pass, with or without an event (state that
  // GTK changes without an event of ours, such as a list's selection).
  std::function<void()> onPass;

 private:
  void movedOrResized();
  void tearDown();

  FrameSpec spec_;
  int64_t window_ = 0;
  int64_t banner_ = 0, bannerWidget_ = 0;
  std::vector<int64_t> buttonIds_;
};

// Fills a definition's markers: the tilde ones from the application texts,
// then (when `values` is not empty) the caret ones from `values`, each
// XML-escaped, in one left-to-right pass each, so a value that holds a marker
// stays as it is.
std::string fillFrameDefinition(const std::string& text, const std::vector<std::string>& values);

// Waits for a window event without a time limit, except that the program's
// quit ends the wait too (WE_NONE then; WE_QUIT when the end was asked for
// from outside).
int64_t waitWindowEventOrQuit();

// Shows a picture the program carries (images/<picture>.png), laid on the
// windows' background, in an image widget. 0.
int64_t showDialogPicture(int64_t widget, const std::string& picture);
