// The GUI thread's connection keeps SQLite's temporary files in memory: spilled sorts and temporary tables read back exactly, and no file is opened for them.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/dbtestutil.h"
#include "store/memtempvfs.h"

namespace {

namespace fs = std::filesystem;

class MemTempVfs : public vt::DbHome {};

// Descriptors of this process on a deleted file: SQLite unlinks each
// temporary file it puts on disk right after opening it.
int deletedFilesOpen() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    fs::path target = fs::read_symlink(e.path(), linkEc);
    if (!linkEc && target.string().find(" (deleted)") != std::string::npos) ++n;
  }
  return n;
}

void memTempExec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
}

struct SpillAnswer {
  std::vector<std::string> sorted;   // a sort larger than the sorter's memory
  std::vector<std::string> grouped;  // a GROUP BY over a temporary table larger than its cache
  int filesWhileSorting = 0;         // deleted files held open with the sort under way
};

// The same work on any connection: a temporary table and a sort, each far
// larger than a page cache of ten pages, so that SQLite spills both.
SpillAnswer spillOn(sqlite3* db) {
  SpillAnswer a;
  memTempExec(db, "pragma main.cache_size = 10");
  memTempExec(db, "pragma temp.cache_size = 10");
  memTempExec(db,
         "create temp table spill as with recursive n(i) as (select 1 union all select i + 1 from n where i < 12000) "
         "select i, printf('%08d-%s', (i * 7919) % 30011, hex(zeroblob(40))) as v from n");
  memTempExec(db, "create index temp.iSpillV on spill (v)");
  memTempExec(db, "begin");
  // A statement journal: the update may fail halfway, so SQLite keeps one.
  memTempExec(db, "update spill set v = v || 'x' where i % 3 = 0");
  memTempExec(db, "commit");
  const int before = deletedFilesOpen();
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "select i, v from spill order by substr(v, 6) desc, i", -1, &st, nullptr),
            SQLITE_OK);
  bool first = true;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (first) a.filesWhileSorting = deletedFilesOpen() - before;
    first = false;
    a.sorted.push_back(std::to_string(sqlite3_column_int64(st, 0)) + "|" +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "select i % 97, count(*), sum(length(v)), min(v), max(v) from spill group by i % 97 "
                               "order by 1",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < 5; ++c) row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + "|";
    a.grouped.push_back(row);
  }
  sqlite3_finalize(st);
  memTempExec(db, "drop table temp.spill");
  return a;
}

TEST_F(MemTempVfs, GuiConnectionSpillsSortsAndTemporaryTablesIntoMemoryAndReadsThemBackExactly) {
  openMain();
  sqlite3* gui = threadBlock().db;
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control(gui, "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  EXPECT_STREQ(vfs->zName, memoryTempVfsName());
  // The file store, whose sorter packs records into blocks, kept in memory.
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(gui, "pragma temp_store", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  SpillAnswer ours = spillOn(gui);

  // The reference: SQLite's own memory store. The probe: SQLite's file
  // store on the default VFS, whose spills are files in the temporary folder.
  Raw memoryStore(dbFile());
  memTempExec(memoryStore.db, "pragma temp_store = 2");
  SpillAnswer reference = spillOn(memoryStore.db);
  Raw fileStore(dbFile());
  memTempExec(fileStore.db, "pragma temp_store = 1");
  SpillAnswer onDisk = spillOn(fileStore.db);

  ASSERT_EQ(reference.sorted.size(), 12000u);
  ASSERT_EQ(reference.grouped.size(), 97u);
  EXPECT_GT(onDisk.filesWhileSorting, 0) << "the probe does not see a spilled sort";
  EXPECT_EQ(onDisk.sorted, reference.sorted);
  EXPECT_EQ(ours.filesWhileSorting, 0);
  EXPECT_TRUE(ours.sorted == reference.sorted);
  EXPECT_EQ(ours.grouped, reference.grouped);
}

}  // namespace
