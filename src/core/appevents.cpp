/*
 * Builds application events and passes them to the shared queue in appState, then calls a wake
 * hook. Both push forms end in pushEvent, which diverts events into a per-thread list while an
 * AevHold is active on that thread. Releasing the hold sends the list through pushEvent again, in
 * its original order. An event owns its payload, so freeing the event frees both.
 */
#include "core/appevents.h"

#include <atomic>

#include "core/appstate.h"
#include "core/errors.h"
#include "core/log.h"

std::unique_ptr<aevFileInfo> aevNewFileInfo(int64_t boxId, std::string_view boxName, std::string_view filePath,
                                            int64_t perms) {
  auto info = std::make_unique<aevFileInfo>();
  info->boxId = boxId;
  info->boxName = std::string(boxName);
  info->filePath = std::string(filePath);
  info->perms = perms;
  info->isFolder = (perms & 0x4000) ? 1 : 0;
  return info;
}

std::string aevTypeName(int64_t code) {
  // The position is the event code, so the order must match the codes: 16 gives "save to", while
  // 19 is past the end and gives "unknown: 19".
  static const char* const names[] = {"created",      "deleted",        "modified",     "selection",
                                      "file selection", "error",        "notification", "eventInfo",
                                      "alert",        "transferring",   "invitation",   "box rename",
                                      "unsubscribe",  "restore",        "check password", "refresh all",
                                      "save to",      "box gone",       "shutdown"};
  if (code >= 0 && code < static_cast<int64_t>(std::size(names))) return names[code];
  return "unknown: " + std::to_string(code);
}

std::string aevLogText(const aevEvent& event) {
  std::string t = "[" + aevTypeName(event.type) + "] on file [" + event.file + "]";
  // A record's address tells a reader nothing and differs in every run: the
  // line names what the record is about instead.
  if (const aevFileInfo* info = event.payload.get<aevFileInfo>())
    return t + " box [" + info->boxName + "] path [" + info->filePath + "]";
  if (const saveToPair* pair = event.payload.get<saveToPair>())
    return t + " source [" + pair->source + "] target [" + pair->target + "]";
  if (event.payload) return t + " with its record";
  return t + " stuff:" + std::to_string(event.stuff);
}

namespace {

std::atomic<AevWakeHook> wakeHook{nullptr};

// The events this thread keeps back under an AevHold (none: not holding).
thread_local std::vector<std::unique_ptr<aevEvent>>* heldEvents = nullptr;

int64_t pushEvent(std::unique_ptr<aevEvent> event) {
  if (heldEvents) {
    VLOG(LL_VERB, "Holding event " + aevLogText(*event));
    heldEvents->push_back(std::move(event));
    return 0;
  }
  VLOG(LL_VERB, "Adding event " + aevLogText(*event));
  WorkQueue* queue = appState.appEventQueue.get();
  std::unique_ptr<aevEvent> back = queuePush(queue, std::move(event));
  if (back) (void)aevFree(std::move(back));
  // The hook is read once into a local, so a concurrent reset to null cannot slip in between the
  // test and the call.
  if (AevWakeHook hook = wakeHook.load()) hook();
  return 0;
}

}  // namespace

int64_t aevPush(int64_t type, int64_t stuff, std::string_view file) {
  // A failure raised for a window's provider call is that window's to show.
  if (type == AEV_ERROR && keepRaisedError(stuff, file)) return 0;
  auto event = std::make_unique<aevEvent>();
  event->type = type;
  event->file = std::string(file);
  event->stuff = stuff;
  return pushEvent(std::move(event));
}

int64_t aevPush(int64_t type, OwnedAny payload, std::string_view file) {
  auto event = std::make_unique<aevEvent>();
  event->type = type;
  event->file = std::string(file);
  // The address has to be read before the next line moves the payload away. It is a plain number
  // here; ownership lies with the payload member.
  event->stuff = static_cast<int64_t>(reinterpret_cast<intptr_t>(payload.address()));
  event->payload = std::move(payload);
  return pushEvent(std::move(event));
}

// Only the outermost hold on a thread owns the list; a nested one changes nothing, and its release
// and destruction leave the events held.
AevHold::AevHold() {
  if (!heldEvents) {
    heldEvents = &events_;
    owner_ = true;
  }
}

AevHold::~AevHold() {
  // This must come before the pointer is cleared: without a list aevReleaseHeld returns at once,
  // and the held events would be destroyed unsent.
  release();
  if (owner_) heldEvents = nullptr;
}

void AevHold::release() {
  if (owner_) aevReleaseHeld();
}

void aevReleaseHeld() {
  if (!heldEvents) return;
  std::vector<std::unique_ptr<aevEvent>> ready;
  ready.swap(*heldEvents);
  auto* keep = heldEvents;
  heldEvents = nullptr;  // the events go to the queue now
  for (auto& event : ready) (void)pushEvent(std::move(event));
  // The hold goes on after an early release, so later pushes from this thread are collected again.
  heldEvents = keep;
}

void setAevWakeHook(AevWakeHook hook) { wakeHook = hook; }

void aevWake() {
  if (AevWakeHook hook = wakeHook) hook();
}

int64_t aevFree(std::unique_ptr<aevEvent> event) {
  if (!event) return 0;
  VLOG(LL_VERB, "Deleting event " + aevLogText(*event));
  event.reset();  // the payload goes with it
  return 0;
}

void aevFreeQueued(QueueItem item) { (void)aevFree(item.take<aevEvent>()); }
