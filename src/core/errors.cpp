/*
 * Looks up error texts by number and routes message dialogs and boxes to whoever can show them. A
 * message goes first to keep(), which stores it when a MessageCapture lives on the calling thread.
 * Otherwise a copy of the installed sink shows it, provided the matching member is set and here()
 * is empty or returns true; failing that, it is logged and pushed as an application event. The
 * text table and the sink are shared between threads, while the capture state belongs to one
 * thread and needs no lock.
 */
#include "core/errors.h"

#include <atomic>
#include <mutex>

#include "core/appevents.h"
#include "core/log.h"

namespace {

LangTable& errorTable() {
  static LangTable errors;
  return errors;
}
std::atomic<bool> loaded{false};
std::once_flag loadOnce;

std::mutex sinkMutex;
MessageSink& sinkSlot() {
  static MessageSink sink;
  return sink;
}

// Points at the kept_ vector of the innermost capture on this thread, null when there is none.
thread_local std::vector<CapturedMessage>* captured = nullptr;
thread_local MessageCapture* activeCapture = nullptr;

// False means nothing was stored and the caller still has to deliver the message.
bool keep(CapturedMessage message) {
  if (!captured) return false;
  captured->push_back(std::move(message));
  return true;
}

// An explicit loadErrorMessages call made earlier has set `loaded`, so the first lookup does not
// replace its language with the system's.
void ensureLoaded() {
  std::call_once(loadOnce, [] {
    if (!loaded.load()) (void)loadErrorMessages(GetSystemLanguage());
  });
}

}  // namespace

int64_t loadErrorMessages(std::string_view locale) {
  (void)langLoadCarried(errorTable(), "ErrorMessages", "lang/errors.txt", locale);
  loaded = true;
  return 0;
}

LangTable& errorMessageTable() {
  ensureLoaded();
  return errorTable();
}

std::string getErrorMessage(int64_t number, LangPairs pairs) {
  const LangTable& t = errorMessageTable();
  {
    std::shared_lock<std::shared_mutex> lock(t.lock);
    // A number without a text is an empty text here, also beyond the errorTable.
    if (number < 0 || static_cast<size_t>(number) >= t.texts.size()) return "";
  }
  return langTextFmt(t, number, pairs);
}

std::string errorCodeText(int64_t code, std::string_view fallback, std::string_view value1,
                          std::string_view value2) {
  std::string no = std::to_string(code);
  std::string text = getErrorMessage(code, {{"VAL1", value1}, {"VAL2", value2}, {"NO", no}});
  // An unknown code 7 with fallback "disk full" gives "disk full", a blank line, then text 2001
  // with NO as 7; text 999 stands in only when the fallback is empty too.
  if (text.empty()) text = !fallback.empty() ? std::string(fallback) : getErrorMessage(999);
  return text + "\n\n" + getErrorMessage(2001, {{"NO", no}});
}

void setMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  sinkSlot() = std::move(sink);
}

// Returns a copy so that callers run the callbacks after sinkMutex is released; a modal box would
// otherwise block other threads here while it is open.
MessageSink messageSink() {
  std::lock_guard<std::mutex> lock(sinkMutex);
  return sinkSlot();
}

int64_t showErrorDialog(int64_t code, std::string_view detail, std::string_view value1, std::string_view value2) {
  if (keep({CapturedMessage::ERROR_DIALOG, code, std::string(detail), std::string(value1), std::string(value2)}))
    return 0;
  MessageSink sink = messageSink();
  if (sink.errorDialog && (!sink.here || sink.here()))
    return sink.errorDialog(code, std::string(detail), std::string(value1), std::string(value2));
  // No window to show it in: the GUI learns of it through its event queue.
  VLOG(LL_WARN, "Error dialog for code " + std::to_string(code) + ": " + std::string(detail));
  // A negative code is posted as 0, so -3 shows up only in the log line above.
  return aevPush(AEV_ERROR, code > 0 ? code : 0, detail);
}

int64_t showErrorBox(std::string_view text) {
  if (keep({CapturedMessage::ERROR_BOX, 0, std::string(text), "", ""})) return 0;
  MessageSink sink = messageSink();
  if (sink.errorBox && (!sink.here || sink.here())) return sink.errorBox(std::string(text));
  VLOG(LL_WARN, "Error box: " + std::string(text));
  return aevPush(AEV_ERROR, 0, text);
}

int64_t ErrorMessage(std::string_view text) { return showErrorBox(text); }
int64_t showError(std::string_view text) { return showErrorBox(text); }

int64_t showInfoBox(std::string_view text) {
  if (keep({CapturedMessage::INFO_BOX, 0, std::string(text), "", ""})) return 0;
  MessageSink sink = messageSink();
  if (sink.infoBox && (!sink.here || sink.here())) return sink.infoBox(std::string(text));
  VLOG(LL_INFO, "Info box: " + std::string(text));
  return aevPush(AEV_NOTIFICATION, 0, text);
}

int64_t MessageInfo(std::string_view text) { return showInfoBox(text); }
int64_t InfoBox(std::string_view text) { return showInfoBox(text); }

bool keepRaisedError(int64_t code, std::string_view text) {
  // Kept as the GUI shows an error event: a code of the table names its
  // dialog, code 0 asks for a box with the text itself (the dialog of code
  // 0 would read "Success" and drop the text).
  if (code >= 1) return keep({CapturedMessage::ERROR_DIALOG, code, std::string(text), "", ""});
  return keep({CapturedMessage::ERROR_BOX, 0, std::string(text), "", ""});
}

MessageCapture::MessageCapture() : outer_(activeCapture) {
  activeCapture = this;
  captured = &kept_;
}

// Captures must end in reverse order of creation, on their own thread, for the outer one to resume
// correctly. Messages not taken by then are dropped.
MessageCapture::~MessageCapture() {
  activeCapture = outer_;
  captured = outer_ ? &outer_->kept_ : nullptr;
}

std::vector<CapturedMessage> MessageCapture::take() {
  std::vector<CapturedMessage> out;
  // Swapping leaves kept_ itself in place, so `captured` stays valid and later messages are still
  // collected.
  out.swap(kept_);
  return out;
}

// Each message takes the full route again, so a capture active on this thread would keep it once
// more.
int64_t showCapturedMessages(const std::vector<CapturedMessage>& messages) {
  for (const CapturedMessage& m : messages) {
    switch (m.kind) {
      case CapturedMessage::ERROR_DIALOG:
        (void)showErrorDialog(m.code, m.text, m.value1, m.value2);
        break;
      case CapturedMessage::ERROR_BOX:
        (void)showErrorBox(m.text);
        break;
      case CapturedMessage::INFO_BOX:
        (void)showInfoBox(m.text);
        break;
    }
  }
  return 0;
}
