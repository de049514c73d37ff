// Placement of a fetched version: what may be replaced, the safe write (modes, times, temporary name), locks, renames, restores and corrupt objects.
#include "sync/pull/placement.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/lang.h"
#include "sync/local/chunkcipher.h"
#include "sync/pull/dl_fixture.h"
#include "sync/pull/dlrequests.h"
#include "support/nooverride.h"

namespace {

class Placement : public vt::DlHome {
 protected:
  void SetUp() override {
    vt::DlHome::SetUp();
    if (HasFatalFailure()) return;
    makeBox();
  }
  struct Placed {
    int64_t fileId = 0;
    int64_t versionId = 0;
    std::string objectName;
  };
  // A subscribed file with a posted older version and a new version whose
  // object is in the store.
  Placed twoVersions(const std::string& name, const std::string& tag, int64_t perms = 0x2000 | 0x2000000) {
    Placed p;
    p.fileId = addFile(name, perms, FILE_SUBSCRIBED, obj(tag + "0"));
    addVersion(p.fileId, obj(tag + "0"), "old " + name, 100, 0, 800);
    p.objectName = obj(tag + "1");
    p.versionId = addVersion(p.fileId, p.objectName, "new " + name, 200, VERSION_DOWNLOADING, 801);
    storeObject(p.objectName, "new " + name);
    return p;
  }
  int64_t place(const BoxCredentials& c, const Placed& p, const std::string& name, int64_t perms = 0x2000,
                int64_t versionState = 0, uint8_t cacheOnly = 0) {
    const std::string content = "new " + name;
    return dlPostProc(c, "", cacheFile(p.objectName), p.objectName, p.fileId, name, perms, FILE_SUBSCRIBED,
                      p.versionId, static_cast<int64_t>(content.size()), sha1(content), versionState, cacheOnly,
                      "2026-01-02 03:04:05");
  }
};

// Whether a local file may be replaced depends on the member's role and on
// which version, if any, the file holds.
TEST_F(Placement, LocalWorkDecidesWhetherTheFileIsReplaced) {
  struct Case {
    const char* name;
    int64_t rolePerms;
    const char* local;  // nullptr: no local file; "old": the posted older version; "own": a newer own version
    bool replaced;
    const char* logged;
  } cases[] = {
      {"edited.txt", PERMS_OWNER, "edited here", false, "is being worked on"},
      {"reader.txt", PERMS_READ, "edited here", true, ""},
      {"posted.txt", PERMS_OWNER, "old", true, "is not modified"},
      {"own.txt", PERMS_OWNER, "own", false, "already has a newer version"},
      {"absent.txt", PERMS_OWNER, nullptr, true, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed p = twoVersions(c.name, "c" + std::to_string(i++));
    std::string local;
    if (c.local && std::string(c.local) == "old") local = "old " + std::string(c.name);
    else if (c.local && std::string(c.local) == "own") local = "mine";
    else if (c.local) local = c.local;
    if (c.local && std::string(c.local) == "own")
      addVersion(p.fileId, obj("own" + std::to_string(i)), "mine", 300, VERSION_MADE_HERE, -1);
    if (c.local) vt::writeFile(this->local(c.name), local);
    BoxCredentials cr = creds();
    cr.perms = c.rolePerms;
    clearLog();
    EXPECT_EQ(place(cr, p, c.name), 0);
    const std::string now = vt::readFile(this->local(c.name));
    EXPECT_EQ(now, c.replaced ? "new " + std::string(c.name) : local);
    EXPECT_EQ(one("select objectName from files where id = " + std::to_string(p.fileId)),
              c.replaced ? p.objectName : obj("c" + std::to_string(i - 1) + "0"));
    if (*c.logged) {
      EXPECT_FALSE(logLines(c.logged).empty());
    }
    EXPECT_NE(num("select state from versions where id = " + std::to_string(p.versionId)) & VERSION_CACHED, 0);
    EXPECT_EQ(num("select state from versions where id = " + std::to_string(p.versionId)) & VERSION_PLACED, 0);
  }
}

// Which of two versions is the newer one is the provider's order: time,
// then node, then number; a number counts within its node only. A local file
// holding an own version is kept while that version is the newer one, or
// while it is not confirmed yet; it is replaced by a later version of another
// member whatever their numbers say.
TEST_F(Placement, AnOwnVersionKeepsTheLocalFileOnlyWhileItIsTheNewerOne) {
  struct Numbered {
    int64_t node, serverId, microTime;  // microTime 0: none yet
  };
  struct Case {
    const char* name;
    Numbered own;     // the version posted from here that the local file holds
    Numbered placed;  // another member's version being placed
    bool replaced;
    const char* logged;
  } cases[] = {
      {"later, lower number, other node", {1, 1000001, 100}, {2, 7, 200}, true, "is not modified"},
      {"earlier, higher number, other node", {2, 7, 200}, {1, 1000001, 100}, false, "already has a newer version"},
      {"same time, higher node, lower number", {1, 900, 150}, {2, 5, 150}, true, "is not modified"},
      {"same time, same node, lower number", {2, 9, 150}, {2, 8, 150}, false, "already has a newer version"},
      {"own not confirmed yet", {0, -1, 0}, {2, 5, 150}, false, "already has a newer version"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "n" + std::to_string(i) + ".txt";
    Placed p = twoVersions(name, "n" + std::to_string(i++));
    const int64_t own = addVersion(p.fileId, obj("own" + std::to_string(i)), "mine", 0, VERSION_MADE_HERE);
    Raw raw(dbFile());
    auto number = [&](int64_t id, const Numbered& n) {
      raw.exec("update versions set nodeId = " + std::to_string(n.node) + ", serverId = " +
               std::to_string(n.serverId) + ", microTime = " + (n.microTime ? std::to_string(n.microTime) : "null") +
               " where id = " + std::to_string(id));
    };
    number(own, c.own);
    number(p.versionId, c.placed);
    vt::writeFile(local(name), "mine");
    clearLog();
    EXPECT_EQ(place(creds(), p, name), 0);
    EXPECT_EQ(vt::readFile(local(name)), c.replaced ? "new " + name : "mine");
    EXPECT_FALSE(logLines(c.logged).empty()) << log();
  }
}

// A local file that cannot be read matches no version, not even one whose
// digest was recorded empty: it is kept as the user's own work.
TEST_F(Placement, AFileThatCannotBeHashedMatchesNoVersion) {
  Placed p = twoVersions("locked.txt", "h");
  Raw(dbFile()).exec("update versions set chkSum = '' where objectName = '" + obj("h0") + "'");
  vt::writeFile(local("locked.txt"), "mine");
  ASSERT_EQ(::chmod(local("locked.txt").c_str(), 0), 0);
  clearLog();
  {
    vt::NoOverride noOverride(true);
    ASSERT_TRUE(noOverride.ok());
    EXPECT_EQ(place(creds(), p, "locked.txt"), 0);
  }
  ASSERT_EQ(::chmod(local("locked.txt").c_str(), 0600), 0);
  EXPECT_EQ(vt::readFile(local("locked.txt")), "mine");
  EXPECT_FALSE(logLines("is being worked on").empty()) << log();
}

// Nothing of the user's is lost to a role that does not let it be posted
// (a Read role set by anyone, since nothing signs a role change): a local
// file that no version holds goes to the desktop trash before the version
// replaces it, and the user is told once, naming the file. What a version
// holds, or a member who may post, leaves the trash alone; so does an edit
// the user removed just as it was being moved: nothing is in the trash, and
// nothing is said to be.
TEST_F(Placement, AReadersUnsharedChangesGoToTheTrashBeforeTheyAreReplaced) {
  struct Case {
    const char* name;
    int64_t rolePerms;
    const char* local;  // nullptr: no local file
    bool trashed;
    bool goneAtTheMove;  // the user removes it just as it is moved
  } cases[] = {
      {"reader-edit.txt", PERMS_READ, "edited here", true, false},
      {"reader-posted.txt", PERMS_READ, "old", false, false},
      {"reader-absent.txt", PERMS_READ, nullptr, false, false},
      {"writer-edit.txt", PERMS_OWNER, "edited here", false, false},
#ifdef VANTORO_CRASH_POINTS
      {"reader-removed.txt", PERMS_READ, "edited here", false, true},
#endif
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed p = twoVersions(c.name, "t" + std::to_string(i++));
    const std::string mine = c.local && std::string(c.local) == "old" ? "old " + std::string(c.name)
                             : c.local                                 ? std::string(c.local)
                                                                       : "";
    if (c.local) vt::writeFile(local(c.name), mine);
    BoxCredentials cr = creds();
    cr.perms = c.rolePerms;
    recorder().clear();
    if (c.goneAtTheMove)
      setRacePointHook([&](std::string_view point) {
        if (point == "trash.rename") std::filesystem::remove(local(c.name));
      });
    EXPECT_EQ(place(cr, p, c.name), 0);
    setRacePointHook(nullptr);
    const std::string trashed = homePath(".local/share/Trash/files/" + std::string(c.name));
    EXPECT_EQ(std::filesystem::exists(trashed), c.trashed);
    if (c.trashed) {
      EXPECT_EQ(vt::readFile(trashed), mine);
    }
    std::vector<std::string> told;
    for (const auto& e : recorder().events(AEV_NOTIFICATION)) told.push_back(e.file);
    EXPECT_EQ(told, c.trashed ? std::vector<std::string>{appTextFmt(547, {{"FILE", "Docs/" + std::string(c.name)}})}
                              : std::vector<std::string>{});
    if (c.rolePerms == PERMS_READ) {
      EXPECT_EQ(vt::readFile(local(c.name)), "new " + std::string(c.name));
    }
  }
}

TEST_F(Placement, PlacedFileHasTheVersionsDateModeAndNothingLeftOver) {
  struct Case {
    const char* name;
    int64_t perms;   // the row's
    int existing;    // mode of the file it replaces, 0 none
    mode_t expected;
  } cases[] = {
      {"plain.txt", 0x2000 | 0x2000000, 0, 0644},
      {"tool.sh", 0x2000 | 0x2000000 | 0x100, 0, 0755},
      {"secret.txt", 0x2000 | 0x2000000, 0600, 0600},
      // An execute bit from elsewhere stays off a file that had none, and on one that had it.
      {"secret.sh", 0x2000 | 0x2000000 | 0x100, 0600, 0600},
      {"own.sh", 0x2000 | 0x2000000 | 0x100, 0700, 0700},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed p = twoVersions(c.name, "m" + std::to_string(i++), c.perms);
    if (c.existing) {
      vt::writeFile(local(c.name), "old " + std::string(c.name));
      ASSERT_EQ(::chmod(local(c.name).c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    recorder().clear();
    ASSERT_EQ(place(creds(), p, c.name, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(local(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1767323045) << "2026-01-02 03:04:05 UTC";
    EXPECT_EQ(st.st_atime, 1767323045);
    EXPECT_EQ(vt::readFile(local(c.name)), "new " + std::string(c.name));
    EXPECT_EQ(modeOf(local(c.name)), c.expected);
    EXPECT_FALSE(std::filesystem::exists(local(c.name) + ".tvnz~"));
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/downloads/.placing"));
    auto mod = recorder().events(AEV_MODIFIED);
    ASSERT_EQ(mod.size(), 1u);
    EXPECT_EQ(mod[0].fileInfo->filePath, c.name);
    // A file of its own (shared blocks at most, copy-on-write): the user's
    // edit in place never reaches the stored object.
    struct stat stored {};
    ASSERT_EQ(::stat(cacheFile(p.objectName).c_str(), &stored), 0);
    EXPECT_FALSE(stored.st_dev == st.st_dev && stored.st_ino == st.st_ino) << "the placed file is the object";
    ASSERT_EQ(::chmod(local(c.name).c_str(), 0600), 0);
    const int edit = ::open(local(c.name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(edit, 0);
    EXPECT_EQ(::pwrite(edit, "EDIT", 4, 0), 4);
    ::close(edit);
    EXPECT_EQ(vt::readFile(cacheFile(p.objectName)), "new " + std::string(c.name));
  }
  EXPECT_EQ(num("select count(*) from files where state & " + std::to_string(FILE_DOWNLOAD_PLACING) + " != 0"), 0);
  std::lock_guard<std::mutex> lock(appState.textMutex);
  EXPECT_EQ(appState.placingPath, "");
}

// The local file's SHA-1 taken while the version was decrypted stands in for
// hashing it again only while the file is exactly what was hashed. A change
// after the early hash must be seen as it is without one: the user's
// unposted work stays and is not overwritten by the download.
TEST_F(Placement, LocalHashTakenDuringTheDecryptionIsTrustedOnlyForAnUnchangedFile) {
  struct Case {
    const char* name;
    const char* change;  // what happens between the early hash and the placement
    bool settled;        // the file's times lie well before the early hash
    bool replaced;
    bool hashedAgain;
  } cases[] = {
      {"same.txt", "", true, true, false},
      // Same size, and the modification time put back to the nanosecond:
      // only the change time tells.
      {"inplace.txt", "rewrite", true, false, true},
      // Another file with the same size and times renamed over it.
      {"swapped.txt", "swap", true, false, true},
      // Written a moment ago: a change made while it was hashed could carry
      // the same time stamps, so it is hashed again.
      {"fresh.txt", "", false, true, true},
  };
  struct ClockBack {
    ~ClockBack() { setClockHook({}); }
  } clockBack;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed p = twoVersions(c.name, "e" + std::to_string(i++));
    const std::string path = local(c.name);
    const std::string posted = "old " + std::string(c.name);  // checked in: may be replaced
    const std::string edited = "mod " + std::string(c.name);  // the user's work, not posted
    vt::writeFile(path, posted);
    // Rather than wait until the file is old, the clock moves on; for the
    // fresh file it stands still at the write, however late the hash runs.
    const int64_t writtenAt = unixMicros();
    const int64_t later = writtenAt + 10'000'000;
    const int64_t clockAt = c.settled ? later : writtenAt;
    setClockHook([clockAt] { return clockAt; });
    struct stat hashed {};
    ASSERT_EQ(::stat(path.c_str(), &hashed), 0);

    const int64_t hashesBefore = fileChkSumCount();
    LocalSumAhead ahead;
    ahead.start(creds(), c.name, 0);
    EXPECT_EQ(ahead.trusted(path).empty(), !c.settled);  // waits for the hash
    setClockHook({});
    if (std::string(c.change) == "rewrite") {
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, edited.data(), edited.size()), static_cast<ssize_t>(edited.size()));
      ::close(fd);
    } else if (std::string(c.change) == "swap") {
      vt::writeFile(path + ".new", edited);
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    }
    if (*c.change) {
      // The times put back; done again until the change time has moved on
      // (a change within the same clock tick keeps its stamp, the case the
      // settled rule is for, not this one).
      struct stat now {};
      for (int tries = 0; tries < 2000; ++tries) {
        const struct timespec times[2] = {hashed.st_atim, hashed.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != hashed.st_ctim.tv_sec || now.st_ctim.tv_nsec != hashed.st_ctim.tv_nsec) break;
        ::usleep(1000);
      }
      ASSERT_EQ(now.st_size, hashed.st_size);
      ASSERT_EQ(now.st_mtim.tv_nsec, hashed.st_mtim.tv_nsec);
    }
    setClockHook([clockAt] { return clockAt; });

    const std::string content = "new " + std::string(c.name);
    PlainDigest digest{static_cast<int64_t>(content.size()), sha1(content)};
    ASSERT_EQ(dlPostProc(creds(), "", cacheFile(p.objectName), p.objectName, p.fileId, c.name, 0x2000,
                         FILE_SUBSCRIBED, p.versionId, static_cast<int64_t>(content.size()), sha1(content), 0, 0,
                         "2026-01-02 03:04:05", &digest, &ahead),
              0);
    setClockHook({});
    EXPECT_EQ(vt::readFile(path), c.replaced ? content : edited);
    EXPECT_EQ(fileChkSumCount() - hashesBefore, c.hashedAgain ? 2 : 1);
  }
}

// A second request for a version already placed (queued while the first
// placement ran) leaves the file as it is: no new temporary file in the
// user's folder, the same inode.
TEST_F(Placement, AVersionAlreadyPlacedIsNotWrittenAgain) {
  Placed p = twoVersions("twice.txt", "t");
  ASSERT_EQ(place(creds(), p, "twice.txt"), 0);
  struct stat first {};
  ASSERT_EQ(::stat(local("twice.txt").c_str(), &first), 0);
  ASSERT_EQ(place(creds(), p, "twice.txt"), 0);
  struct stat second {};
  ASSERT_EQ(::stat(local("twice.txt").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino) << "placed a second time";
  EXPECT_EQ(vt::readFile(local("twice.txt")), "new twice.txt");
  EXPECT_FALSE(std::filesystem::exists(local("twice.txt") + ".tvnz~"));
  // A date that differs (touched since) is a different file: placed again.
  ASSERT_EQ(setFileTime(local("twice.txt"), 1000), 0);
  ASSERT_EQ(place(creds(), p, "twice.txt"), 0);
  struct stat third {};
  ASSERT_EQ(::stat(local("twice.txt").c_str(), &third), 0);
  EXPECT_NE(third.st_ino, first.st_ino);
  EXPECT_EQ(third.st_mtime, 1767323045);
}

// A link planted at the temporary name is removed, never written through;
// a name too long for the suffix gets a short hidden temporary name.
TEST_F(Placement, TemporaryNameIsNeverFollowedAndFitsTheFolder) {
  Placed p = twoVersions("a.txt", "l");
  const std::string outside = homePath("outside.txt");
  vt::writeFile(outside, "keep me");
  ASSERT_EQ(::symlink(outside.c_str(), (local("a.txt") + ".tvnz~").c_str()), 0);
  ASSERT_EQ(place(creds(), p, "a.txt"), 0);
  EXPECT_EQ(vt::readFile(outside), "keep me");
  EXPECT_EQ(vt::readFile(local("a.txt")), "new a.txt");

  const std::string longName(250, 'n');
  const std::string tmp = placementTempPath(local(longName));
  EXPECT_LE(tmp.substr(tmp.rfind('/') + 1).size(), 255u);
  EXPECT_EQ(tmp.substr(tmp.rfind('/') + 1).size(), 1u + 16u + 6u);
  EXPECT_EQ(placementTempPath(local("b.txt")), local("b.txt") + ".tvnz~");
  Placed q = twoVersions(longName, "q");
  ASSERT_EQ(place(creds(), q, longName), 0);
  EXPECT_EQ(vt::readFile(local(longName)), "new " + longName);
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(Placement, LeftoverOfAPlacementCutShortIsRemovedAtTheThreadsStart) {
  const std::string tmp = local("x.txt.tvnz~");
  vt::writeFile(tmp, "half");
  vt::writeFile(dataDir() + "/downloads/.placing", tmp);
  const std::string foreign = homePath("not-ours.tvnz~");
  vt::writeFile(foreign, "x");
  dlClearPlacingLeftover();
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/downloads/.placing"));
  vt::writeFile(dataDir() + "/downloads/.placing", foreign);
  dlClearPlacingLeftover();
  EXPECT_TRUE(std::filesystem::exists(foreign)) << "only a temporary name below the box root is removed";
}

TEST_F(Placement, ClaimedFolderIsLeftForALaterPass) {
  int64_t folder = addFolder("sub", FILE_CLAIM_FILE_ACTIVITY);
  Placed p = twoVersions("sub/x.txt", "s");
  ASSERT_EQ(place(creds(), p, "sub/x.txt"), 0);
  EXPECT_FALSE(std::filesystem::exists(local("sub/x.txt")));
  EXPECT_EQ(num("select state from files where id = " + std::to_string(folder)), FILE_CLAIM_FILE_ACTIVITY)
      << "the lock is released";
  Raw(dbFile()).exec("update files set state = 0 where id = " + std::to_string(folder));
  ASSERT_EQ(place(creds(), p, "sub/x.txt"), 0);
  EXPECT_EQ(vt::readFile(local("sub/x.txt")), "new sub/x.txt");
  EXPECT_EQ(num("select state from files where id = " + std::to_string(folder)), 0);
}

TEST_F(Placement, RowRenamedMeanwhileIsPlacedUnderItsNewName) {
  Placed p = twoVersions("old.txt", "r");
  Raw(dbFile()).exec("update files set name = 'new.txt' where id = " + std::to_string(p.fileId));
  const std::string content = "new old.txt";
  ASSERT_EQ(dlPostProc(creds(), "", cacheFile(p.objectName), p.objectName, p.fileId, "old.txt", 0x2000,
                       FILE_SUBSCRIBED, p.versionId, static_cast<int64_t>(content.size()), sha1(content), 0, 0,
                       "2026-01-02 03:04:05"),
            0);
  EXPECT_EQ(vt::readFile(local("new.txt")), content);
  EXPECT_FALSE(std::filesystem::exists(local("old.txt")));
  EXPECT_EQ(one("select objectName from files where id = " + std::to_string(p.fileId)), p.objectName);
}

#ifdef VANTORO_CRASH_POINTS
// An execute bit that may not land on the user's file is turned off in the
// row read before the placement; the pull may write that row meanwhile (here
// just before the write, on a connection of its own): its trash bit stays.
TEST_F(Placement, AnExecuteBitTurnedOffKeepsWhatThePullWroteMeanwhile) {
  for (const int64_t pulled : {int64_t{0}, FILE_PERM_DELETED}) {
    SCOPED_TRACE(pulled);
    const std::string tag = pulled ? "trashed" : "live";
    const std::string name = tag + ".sh";
    Placed p = twoVersions(name, tag, 0x2000 | 0x2000000 | 0x100);
    vt::writeFile(local(name), "old " + name);
    ASSERT_EQ(::chmod(local(name).c_str(), 0600), 0);
    const std::string row = " where id = " + std::to_string(p.fileId);
    int met = 0;
    setRacePointHook([&](std::string_view point) {
      if (point != "place.execBit") return;
      ++met;
      Raw(dbFile()).exec("update files set perms = perms | " + std::to_string(pulled) + row);
    });
    (void)place(creds(), p, name, 0);
    setRacePointHook(nullptr);
    EXPECT_EQ(met, 1);
    EXPECT_EQ(num("select perms from files" + row), 0x2000 | 0x2000000 | pulled);
  }
}
#endif

TEST_F(Placement, RestoreOfADeletedFileRunsTheRestoreWithoutTheFolderLock) {
  int64_t f = addFile("gone.txt", 0x2000 | FILE_PERM_DELETED, 0);
  const int64_t state = VERSION_ACT_WHEN_DOWNLOADED | VERSION_KEPT | VERSION_RESTORE | VERSION_DOWNLOADING;
  int64_t v = addVersion(f, obj("g1"), "was gone", 100, state);
  storeObject(obj("g1"), "was gone");
  clearLog();
  ASSERT_EQ(dlPostProc(creds(), "", cacheFile(obj("g1")), obj("g1"), f, "gone.txt", 0x2000 | FILE_PERM_DELETED, 0, v,
                       8, sha1("was gone"), state, 1, "2026-01-02 03:04:05"),
            0);
  EXPECT_EQ(vt::readFile(local("gone.txt")), "was gone");
  const int64_t now = num("select state from versions where id = " + std::to_string(v));
  EXPECT_EQ(now & (0x243000 | VERSION_KEPT), 0);
  EXPECT_EQ(now & VERSION_CACHED, 0) << "0x8 goes with 0x28 for a deleted file";
  EXPECT_TRUE(logLines("| " + std::to_string(FILE_DOWNLOAD_PLACING)).empty()) << "no folder lock taken";
}

// A wrong object spoils its version only: the version is marked (never
// placed, never fetched again), the user is told so, and the file
// stays subscribed, so that the author's next version is fetched and placed
// as any other. A restore's object only ends the restore (its own text).
TEST_F(Placement, ASpoiledVersionStopsOnlyItselfAndARestoreEnds) {
  Placed p = twoVersions("bad.txt", "x");
  const std::string dir = dataDir() + "/downloads/" + p.objectName + "/";
  vt::writeFile(dir + "1_" + std::string(40, 'a'), "chunk");
  BoxCredentials c = creds();
  EXPECT_EQ(dlPostProc(c, dir, cacheFile(p.objectName), p.objectName, p.fileId, "bad.txt", 0x2000, FILE_SUBSCRIBED,
                       p.versionId, 7, sha1("new bad.txt"), 0, 0, "2026-01-02 03:04:05"),
            DL_OBJECT_CORRUPT);
  EXPECT_EQ(num("select state from files where id = " + std::to_string(p.fileId)) & (FILE_SUBSCRIBED | 4),
            FILE_SUBSCRIBED);
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(p.versionId)), VERSION_CORRUPT);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(std::filesystem::exists(cacheFile(p.objectName)));
  auto notes = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notes.size(), 1u);
  // The notice tells what happens now: nothing is set "Local off".
  EXPECT_EQ(notes[0].file, appTextFmt(546, {{"NAME", "Docs/bad.txt"}}));
  EXPECT_EQ(notes[0].file.find("Local off"), std::string::npos) << notes[0].file;
  EXPECT_FALSE(std::filesystem::exists(local("bad.txt")));
  // The spoiled version is not asked for again; the next one is, and lands.
  (void)pullContent();
  (void)pullCheckVersions();
  EXPECT_TRUE(drainQueue().empty());
  const int64_t next = addVersion(p.fileId, obj("x2"), "good bad.txt", 300, 0, 802);
  (void)pullContent();
  std::vector<dlRequest> queued = drainQueue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].versionId, next);
  storeObject(obj("x2"), "good bad.txt");
  EXPECT_EQ(dlPostProc(c, "", cacheFile(obj("x2")), obj("x2"), p.fileId, "bad.txt", 0x2000, FILE_SUBSCRIBED, next,
                       12, sha1("good bad.txt"), 0, 0, "2026-01-02 03:04:05"),
            0);
  EXPECT_EQ(vt::readFile(local("bad.txt")), "good bad.txt");
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(p.versionId)), VERSION_CORRUPT)
      << "still marked, as the version list shows it";

  recorder().clear();
  Placed k = twoVersions("kept.txt", "k");
  const int64_t kept = VERSION_ACT_WHEN_DOWNLOADED | VERSION_KEPT | VERSION_SAVE_AS;
  Raw(dbFile()).exec("update versions set state = " + std::to_string(kept) + " where id = " +
                     std::to_string(k.versionId));
  EXPECT_EQ(dlPostProc(c, "", cacheFile(k.objectName), k.objectName, k.fileId, "kept.txt", 0x2000, FILE_SUBSCRIBED,
                       k.versionId, 99, sha1("new kept.txt"), kept, 1, "2026-01-02 03:04:05"),
            DL_OBJECT_CORRUPT);
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(k.versionId)), VERSION_CORRUPT);
  EXPECT_NE(num("select state from files where id = " + std::to_string(k.fileId)) & FILE_SUBSCRIBED, 0)
      << "the live file stays subscribed";
  notes = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].file, appTextFmt(411, {{"NAME", "Docs/kept.txt"}}));
  EXPECT_NE(notes[0].file.find("cannot be restored"), std::string::npos);
}

// Someone who can write in the box folder swaps the file's folder for a link
// to a folder of theirs, over and over, while a large file is placed there.
// The file is written and renamed in the folder that was checked, held
// open: it lands there (or nowhere, when the walk meets the link or the gap),
// never where the link points.
TEST_F(Placement, AFolderSwappedForALinkNeverSendsTheFileOut) {
  addFolder("sub");
  const std::string content = vt::patternBytes(32 << 20, 7);
  const int64_t f = addFile("sub/big.bin", 0x2000 | 0x2000000, FILE_SUBSCRIBED, obj("b0"));
  addVersion(f, obj("b0"), "old", 100, 0, 800);
  const int64_t v = addVersion(f, obj("b1"), content, 200, VERSION_DOWNLOADING, 801);
  storeObject(obj("b1"), content);
  const std::string outside = homePath("outside");
  std::filesystem::create_directories(outside);
  const std::string sub = local("sub"), real = local("sub.real");
  int placed = 0, clean = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!stop.load() && std::chrono::steady_clock::now() < until) {
        if (::rename(sub.c_str(), real.c_str()) != 0) continue;
        // A swap counts once the link stood in the folder's place.
        const bool linked = ::symlink(outside.c_str(), sub.c_str()) == 0;
        std::this_thread::yield();
        (void)::unlink(sub.c_str());
        (void)::rename(real.c_str(), sub.c_str());
        if (linked) swaps.fetch_add(1);
      }
    });
    PlainDigest digest{static_cast<int64_t>(content.size()), sha1(content)};
    const int64_t rc = dlPostProc(creds(), "", cacheFile(obj("b1")), obj("b1"), f, "sub/big.bin", 0x2000,
                                  FILE_SUBSCRIBED, v, static_cast<int64_t>(content.size()), sha1(content), 0, 0,
                                  "2026-01-02 03:04:05", &digest, nullptr);
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_TRUE(rc == 0 || rc == DL_TARGET_REFUSED || rc == DL_NOT_PLACED) << rc;
    bool empty = true;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside)) {
      ADD_FAILURE() << e.path();
      empty = false;
    }
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    if (empty) ++clean;
    std::error_code ec;
    if (rc == 0) {
      ++placed;
      EXPECT_EQ(std::filesystem::file_size(local("sub/big.bin"), ec), content.size()) << "placed, as it says";
    }
    std::filesystem::remove(local("sub/big.bin"), ec);
    for (const auto& e : std::filesystem::directory_iterator(sub))
      EXPECT_FALSE(e.path().string().ends_with(".tvnz~")) << e.path();
    Raw(dbFile()).exec("update files set objectName = '" + obj("b0") + "' where id = " + std::to_string(f));
    Raw(dbFile()).exec("update versions set state = " + std::to_string(VERSION_DOWNLOADING) + " where id = " +
                       std::to_string(v));
    storeObject(obj("b1"), content);
  }
  EXPECT_EQ(clean, 20) << "the outside folder stayed empty in " << clean << " of 20 runs";
  std::cout << "outside empty in " << clean << " of 20 runs; placed in " << placed << "\n";
}

// A file whose folder cannot take it is left in the store, the user is told
// once with the file and the reason, the log names it once (later attempts
// quietly), and the next attempt after the folder is mended places it. The
// read-only folder is real: the test thread gives up root's right to write
// into any folder.
TEST_F(Placement, AFileItsFolderRefusesIsToldOnceAndPlacedLater) {
  struct Case {
    const char* name;
    const char* reason;
    std::function<void()> spoil, mend;
  } cases[] = {
      {"ro/x.txt", "Permission denied",
       [&] {
         addFolder("ro");
         ASSERT_EQ(::chmod(local("ro").c_str(), 0555), 0);
       },
       [&] { ASSERT_EQ(::chmod(local("ro").c_str(), 0755), 0); }},
      {"nofolder/x.txt", "its folder is not in the box (yet)",
       [&] { std::filesystem::create_directories(local("nofolder")); },
       [&] { addFile("nofolder", FILE_PERM_FOLDER, 0, obj("dnofolder")); }},
      {"blocked/x.txt", "Not a directory",
       [&] {
         addFile("blocked", FILE_PERM_FOLDER, 0, obj("dblocked"));
         vt::writeFile(local("blocked"), "a file where the folder should be");
       },
       [&] {
         std::filesystem::remove(local("blocked"));
         std::filesystem::create_directories(local("blocked"));
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    Placed p = twoVersions(c.name, "u" + std::to_string(i++));
    recorder().clear();
    clearLog();
    {
      vt::NoOverride noOverride;
      ASSERT_TRUE(noOverride.ok());
      EXPECT_EQ(place(creds(), p, c.name), DL_SET_ASIDE);
      EXPECT_EQ(place(creds(), p, c.name), DL_SET_ASIDE);
    }
    EXPECT_FALSE(std::filesystem::exists(local(c.name)));
    EXPECT_TRUE(std::filesystem::exists(cacheFile(p.objectName))) << "kept for the next attempt";
    auto notes = recorder().events(AEV_NOTIFICATION);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].file, appTextFmt(544, {{"FILE", "Docs/" + std::string(c.name)}, {"REASON", c.reason}}));
    EXPECT_EQ(logLines("Not placing Docs/" + std::string(c.name) + " for now: " + c.reason).size(), 2u);
    EXPECT_EQ(logLines("WARN").size(), 1u) << log();
    EXPECT_TRUE(logLines("CRIT").empty()) << log();
    c.mend();
    EXPECT_EQ(place(creds(), p, c.name), 0);
    EXPECT_EQ(vt::readFile(local(c.name)), "new " + std::string(c.name));
    EXPECT_EQ(recorder().events(AEV_NOTIFICATION).size(), 1u);
  }
}

TEST_F(Placement, SetFileDateReadsTheDateAsUtc) {
  vt::writeFile(local("d.txt"), "x");
  EXPECT_EQ(setFileDate("2000-02-29 23:59:58", "Docs/d.txt", false), 0);
  struct stat st {};
  ASSERT_EQ(::stat(local("d.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 951868798);
  EXPECT_EQ(setFileDate("not a date", local("d.txt"), true), 0);
  EXPECT_EQ(parseUtcDate("2026-01-02 03:04:05"), 1767323045);
  EXPECT_EQ(parseUtcDate("2026-01-02"), -1);
  EXPECT_NE(renamePath(local("d.txt"), local("e.txt")), 0);
  EXPECT_EQ(renamePath(local("d.txt"), local("f.txt")), 0);
}

// The date set after a placement (and after the folder pass recorded a
// version) goes through the file's folder held from the box folder down: a
// folder swapped for a link right before the call, at any level, or the file
// itself swapped for a link, never gives a file outside the box the date.
TEST_F(Placement, TheDateNeverReachesAFileOutsideTheBoxThroughASwappedFolder) {
  const std::string outside = homePath("outside");
  vt::writeFile(outside + "/f.txt", "theirs");
  vt::writeFile(outside + "/sub/f.txt", "theirs");
  struct stat before {};
  ASSERT_EQ(::stat((outside + "/f.txt").c_str(), &before), 0);
  struct Case {
    const char* label;
    const char* swapped;  // the box path swapped for a link
    const char* linkTo;   // below `outside`
  } cases[] = {
      {"the file's folder", "a/sub", ""},
      {"a folder above", "a", ""},
      {"the file itself", "a/sub/f.txt", "f.txt"},
  };
  const std::string date = "2000-02-29 23:59:58";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(local("a"));
    vt::writeFile(local("a/sub/f.txt"), "mine");
    ASSERT_EQ(setFileDate(date, "Docs/a/sub/f.txt", false), 0);
    struct stat st {};
    ASSERT_EQ(::stat(local("a/sub/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 951868798) << "set while nothing was swapped";
    // The swap the caller's checks did not see.
    std::filesystem::rename(local(c.swapped), local(std::string(c.swapped) + ".moved"));
    std::filesystem::create_symlink(outside + (*c.linkTo ? "/" + std::string(c.linkTo) : ""), local(c.swapped));
    EXPECT_EQ(setFileDate("2001-01-01 00:00:00", "Docs/a/sub/f.txt", false), 0);
    EXPECT_EQ(setFileDate("2001-01-01 00:00:00", local("a/sub/f.txt"), true), 0);
    for (const char* theirs : {"/f.txt", "/sub/f.txt"}) {
      ASSERT_EQ(::stat((outside + theirs).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, before.st_mtime) << theirs;
    }
    std::filesystem::remove(local(c.swapped));
    std::filesystem::rename(local(std::string(c.swapped) + ".moved"), local(c.swapped));
  }
  // And while someone swaps the folder to and fro as fast as they can.
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      if (::rename(local("a/sub").c_str(), local("a/sub.real").c_str()) != 0) break;
      std::error_code ec;
      std::filesystem::create_directory_symlink(outside + "/sub", local("a/sub"), ec);
      (void)::unlink(local("a/sub").c_str());
      (void)::rename(local("a/sub.real").c_str(), local("a/sub").c_str());
      swaps.fetch_add(1);
    }
  });
  // At least 300 calls, and on until the swapper has begun (a loaded machine
  // may start it late), within a bound.
  for (int i = 0; i < 300 || (swaps.load() == 0 && i < 200000); ++i)
    (void)setFileDate("2002-02-02 00:00:00", "Docs/a/sub/f.txt", false);
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((outside + "/sub/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, before.st_mtime);
}

}  // namespace
