// Test harness: records the application events and error boxes a test causes.
#include "support/apprecorder.h"

#include "core/appstate.h"
#include "support/testsupport.h"

namespace vt {

// The previous queue and sink are taken aside before the new ones go in, because the destructor
// has to put them back.
AppEventRecorder::AppEventRecorder() {
  previousQueue_ = std::move(appState.appEventQueue);
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  previousSink_ = messageSink();
  MessageSink sink;
  // The handlers hold a pointer to this object and lock, so they can be called from other threads
  // while a test reads the record.
  sink.errorBox = [this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({RecordedMessage::ErrorBox, text, 0, "", ""});
    return int64_t{0};
  };
  sink.infoBox = [this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({RecordedMessage::InfoBox, text, 0, "", ""});
    return int64_t{0};
  };
  sink.errorDialog = [this](int64_t code, const std::string& detail, const std::string& v1, const std::string& v2) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({RecordedMessage::ErrorDialog, detail, code, v1, v2});
    return int64_t{0};
  };
  setMessageSink(std::move(sink));
}

// The sink goes back first, so that later boxes no longer reach this object. The recorder's queue
// is moved out before the old one returns, then freed with any events still in it.
AppEventRecorder::~AppEventRecorder() {
  setMessageSink(std::move(previousSink_));
  std::unique_ptr<WorkQueue> mine = std::move(appState.appEventQueue);
  appState.appEventQueue = std::move(previousQueue_);
  (void)queueFree(std::move(mine));
}

// The caller must hold mutex_; it is not recursive, so locking here would block forever.
void AppEventRecorder::drain() {
  while (true) {
    std::unique_ptr<aevEvent> ev = queueTryPopAs<aevEvent>(appState.appEventQueue.get());
    if (!ev) break;
    // The values are copied because aevFree() ends the event. A payload of another type yields
    // null, and the optional field stays empty.
    RecordedEvent r;
    r.type = ev->type;
    r.file = ev->file;
    r.stuff = ev->stuff;
    if (auto* info = ev->payload.get<aevFileInfo>()) r.fileInfo = *info;
    if (auto* pair = ev->payload.get<saveToPair>()) r.saveTo = *pair;
    events_.push_back(std::move(r));
    (void)aevFree(std::move(ev));
  }
}

std::vector<RecordedEvent> AppEventRecorder::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  drain();
  return events_;
}

// Takes no lock itself, since events() does.
std::vector<RecordedEvent> AppEventRecorder::events(int64_t type) {
  std::vector<RecordedEvent> out;
  for (auto& e : events())
    if (e.type == type) out.push_back(e);
  return out;
}

// Each check drains the queue into the record, so events seen while waiting are kept, and one
// posted before the call counts too.
bool AppEventRecorder::waitForEvent(int64_t type, int64_t timeoutMs) {
  return waitUntil([&] { return !events(type).empty(); }, timeoutMs);
}

std::vector<RecordedMessage> AppEventRecorder::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void AppEventRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drains first, so that events still waiting in the queue are dropped as well.
  drain();
  events_.clear();
  messages_.clear();
}

}  // namespace vt
