// Renames, move detection, removals and permission changes posted to the provider stand-in from real rows and
// a real box folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/crashpoint.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "sync/local/movedetect.h"
#include "sync/local/post_fixture.h"
#include "sync/local/postcommon.h"
#include "sync/local/postremove.h"
#include "sync/local/postrename.h"
#include "sync/local/postversion.h"

namespace vt {
namespace {

class PostChanges : public PostHome {
 protected:
  void SetUp() override {
    PostHome::SetUp();
    threadBlock().runAgain = 0;
  }

  // A file at the provider with its content posted as a version.
  syncEntry withVersion(const std::string& path, const std::string& content) {
    makeFile(path, content);
    syncEntry e = posted(path);
    EXPECT_EQ(postVersion(e), 0) << path;
    return entryOf(path);
  }
  syncEntry folder(const std::string& path) {
    std::filesystem::create_directories(disk(path));
    return posted(path);
  }

  // Events stored at the provider since `from`, as type and subject record id.
  std::vector<std::pair<int64_t, int64_t>> eventsSince(size_t from) {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto all = records("events");
    for (size_t i = from; i < all.size(); ++i)
      out.emplace_back(all[i]["type"].get<int64_t>(), std::stoll(all[i]["subject"].get<std::string>()));
    return out;
  }
  std::string detail(const Json& event, const char* which) {
    const std::string recipe = event["cipher"];
    return independentDecrypt(creds_.boxKey, recipe.substr(12), event[which]);
  }
  std::string names() { return rowsText("select name from files where boxId = " + std::to_string(creds_.boxId) +
                                        " order by name"); }
  std::string rowsText(const std::string& sql) {
    std::string out;
    for (const auto& r : rows(sql)) out += r + ";";
    return out;
  }
  // An entry a move test takes elsewhere: a file, or a folder with a file in it.
  void toMove(const std::string& path, bool isFolder) {
    if (!isFolder) {
      withVersion(path, "moving file");
      return;
    }
    folder(path);
    withVersion(path + "/inner.txt", "inner");
  }
  syncEntry gone(const std::string& path) {
    syncEntry e = entryOf(path);
    e.fs = SyncSide();
    e.fs.size = -1;
    return e;
  }
};

// One event 2 for a file given a new name, nothing uploaded, and the move is
// found from size, date and SHA-1 among the missing entries.
TEST_F(PostChanges, RenamedFileIsFoundAndPostedAsOneNameChange) {
  folder("Docs");
  withVersion("Docs/a.txt", "alpha");
  withVersion("Docs/other.txt", "beta");
  withVersion("Report.txt", "report");
  std::filesystem::rename(disk("Docs/a.txt"), disk("Docs/b.txt"));
  SyncEntryList dels{gone("Docs/other.txt"), gone("Docs/a.txt")};
  dels.front().db.chkSum = "0000";  // a missing entry of other content never matches
  syncEntry add = entryOf("Docs/b.txt");
  syncEntry match;
  const size_t before = records("events").size();
  standin_.clearLog();
  ASSERT_EQ(findDelete(add, dels, match), 1);
  EXPECT_EQ(match.db.name, "Team/Docs/a.txt");
  ASSERT_EQ(dels.size(), 1u);
  ASSERT_EQ(postRename(match, add), 0);
  auto events = records("events");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back()["type"], 2);
  EXPECT_EQ(detail(events.back(), "detail1"), "Docs/a.txt");
  EXPECT_EQ(detail(events.back(), "detail2"), "Docs/b.txt");
  EXPECT_EQ(sent("updateFile") + sent("fileChunk") + sent("newFile"), 0u) << "nothing uploaded";
  EXPECT_EQ(names(), "Docs;Docs/b.txt;Docs/other.txt;Report.txt;");
  // A name that changes only in case.
  std::filesystem::rename(disk("Report.txt"), disk("report.txt"));
  SyncEntryList caseOnly{gone("Report.txt")};
  syncEntry lowered = entryOf("report.txt");
  ASSERT_EQ(findDelete(lowered, caseOnly, match), 1);
  ASSERT_EQ(postRename(match, lowered), 0);
  EXPECT_EQ(names(), "Docs;Docs/b.txt;Docs/other.txt;report.txt;");
  EXPECT_EQ(records("events").size(), before + 2);
  // A zapped missing entry is never taken for a move.
  SyncEntryList zapped{gone("Docs/b.txt")};
  zapped.front().db.state |= 0x400000;
  syncEntry again = entryOf("Docs/b.txt");
  EXPECT_EQ(findDelete(again, zapped, match), 0);
}

// Folders: a case-only rename beside a folder that differs in case, a rename
// that takes every row below along but not a sibling with the same prefix,
// and names whose % and _ must match only themselves.
TEST_F(PostChanges, FolderRenamesMoveExactlyTheirOwnRows) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<const char*> inside;    // paths below `from`
    std::vector<const char*> besides;   // rows that must stay
  } cases[] = {
      {"Docs", "docs", {"f.txt"}, {"DOCS", "DOCS/g.txt"}},
      {"a", "b", {"x", "y", "y/z"}, {"ab", "ab/x"}},
      {"p%_q", "r", {"x"}, {"pZZq", "pZZq/x", "p%Xq", "p%Xq/y"}},
      // Names outside ASCII: 2-, 3- and 4-byte characters.
      {"Bücher", "Books", {"report.txt", "sub", "sub/deep.txt"}, {"Büchers", "Büchers/x.txt"}},
      {"文档", "文件夹", {"a.txt", "长名字的子文件夹", "长名字的子文件夹/b.txt"}, {"文档2", "文档2/c.txt"}},
      {"\xf0\x9f\x98\x80", "e", {"s.txt"}, {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80/t.txt"}},
  };
  // Everything is at the provider before the first name changes.
  for (const Case& c : cases) {
    folder(c.from);
    for (const char* in : c.inside) {
      const std::string p = std::string(c.from) + "/" + in;
      if (std::string(in).find('.') == std::string::npos && std::string(in) != "x" && std::string(in) != "y/z")
        folder(p);
      else
        withVersion(p, std::string("content of ") + p);
    }
    for (const char* b : c.besides) {
      if (std::string(b).find('/') == std::string::npos)
        folder(b);
      else
        withVersion(b, std::string("content of ") + b);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::filesystem::rename(disk(c.from), disk(c.to));
    SyncEntryList dels{gone(c.from)};
    syncEntry add = entryOf(c.to);
    syncEntry match;
    ASSERT_EQ(findDelete(add, dels, match), 1) << "the trees agree";
    recorder().clear();
    const size_t before = records("events").size();
    ASSERT_EQ(postRename(match, add), 0);
    EXPECT_EQ(records("events").size(), before + 1);
    for (const char* in : c.inside) {
      EXPECT_EQ(one("select count(*) from files where name = '" + std::string(c.to) + "/" + in + "'"), "1") << in;
      EXPECT_EQ(one("select count(*) from files where name = '" + std::string(c.from) + "/" + in + "'"), "0") << in;
    }
    for (const char* b : c.besides) EXPECT_EQ(one("select count(*) from files where name = '" + std::string(b) + "'"), "1") << b;
    const size_t moved = c.inside.size() + 1;
    EXPECT_EQ(recorder().events(AEV_CREATED).size(), moved);
    EXPECT_EQ(recorder().events(AEV_DELETED).size(), moved);
  }
}

// A changed file below a moved folder makes the trees differ: no move.
TEST_F(PostChanges, FolderWithAnEditedFileIsNoMove) {
  folder("m");
  withVersion("m/x.txt", "one");
  std::filesystem::rename(disk("m"), disk("n"));
  writeFile(disk("n/x.txt"), "two");
  SyncEntryList dels{gone("m")};
  syncEntry add = entryOf("n");
  syncEntry match;
  EXPECT_EQ(findDelete(add, dels, match), 0);
  EXPECT_EQ(dels.size(), 1u);
}

// A new folder is compared with the missing folders of the pass by names,
// sizes and dates first: no file's content is read while there is nothing it
// could match (a first index adds thousands of folders), and only the files
// that match so far are read when there is.
TEST_F(PostChanges, ANewFolderReadsContentOnlyOfFilesThatCouldMatch) {
  folder("old");
  withVersion("old/same.txt", "same");
  withVersion("old/longer.txt", "short");
  std::filesystem::create_directories(disk("fresh"));
  for (const char* f : {"fresh/1.txt", "fresh/2.txt", "fresh/3.txt"}) writeFile(disk(f), "new content");
  syncEntry match;
  syncEntry add = entryOf("fresh");
  SyncEntryList none;
  int64_t hashed = fileChkSumCount();
  EXPECT_EQ(findDelete(add, none, match), 0);
  EXPECT_EQ(fileChkSumCount() - hashed, 0);

  struct stat was {};
  ASSERT_EQ(::stat(disk("old/longer.txt").c_str(), &was), 0);
  std::filesystem::rename(disk("old"), disk("moved"));
  writeFile(disk("moved/longer.txt"), "much longer now");
  SyncEntryList dels{gone("old")};
  syncEntry moved = entryOf("moved");
  hashed = fileChkSumCount();
  EXPECT_EQ(findDelete(moved, dels, match), 0) << "one file differs";
  EXPECT_EQ(fileChkSumCount() - hashed, 0) << "its size tells: the tree is rejected before any content is read";
  writeFile(disk("moved/longer.txt"), "short");
  const struct timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, disk("moved/longer.txt").c_str(), times, 0), 0);
  hashed = fileChkSumCount();
  EXPECT_EQ(findDelete(moved, dels, match), 1);
  EXPECT_EQ(fileChkSumCount() - hashed, 2) << "each file of the tree read once";
}

// A folder pass keeps its writes in one batch, but a new entry the provider
// has accepted is on disk before the pass goes on: a row left at serverId 0
// would be deleted at the next start and the entry announced twice. What the
// batch held before the request is committed ahead of it.
TEST_F(PostChanges, ANewEntryIsCommittedOnceTheProviderHasItEvenInsideABatch) {
  makeFile("one.txt", "1");
  makeFile("two.txt", "2");
  DbBatch batch;
  ASSERT_EQ(sqlExec("insert into settings (section, key, value) values ('test', 'before', '1')"), 0);
  for (const char* path : {"one.txt", "two.txt"}) {
    syncEntry e = entryOf(path);
    e.db = SyncSide();
    ASSERT_EQ(postFile(e, creds_), 0) << path;
    EXPECT_EQ(one("select serverId from files where name = '" + std::string(path) + "'"), "-1") << path;
  }
  EXPECT_EQ(one("select value from settings where section = 'test'"), "1");
}

// Moves between two folders of the box, as the file-alteration thread keeps
// them: the new folder's pass posts one name change; the old folder's pass
// waits while the new entry exists. A pair whose ends differ is no move, and
// the old folder is asked for a pass of its own.
TEST_F(PostChanges, MovesBetweenFoldersAreOneNameChange) {
  struct Case {
    const char* from;
    const char* to;
    bool isFolder;
    bool edited;
  } cases[] = {
      {"a/big.bin", "b/big.bin", false, false},
      {"a/d", "b/d", true, false},
      {"a/e.txt", "b/e.txt", false, true},
  };
  folder("a");
  folder("b");
  for (const Case& c : cases) {
    if (c.isFolder) {
      folder(c.from);
      withVersion(std::string(c.from) + "/inner.txt", "inner");
    } else {
      withVersion(c.from, patternBytes(70000, 5));
    }
  }
  exec("update files set lastActivity = null");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::filesystem::rename(disk(c.from), disk(c.to));
    if (c.edited) writeFile(disk(c.to), "edited on the way");
    noteMovePair(creds_.boxId, c.from, c.to);
    const size_t before = records("events").size();
    // The old folder's pass comes first: its missing entry waits.
    threadBlock().runAgain = 0;
    syncEntry del = gone(c.from);
    if (!c.edited) {
      EXPECT_EQ(postRemove(del, 0), 0);
      EXPECT_EQ(threadBlock().runAgain, 1);
      EXPECT_EQ(records("events").size(), before) << "no removal while the move is open";
    }
    SyncEntryList dels;
    syncEntry add = entryOf(c.to);
    syncEntry match;
    if (c.edited) {
      EXPECT_EQ(findDelete(add, dels, match), 0);
      EXPECT_EQ(one("select lastActivity is not null from files where name = 'a'"), "1") << "the old folder is due";
      continue;
    }
    ASSERT_EQ(findDelete(add, dels, match), 1);
    EXPECT_EQ(match.db.name, std::string("Team/") + c.from);
    ASSERT_EQ(postRename(match, add), 0);
    auto events = records("events");
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()["type"], 2);
    EXPECT_EQ(detail(events.back(), "detail2"), c.to);
    EXPECT_EQ(one("select count(*) from files where name = '" + std::string(c.to) + "'"), "1");
    MovePair left;
    EXPECT_FALSE(movePairFrom(creds_.boxId, c.from, &left)) << "a posted move is forgotten";
  }
  EXPECT_EQ(one("select count(*) from files where name = 'b/d/inner.txt'"), "1");
}

// The old folder's pass collected the entry as missing, then the new
// folder's pass posted the move before that removal came: the removal finds
// the row under its new name and leaves it alone. Nothing reaches the trash,
// here or at the provider, and a moved folder's rows live on below it.
TEST_F(PostChanges, MoveBetweenFoldersBeatsTheOldFoldersCollectedRemoval) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<const char*> below;  // files below a moved folder
  } cases[] = {
      {"a/f.txt", "b/f.txt", {}},
      {"a/d", "b/d", {"inner.txt", "sub/deep.txt"}},
  };
  folder("a");
  folder("b");
  for (const Case& c : cases) {
    if (c.below.empty()) {
      withVersion(c.from, "moving file");
      continue;
    }
    folder(c.from);
    folder(std::string(c.from) + "/sub");
    for (const char* in : c.below) withVersion(std::string(c.from) + "/" + in, std::string("content of ") + in);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::filesystem::rename(disk(c.from), disk(c.to));
    noteMovePair(creds_.boxId, c.from, c.to);
    const size_t before = records("events").size();
    syncEntry collected = gone(c.from);  // the old folder's pass, before the move was posted
    SyncEntryList none;
    syncEntry add = entryOf(c.to);
    syncEntry match;
    ASSERT_EQ(findDelete(add, none, match), 1);
    ASSERT_EQ(postRename(match, add), 0);
    threadBlock().runAgain = 0;
    EXPECT_EQ(postRemove(collected, 0), 0);
    std::vector<int64_t> types;
    for (const auto& [type, subject] : eventsSince(before)) types.push_back(type);
    EXPECT_EQ(types, std::vector<int64_t>{2}) << "one name change, no removal";
    EXPECT_EQ(one("select count(*) from files where perms & 8388608 != 0"), "0");
    EXPECT_EQ(one("select count(*) from files where name = '" + std::string(c.to) + "'"), "1");
    for (const char* in : c.below)
      EXPECT_EQ(one("select count(*) from files where perms & 8388608 = 0 and name = '" + std::string(c.to) + "/" +
                    in + "'"),
                "1")
          << in;
    EXPECT_EQ(one("select count(*) from files where name like '" + std::string(c.from) + "%'"), "0");
  }
}

TEST_F(PostChanges, RemovedFolderPostsItsRowsDeepestFirst) {
  syncEntry a = folder("a");
  syncEntry ax = folder("a/x");
  syncEntry axy = withVersion("a/x/y", "y");
  syncEntry ab = withVersion("a/b", "b");
  std::filesystem::remove_all(disk("a"));
  const size_t before = records("events").size();
  recorder().clear();
  syncEntry removed = gone("a");
  ASSERT_EQ(postRemove(removed, 0), 0);
  EXPECT_EQ(eventsSince(before), (std::vector<std::pair<int64_t, int64_t>>{
                                     {1, axy.serverId}, {1, ax.serverId}, {1, ab.serverId}, {1, a.serverId}}));
  EXPECT_EQ(one("select count(*) from files where name like 'a%' and perms & 8388608 = 0"), "0");
  EXPECT_EQ(recorder().events(AEV_DELETED).size(), 4u);
}

TEST_F(PostChanges, ZappedRowPostsBothEventsAndAsksForThePull) {
  syncEntry z = withVersion("z.txt", "zap me");
  exec("update files set state = state | 4194304 where id = " + std::to_string(z.id));
  const size_t before = records("events").size();
  (void)pullRequests();
  syncEntry e = gone("z.txt");
  EXPECT_NE(postRemove(e, 0), 0) << "the pass is repeated after the purge";
  EXPECT_EQ(threadBlock().runAgain, 1);
  EXPECT_EQ(eventsSince(before), (std::vector<std::pair<int64_t, int64_t>>{{1, z.serverId}, {8, z.serverId}}));
  EXPECT_EQ(pullRequests(), std::vector<std::string>{creds_.uid});
  EXPECT_EQ(one("select perms & 8388608 from files where id = " + std::to_string(z.id)), "0");
}

#ifdef VANTORO_CRASH_POINTS
// A folder pass reads a row, the posting's provider request commits the
// pass's batch, and only then does the posting write the row: the pull may
// write it in between (done here at that moment, on a connection of its
// own). What the pull wrote stands: a deletion stays, a rename keeps its
// name, and so do the rows below a folder, trashed ones included.
TEST_F(PostChanges, WhatThePullWritesWhileAPostingIsAtTheProviderStands) {
  enum Kind { PERM, RENAME_FILE, RENAME_FOLDER, REMOVE };
  struct Case {
    Kind kind;
    const char* pull;  // run by the pull at the posting's point; P is the case's folder
    const char* rows;  // afterwards: name|trashed of each row below P, by name
  } cases[] = {
      {PERM, "update files set perms = perms | 8388608 where name = 'P/run.sh'", "P/run.sh|1;"},
      {RENAME_FILE, "update files set perms = perms | 8388608 where name = 'P/a.txt'", "P/a.txt|1;"},
      {RENAME_FILE, "update files set name = 'P/c.txt' where name = 'P/a.txt'", "P/c.txt|0;"},
      {RENAME_FOLDER, "update files set perms = perms | 8388608 where name = 'P/d' or name like 'P/d/%'",
       "P/d|1;P/d/s|1;P/d/s/y.txt|1;P/d/x.txt|1;"},
      {RENAME_FOLDER,
       "update files set name = 'P/f' || substr(name, length('P/d') + 1) where name = 'P/d' or name like 'P/d/%'",
       "P/f|0;P/f/s|0;P/f/s/y.txt|0;P/f/x.txt|0;"},
      {RENAME_FOLDER, "update files set perms = perms | 8388608 where name = 'P/d/x.txt'",
       "P/d/x.txt|1;P/e|0;P/e/s|0;P/e/s/y.txt|0;"},
      {REMOVE, "update files set name = 'P/kept.txt' where name = 'P/gone.txt'", "P/kept.txt|0;"},
  };
  const char* points[] = {"post.perm", "post.rename", "post.rename", "post.remove"};
  int i = 0;
  for (const Case& c : cases) {
    const std::string P = "c" + std::to_string(i++);
    auto named = [&](std::string text) {
      for (size_t at = text.find("P/"); at != std::string::npos; at = text.find("P/", at + P.size()))
        text.replace(at, 1, P);
      return text;
    };
    SCOPED_TRACE(named(c.pull));
    folder(P);
    syncEntry from, to;
    if (c.kind == PERM) {
      withVersion(P + "/run.sh", "#!/bin/sh\n");
      ASSERT_EQ(::chmod(disk(P + "/run.sh").c_str(), 0755), 0);
      from = entryOf(P + "/run.sh");
    } else if (c.kind == RENAME_FILE) {
      withVersion(P + "/a.txt", "moving");
      std::filesystem::rename(disk(P + "/a.txt"), disk(P + "/b.txt"));
      from = gone(P + "/a.txt");
      to = entryOf(P + "/b.txt");
    } else if (c.kind == RENAME_FOLDER) {
      folder(P + "/d");
      folder(P + "/d/s");
      withVersion(P + "/d/x.txt", "x");
      withVersion(P + "/d/s/y.txt", "y");
      std::filesystem::rename(disk(P + "/d"), disk(P + "/e"));
      from = gone(P + "/d");
      to = entryOf(P + "/e");
    } else {
      withVersion(P + "/gone.txt", "bye");
      std::filesystem::remove(disk(P + "/gone.txt"));
      from = gone(P + "/gone.txt");
    }
    const size_t before = records("events").size();
    int met = 0;
    setRacePointHook([&](std::string_view point) {
      if (point != points[c.kind]) return;
      ++met;
      exec(named(c.pull));
    });
    int64_t rc = -1;
    {
      DbBatch batch;  // as in a folder pass
      rc = c.kind == PERM ? postPerm(from) : c.kind == REMOVE ? postRemove(from, 0) : postRename(from, to);
    }
    setRacePointHook(nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(met, 1);
    EXPECT_EQ(records("events").size(), before + 1) << "the posting reached the provider";
    EXPECT_EQ(rowsText("select name, perms & 8388608 != 0 from files where name like '" + P + "/%' order by name"),
              named(c.rows));
  }
}

// A move to another folder whose row the pull renamed while the move was at
// the provider: the rows keep the pull's name, and the next passes of the two
// folders still see one move from there. The old name's removal waits for it
// and the new folder posts one name change: no removal and no new entry.
TEST_F(PostChanges, AMoveWhoseRowThePullRenamedIsStillOneMoveAtTheNextPass) {
  struct Case {
    const char* from;
    const char* to;
    const char* pulled;  // the name the pull gives the row meanwhile
    bool isFolder;
  } cases[] = {
      {"a/f.txt", "b/f.txt", "a/g.txt", false},
      {"a/d", "b/d", "a/e", true},
  };
  folder("a");
  folder("b");
  for (const Case& c : cases) toMove(c.from, c.isFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string from = c.from, pulled = c.pulled;
    std::filesystem::rename(disk(c.from), disk(c.to));
    noteMovePair(creds_.boxId, c.from, c.to);
    const size_t before = records("events").size();
    syncEntry source = gone(c.from);
    syncEntry target = entryOf(c.to);
    setRacePointHook([&](std::string_view point) {
      if (point != "post.rename") return;
      exec("update files set name = '" + pulled + "' || substr(name, length('" + from + "') + 1) where name = '" +
           from + "' or name like '" + from + "/%'");
    });
    {
      DbBatch batch;
      EXPECT_EQ(postRename(source, target), 0);
    }
    setRacePointHook(nullptr);
    // The next passes: the old folder's first, then the new one's.
    threadBlock().runAgain = 0;
    syncEntry missing = entryOf(c.pulled);
    EXPECT_EQ(postRemove(missing, 0), 0);
    EXPECT_EQ(threadBlock().runAgain, 1) << "the removal waits for the move";
    SyncEntryList none;
    syncEntry add = entryOf(c.to);
    syncEntry match;
    ASSERT_EQ(findDelete(add, none, match), 1) << "the new entry is the one the pull renamed";
    EXPECT_EQ(match.db.name, "Team/" + pulled);
    ASSERT_EQ(postRename(match, add), 0);
    std::vector<int64_t> types;
    for (const auto& [type, subject] : eventsSince(before)) types.push_back(type);
    EXPECT_EQ(types, (std::vector<int64_t>{2, 2})) << "name changes only";
    EXPECT_EQ(one("select count(*) from files where perms & 8388608 != 0"), "0");
    EXPECT_EQ(one("select count(*) from files where name = '" + std::string(c.to) + "'"), "1");
    if (c.isFolder) {
      EXPECT_EQ(one("select count(*) from files where name = '" + std::string(c.to) + "/inner.txt'"), "1");
    }
  }
}

// A move to another folder whose record the pull meets while the move is at
// the provider and its rows still have the old name (the pull runs at that
// moment on a thread of its own): the record is this client's own rename,
// and the pull waits for its rows. The entry at the new name is never taken
// for one of the user's in the rename's way: no conflict copy, no second
// name change, one row at the new name, for a file and for a folder.
TEST_F(PostChanges, ThePullMeetingItsOwnMoveBeforeItsRowsLeavesTheEntryWhereTheUserPutIt) {
  struct Case {
    const char* from;
    const char* to;
    bool isFolder;
  } cases[] = {
      {"a/f.txt", "b/f.txt", false},
      {"a/d", "b/d", true},
  };
  folder("a");
  folder("b");
  for (const Case& c : cases) toMove(c.from, c.isFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string to = c.to;
    std::filesystem::rename(disk(c.from), disk(c.to));
    syncEntry source = gone(c.from);
    syncEntry target = entryOf(c.to);
    const size_t before = records("events").size();
    clearLog();
    std::thread puller;
    std::atomic<bool> pulled{false};
    int64_t pullRc = -1;
    setRacePointHook([&](std::string_view point) {
      if (point != "post.rename") return;
      puller = std::thread([&] {
        EXPECT_EQ(openDb(threadBlock().db, ""), 0);
        pullRc = pull();
        pulled = true;
      });
      // The posting goes on once the pull is through or waits for it.
      (void)waitUntil([&] { return pulled.load() || !logLines("waiting for the rows of the rename").empty(); });
    });
    {
      DbBatch batch;
      EXPECT_EQ(postRename(source, target), 0);
    }
    setRacePointHook(nullptr);
    ASSERT_TRUE(puller.joinable());
    puller.join();
    EXPECT_EQ(pullRc, 0);
    EXPECT_EQ(pull(), 0);
    for (const auto& entry : std::filesystem::directory_iterator(disk("b")))
      EXPECT_EQ(entry.path().filename().string().find("conflict"), std::string::npos) << "set aside: " << entry.path();
    EXPECT_TRUE(std::filesystem::exists(disk(c.to)));
    EXPECT_FALSE(std::filesystem::exists(disk(c.from)));
    std::vector<int64_t> types;
    for (const auto& [type, subject] : eventsSince(before)) types.push_back(type);
    EXPECT_EQ(types, (std::vector<int64_t>{2})) << "one name change";
    EXPECT_EQ(one("select count(*) from files where perms & 8388608 = 0 and name = '" + to + "'"), "1");
    EXPECT_EQ(one("select count(*) from files where perms & 8388608 = 0 and name like '" + to + " (conflict%'"), "0");
    EXPECT_EQ(one("select count(*) from files where perms & 8388608 = 0 and name = '" + std::string(c.from) + "'"),
              "0");
    if (c.isFolder) {
      EXPECT_EQ(readFile(disk(to + "/inner.txt")), "inner");
      EXPECT_EQ(one("select count(*) from files where perms & 8388608 = 0 and name = '" + to + "/inner.txt'"), "1");
    } else {
      EXPECT_EQ(readFile(disk(to)), "moving file");
    }
  }
}
#endif

TEST_F(PostChanges, ExecutableBitIsPostedWithDecimalDetails) {
  syncEntry f = withVersion("run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(disk("run.sh").c_str(), 0755), 0);
  syncEntry e = entryOf("run.sh");
  ASSERT_NE(e.db.perms, e.fs.perms);
  const size_t before = records("events").size();
  ASSERT_EQ(postPerm(e), 0);
  auto events = records("events");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back()["type"], 4);
  EXPECT_EQ(events.back()["detail1"], std::to_string(e.db.perms));
  EXPECT_EQ(events.back()["detail2"], std::to_string(e.fs.perms));
  EXPECT_EQ(one("select perms from files where id = " + std::to_string(f.id)), std::to_string(e.fs.perms));
}

// A member whose role cannot write: nothing reaches the provider; a rename is
// undone (never over an entry that took the old name), a removed file is
// unsubscribed, and the member is told.
TEST_F(PostChanges, ReadRolePostsNothingUndoesRenamesAndUnsubscribes) {
  syncEntry keep = withVersion("ro.txt", "read only");
  withVersion("taken.txt", "first");
  withVersion("gone.txt", "bye");
  const size_t before = records("events").size();
  standin_.clearLog();
  recorder().clear();

  std::filesystem::rename(disk("ro.txt"), disk("ro2.txt"));
  syncEntry src = gone("ro.txt");
  src.readOnly = 1;
  syncEntry add = entryOf("ro2.txt");
  EXPECT_EQ(postRename(src, add), 0);
  EXPECT_TRUE(std::filesystem::exists(disk("ro.txt")));
  EXPECT_FALSE(std::filesystem::exists(disk("ro2.txt")));

  std::filesystem::rename(disk("taken.txt"), disk("taken2.txt"));
  writeFile(disk("taken.txt"), "someone else");
  syncEntry src2 = gone("taken.txt");
  src2.readOnly = 1;
  syncEntry add2 = entryOf("taken2.txt");
  EXPECT_EQ(postRename(src2, add2), 0);
  EXPECT_EQ(readFile(disk("taken.txt")), "someone else");
  EXPECT_EQ(readFile(disk("taken2.txt")), "first") << "both kept";

  std::filesystem::remove(disk("gone.txt"));
  syncEntry rm = gone("gone.txt");
  rm.readOnly = 1;
  EXPECT_EQ(postRemove(rm, 0), 0);
  EXPECT_EQ(one("select state & 16 from files where name = 'gone.txt'"), "0");
  EXPECT_EQ(one("select perms & 8388608 from files where name = 'gone.txt'"), "0");

  syncEntry perm = entryOf("ro.txt");
  perm.readOnly = 1;
  perm.fs.perms |= PERM_EXECUTABLE;
  EXPECT_EQ(postPerm(perm), 0);

  EXPECT_EQ(records("events").size(), before);
  EXPECT_EQ(standin_.log("box", "event").size(), 0u);
  EXPECT_EQ(recorder().events(AEV_NOTIFICATION).size(), 3u);
  EXPECT_EQ(one("select name from files where id = " + std::to_string(keep.id)), "ro.txt");
}

TEST_F(PostChanges, RowsNotYetAtTheProviderAreLeftUntouched) {
  makeFile("fresh.txt", "new");
  syncEntry e = entryOf("fresh.txt");
  e.db = SyncSide();
  ASSERT_EQ(postFile(e, creds_), 0);
  syncEntry row = gone("fresh.txt");
  ASSERT_EQ(row.nodeId, 0);
  const std::string before = rowsText("select * from files order by id") + rowsText("select * from versions");
  standin_.clearLog();
  EXPECT_EQ(postRemove(row, 0), 64);
  syncEntry perm = entryOf("fresh.txt");
  perm.fs.perms |= PERM_EXECUTABLE;
  EXPECT_EQ(postPerm(perm), 64);
  syncEntry add = entryOf("fresh.txt");
  EXPECT_EQ(postRename(row, add), 64);
  EXPECT_EQ(rowsText("select * from files order by id") + rowsText("select * from versions"), before);
  EXPECT_EQ(standin_.log("box", "event").size(), 0u);
}

}  // namespace
}  // namespace vt
