// Application events: type names, the folder flag, logging, per-thread order and freeing of queued payloads.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/log.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace {

// Sends events through aevPush and checks what comes out in three places: the events a
// vt::AppEventRecorder returns, the text in the log, and the disposal of payloads. A payload is
// moved into the push, so the test no longer owns it and reads the recorded event instead. The
// tests share the global appState.appEventQueue, so one that takes it away has to put it back.
TEST(AppEvents, TypeNames) {
  const char* names[] = {"created",      "deleted",      "modified",   "selection",      "file selection",
                         "error",        "notification", "eventInfo",  "alert",          "transferring",
                         "invitation",   "box rename",   "unsubscribe", "restore",       "check password",
                         "refresh all",  "save to",      "box gone",   "shutdown"};
  for (int64_t i = 0; i < 19; ++i) EXPECT_EQ(aevTypeName(i), names[i]);
  EXPECT_EQ(aevTypeName(19), "unknown: 19");
  EXPECT_EQ(aevTypeName(-4), "unknown: -4");
}

TEST(AppEvents, FileInfoFolderFlagIsBit14) {
  struct Case {
    int64_t perms;
    uint8_t folder;
  } cases[] = {{0, 0}, {0x4000, 1}, {0x4000 | 0x800000, 1}, {0x800000, 0}, {0x3fff, 0}, {-1, 1}};
  // 0x4000 is 1 << 14, so 0x3fff, which sets just the fourteen bits below it, gives 0, while -1
  // has every bit set and gives 1. perms itself must come back unchanged, higher bits included.
  for (const Case& c : cases) {
    auto info = aevNewFileInfo(7, "Box", "a/b.txt", c.perms);
    EXPECT_EQ(info->isFolder, c.folder) << c.perms;
    EXPECT_EQ(info->boxId, 7);
    EXPECT_EQ(info->boxName, "Box");
    EXPECT_EQ(info->filePath, "a/b.txt");
    EXPECT_EQ(info->perms, c.perms);
  }
}

struct AppEventLog : ::testing::Test {
  vt::LogCapture log_;
};

TEST_F(AppEventLog, PushLogsQueuesAndFreesWithPayloads) {
  {
    vt::AppEventRecorder rec;
    EXPECT_EQ(aevPush(AEV_NOTIFICATION, 0, "hello"), 0);
    EXPECT_EQ(aevPush(AEV_MODIFIED, aevNewFileInfo(3, "B", "x/y", 0x4000), "x/y"), 0);
    auto pair = std::make_unique<saveToPair>();
    pair->source = "/tmp/src";
    pair->target = "dir/file.txt";
    EXPECT_EQ(aevPush(AEV_SAVE_TO, std::move(pair), ""), 0);
    EXPECT_EQ(aevPush(AEV_BROKEN_CREDENTIALS, 0, ""), 0);
    EXPECT_EQ(aevPush(42, 9, "odd"), 0);
    auto ev = rec.events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].file, "hello");
    ASSERT_TRUE(ev[1].fileInfo);
    EXPECT_EQ(ev[1].fileInfo->boxId, 3);
    EXPECT_EQ(ev[1].fileInfo->isFolder, 1);
    // The record also leaves stuff nonzero, though no number was passed with it.
    EXPECT_NE(ev[1].stuff, 0);
    ASSERT_TRUE(ev[2].saveTo);
    EXPECT_EQ(ev[2].saveTo->source, "/tmp/src");
    EXPECT_EQ(ev[2].saveTo->target, "dir/file.txt");
    EXPECT_EQ(ev[4].stuff, 9);
  }
  // Read after the block has destroyed rec and ev, because the checks below also look for
  // "Deleting event" lines.
  std::string log = log_.text();
  // The match stops before the line number, so edits to appevents.cpp don't break it.
  EXPECT_NE(log.find(": VERB: pushEvent(appevents.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find("Adding event [notification] on file [hello] stuff:0\n"), std::string::npos);
  // This is the AEV_BROKEN_CREDENTIALS push: its value lies past the last named type, 18.
  EXPECT_NE(log.find("Adding event [unknown: 19] on file [] stuff:0\n"), std::string::npos);
  EXPECT_NE(log.find("Adding event [unknown: 42] on file [odd] stuff:9\n"), std::string::npos);
  // Events with a record name what it is about, never its address.
  EXPECT_NE(log.find("Adding event [modified] on file [x/y] box [B] path [x/y]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleting event [save to] on file [] source [/tmp/src] target [dir/file.txt]\n"),
            std::string::npos);
  EXPECT_NE(log.find("Deleting event [unknown: 42] on file [odd] stuff:9\n"), std::string::npos);
}

TEST(AppEvents, PushWithoutQueueFreesTheEvent) {
  // Moving the queue out leaves a null pointer for the push. The check that follows must stay an
  // EXPECT, since a failed ASSERT would return before the queue is put back.
  std::unique_ptr<WorkQueue> saved = std::move(appState.appEventQueue);
  EXPECT_EQ(aevPush(AEV_MODIFIED, aevNewFileInfo(1, "B", "f", 0), "f"), 0);  // ASan would see a leak
  appState.appEventQueue = std::move(saved);
}

TEST(AppEvents, FreeingTheQueueFreesQueuedEventsWithPayloads) {
  auto q = queueNew(0, aevFreeQueued);
  auto ev = std::make_unique<aevEvent>();
  ev->type = AEV_CREATED;
  ev->payload = OwnedAny(aevNewFileInfo(1, "B", "f", 0));
  ASSERT_FALSE(queuePush(q.get(), std::move(ev)));
  // Nothing has popped the event, so its disposal with the payload falls to the aevFreeQueued
  // function given to queueNew.
  EXPECT_EQ(queueFree(std::move(q)), 0);
  EXPECT_EQ(aevFree(nullptr), 0);
}

TEST(AppEvents, EachThreadKeepsItsOwnOrder) {
  vt::AppEventRecorder rec;
  constexpr int kThreads = 6;
  // Must stay at or below 1000: stuff packs thread and index as t * 1000 + i, so 3017 is event 17
  // of thread 3.
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) (void)aevPush(AEV_TRANSFERRING, t * 1000 + i, "");
    });
  for (auto& th : threads) th.join();
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), static_cast<size_t>(kThreads * kEach));
  std::map<int64_t, int64_t> next;
  for (auto& e : ev) {
    int64_t t = e.stuff / 1000;
    // Threads may interleave freely; just the indexes within one thread must rise by one. A
    // thread's first lookup creates the entry as 0, the index it starts with.
    EXPECT_EQ(e.stuff % 1000, next[t]);
    // Taken from the index seen rather than counted up, so a single gap isn't reported again for
    // each later event.
    next[t] = e.stuff % 1000 + 1;
  }
}

// A hold keeps this thread's events back, in order, until it is released
// (or ends); another thread's events pass meanwhile, and a hold inside a
// hold keeps nothing of its own.
TEST(AppEvents, AHoldKeepsTheThreadsEventsUntilReleased) {
  vt::AppEventRecorder rec;
  {
    AevHold hold;
    (void)aevPush(AEV_DELETED, aevNewFileInfo(1, "B", "old.txt", 0), "");
    (void)aevPush(AEV_CREATED, aevNewFileInfo(1, "B", "new.txt", 0), "");
    // Joined at once, so this event is already posted when the recorder is read below.
    std::thread([] { (void)aevPush(AEV_NOTIFICATION, 0, "other thread"); }).join();
    {
      AevHold inner;
      (void)aevPush(AEV_MODIFIED, 3, "");
      inner.release();
    }
    auto seen = rec.events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].file, "other thread");
    // Posts the three kept events in push order, behind the other thread's, but doesn't end the
    // hold: a later push is still kept back.
    hold.release();
    seen = rec.events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].type, AEV_DELETED);
    EXPECT_EQ(seen[2].type, AEV_CREATED);
    EXPECT_EQ(seen[3].type, AEV_MODIFIED);
    (void)aevPush(AEV_TRANSFERRING, 0, "");
    aevReleaseHeld();
    EXPECT_EQ(rec.events().size(), 5u);
    (void)aevPush(AEV_TRANSFERRING, 1, "");
    EXPECT_EQ(rec.events().size(), 5u);
  }
  // The end of the block destroyed hold, which posted the last kept event.
  EXPECT_EQ(rec.events().size(), 6u);
  (void)aevPush(AEV_TRANSFERRING, 2, "");
  EXPECT_EQ(rec.events().size(), 7u) << "no hold left: posted at once";
}

}  // namespace
