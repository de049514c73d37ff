// The frame every modal window is built on: its definition filled and
// opened, modal over its parent, the banner, the background and the image
// buttons of the program's look (or the toolkit's look with plain buttons),
// the modal pass, the held provider call under the busy state, and the
// tear-down. Each window states only what differs.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/dialogs/modal.h"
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

struct LangTable;

struct FrameSpec {
  // resources/windows/<name>.xml, or `text` when the caller holds the
  // definition itself.
  std::string name;
  std::string text;
  // The table the tilde markers are filled from; none: the application texts.
  const LangTable* texts = nullptr;
  // false: the definition is taken as it is (one made at run time, whose
  // values hold the caller's text, never to be read as markers).
  bool fillMarkers = true;
  // false: the window keeps the toolkit's look and plain buttons: no banner,
  // background or image-button style (the setup windows, the requester).
  bool programLook = true;
  // What the log line starts with when the definition does not parse, and
  // when the toolkit cannot open it; "": the frame's own texts.
  std::string parseErrorText, openErrorText;
  // Escape closes the window as its close button does (closeResult).
  bool escapeCloses = false;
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
  // The parent takes no input while the window is open, and gets it and the
  // focus back when the window goes (gui/dialogs/modal.h).
  bool modalOverParent = false;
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
  // The window's image buttons (for its busy state, gui/dialogs/busy.h).
  const std::vector<int64_t>& buttonIds() const { return buttonIds_; }
  // Runs a provider call that cannot be taken back once it is sent (off the
  // GUI thread, every button disabled meanwhile and, with `overlay`, the
  // "Please wait..." overlay over the window): the window keeps moving,
  // redrawing and calling its handlers, and a close request waits for the
  // answer. The call's result.
  int64_t runHeldCall(std::function<int64_t()> call, bool overlay = false);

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
  void programLook();
  void tearDown();

  FrameSpec spec_;
  int64_t window_ = 0;
  int64_t banner_ = 0, bannerWidget_ = 0;
  std::vector<int64_t> buttonIds_;
  std::unique_ptr<ModalOver> modal_;
};

// A window of the setup kind: the toolkit's look and plain buttons, the
// definition `name` filled from `texts`, modal over its parent, closed by
// Escape, no dialog handlers, a pass per event; its log lines name it
// `logName` ("<logName> XML error: ", "Can not open XML <logName> dialog: ").
FrameSpec plainModalSpec(const std::string& name, const LangTable& texts, const std::string& logName);

// Fills a definition's markers: the tilde ones from the application texts,
// then (when `values` is not empty) the caret ones from `values`, each
// XML-escaped, in one left-to-right pass each, so a value that holds a marker
// stays as it is.
// `texts`: the table of the tilde markers, none: the application texts.
std::string fillFrameDefinition(const std::string& text, const std::vector<std::string>& values,
                                const LangTable* texts = nullptr);

// Waits for a window event without a time limit, except that the program's
// quit ends the wait too (WE_NONE then; WE_QUIT when the end was asked for
// from outside).
int64_t waitWindowEventOrQuit();

// Shows a picture the program carries (images/<picture>.png), laid on the
// windows' background, in an image widget. 0.
int64_t showDialogPicture(int64_t widget, const std::string& picture);
