// Test harness: records what code under test shows to the user (application events, error boxes, dialogs).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/appevents.h"
#include <gtest/gtest.h>
#include "core/errors.h"
#include "core/queue.h"

namespace vt {

// One application event as it was posted.
struct RecordedEvent {
  int64_t type = 0;
  std::string file;
  int64_t stuff = 0;
  std::optional<aevFileInfo> fileInfo;  // events that carried an aevFileInfo
  std::optional<saveToPair> saveTo;     // events that carried a saveToPair
};

// One call of an error or info box or of the error dialog.
struct RecordedMessage {
  enum Kind { ErrorBox, InfoBox, ErrorDialog } kind = ErrorBox;
  std::string text;  // the box's text, or the dialog's detail
  int64_t code = 0;  // the dialog's code
  std::string value1;
  std::string value2;
};

// For its lifetime: gives appState a fresh application-event queue that it
// drains itself, and stands in for the GUI's error dialog and message boxes
// (each returns 0 at once, as if the user had closed it). Restores the
// previous queue and sink when it ends.
class AppEventRecorder {
 public:
  AppEventRecorder();
  ~AppEventRecorder();
  AppEventRecorder(const AppEventRecorder&) = delete;
  AppEventRecorder& operator=(const AppEventRecorder&) = delete;

  // Every event posted so far, in order (the queue is drained into the record).
  std::vector<RecordedEvent> events();
  // Events of one code.
  std::vector<RecordedEvent> events(int64_t type);
  // Waits (bounded) until an event of that code was posted.
  bool waitForEvent(int64_t type, int64_t timeoutMs = 5000);
  std::vector<RecordedMessage> messages();
  void clear();

 private:
  void drain();

  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedMessage> messages_;
  std::unique_ptr<WorkQueue> previousQueue_;
  MessageSink previousSink_;
};

}  // namespace vt
