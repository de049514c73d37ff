// Error texts by result code, and the entry points of the error dialog and message boxes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/lang.h"

// The error-message table ("ErrorMessages", resources/lang/errors.txt). It is
// loaded once, on first use, in the language of the environment.
int64_t loadErrorMessages(std::string_view locale);
// The table, loaded first when it is not yet.
LangTable& errorMessageTable();

// Text `number` of the error-message table with the <KEY> placeholders filled;
// "" for a number without a text.
std::string getErrorMessage(int64_t number, LangPairs pairs = {});

// The message for `code` (VAL1, VAL2 and NO filled in), or the fallback when the
// code has none, or "Error code not defined"; then a blank line and the
// status line "Status-Code <code>.".
std::string errorCodeText(int64_t code, std::string_view fallback, std::string_view value1,
                          std::string_view value2);

// Where the dialog and message boxes really appear. The GUI installs its
// windows here at start; until then (and in programs without a GUI) the texts
// are logged and posted as application events for whoever shows them.
struct MessageSink {
  // Where the members may run: the GUI's windows serve only their own
  // thread; elsewhere (workers, headless) the texts take the fallback. Empty: everywhere.
  std::function<bool()> here;
  // A modal box titled "Error" with the text.
  std::function<int64_t(const std::string& text)> errorBox;
  // A modal box titled "Info" with the text.
  std::function<int64_t(const std::string& text)> infoBox;
  // The error dialog for a result code.
  std::function<int64_t(int64_t code, const std::string& detail, const std::string& value1,
                        const std::string& value2)>
      errorDialog;
};
// Installs the sink; members left empty fall back to logging and application events.
void setMessageSink(MessageSink sink);
MessageSink messageSink();

// The error dialog for a result code; returns 0 once it is closed.
int64_t showErrorDialog(int64_t code, std::string_view detail, std::string_view value1 = "",
                        std::string_view value2 = "");
// A modal box titled "Error"; returns 0 once it is closed.
int64_t showErrorBox(std::string_view text);
// A modal box titled "Info"; returns 0 once it is closed.
int64_t showInfoBox(std::string_view text);
// Older names kept as plain forwards of showErrorBox (the first two) and
// showInfoBox (the other two).
int64_t ErrorMessage(std::string_view text);
int64_t showError(std::string_view text);
int64_t MessageInfo(std::string_view text);
int64_t InfoBox(std::string_view text);

// One message raised while a capture was active on the thread.
struct CapturedMessage {
  enum Kind : int64_t { ERROR_DIALOG = 0, ERROR_BOX = 1, INFO_BOX = 2 } kind = ERROR_DIALOG;
  int64_t code = 0;
  std::string text, value1, value2;
};
// While one lives, the messages raised on its thread are kept instead of
// shown or posted: a worker that runs for a window hands them to that window,
// which shows them on its own thread once the work is done.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
  // The messages kept so far, in order; the capture goes on empty.
  std::vector<CapturedMessage> take();

 private:
  std::vector<CapturedMessage> kept_;
  MessageCapture* outer_ = nullptr;
};
// An error event raised on a thread with an active capture is kept there as
// the GUI would show the event: the error dialog of a code from 1 on, an
// error box with the text for code 0. True when it was kept (and is not to
// be posted).
bool keepRaisedError(int64_t code, std::string_view text);
// Shows captured messages the normal way, in order. 0.
int64_t showCapturedMessages(const std::vector<CapturedMessage>& messages);
