// File events: their log text and their way through a queue.
#include "sync/local/fev.h"

#include <gtest/gtest.h>

#include "core/queue.h"

namespace {

TEST(FileEvents, LogText) {
  struct Case {
    fevRecord event;
    std::string text;
  } cases[] = {
      // The drops scan: time 0, "modified", no destination.
      {{FEV_MODIFIED, "/d/drops/a.vantoro", "", 0}, "time: 0 type: modified file: [/d/drops/a.vantoro] dest: []"},
      // A drag-and-drop copy request has no name of its own.
      {{FEV_COPY, "/src/f", "/box/B/f", 0}, "time: 0 type: unknown file: [/src/f] dest: [/box/B/f]"},
      {{FEV_RESCAN, "/box/", "", 7}, "time: 7 type: rescan file: [/box/] dest: []"},
      // Only the low 24 bits of the timer are shown.
      {{FEV_MOVED, "/a", "/b", 16777216 + 5}, "time: 5 type: moved file: [/a] dest: [/b]"},
      {{FEV_ATTRIB | (int64_t{1} << 32), "/a", "", 16777215}, "time: 16777215 type: attrib file: [/a] dest: []"},
  };
  for (const Case& c : cases) EXPECT_EQ(fevText(c.event), c.text);
}

TEST(FileEvents, QueuedCopiesAreOwnedByTheQueue) {
  auto queue = queueNew(0, fevFreeQueued);
  fevRecord original{FEV_CREATED, "/r/x", "", 12};
  EXPECT_EQ(famEvPush(queue.get(), original.type, original.time, original.file, original.dest), 0);
  EXPECT_EQ(famEvPush(queue.get(), FEV_DELETED, 13, "/r/y", ""), 0);
  auto first = queueTryPopAs<fevRecord>(queue.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(fevText(*first), fevText(original));
  EXPECT_EQ(fevFree(std::move(first)), 0);
  // The second is still queued: freeing the queue frees it.
  (void)queueFree(std::move(queue));
  // A push to no queue frees the record at once.
  EXPECT_EQ(famEvPush(nullptr, FEV_CREATED, 1, "/r/z", ""), 0);
}

}  // namespace
