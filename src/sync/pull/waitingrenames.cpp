/*
 * Stores renames that cannot be applied yet as JSON rows in the settings table, under a key made
 * from the box and the file row. keepWaitingRename writes a row, and readyRenames hands it out
 * once its folder is no longer missing. Handing out deletes nothing: the row stays until
 * forgetWaitingRename gets its key, from the caller or from one of the drop functions. Beside the
 * table, a count per thread gathers the renames that began to wait until noticeWaitingRenames uses
 * it up, so keeping and noticing have to happen on the same thread.
 */
#include "sync/pull/waitingrenames.h"

#include <map>

#include "core/appevents.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/pulledevent.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/setaside.h"

namespace {

// Notice of many renames waiting: "<COUNT> files that members moved in the
// box <BOX> wait for their folders ... one of them is <FILE>".
constexpr int64_t TEXT_RENAMES_WAIT = 550;

// Renames that began to wait since the last notice, per box (pull thread).
struct NewlyWaiting {
  int64_t count = 0;
  std::string example;
};
thread_local std::map<int64_t, NewlyWaiting> newlyWaiting;

// The closing bar keeps boxes apart: "1|" does not match a key of box 12, which starts with "12|".
std::string prefixOf(int64_t boxId) { return numText(boxId) + "|"; }

}  // namespace

void keepWaitingRename(int64_t boxId, int64_t fileRowId, const Json& record, const std::string& folder,
                       const std::string& to) {
  const std::string key = pulledevent::waitingRenameKey(boxId, fileRowId);
  // Looked up before the write, because afterwards the row is there in either case. A rename that
  // replaces a waiting one is not counted for the notice again.
  bool waited = false;
  if (sqlQuery("select 1 from settings where section = ? and key = ?", {WAITING_RENAMES, key}, 1, 1) == 0)
    waited = true;
  (void)sqlFinish();
  const Json kept{{"record", record}, {"folder", folder}, {"to", to}};
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {WAITING_RENAMES, key, kept.dump()});
  VLOG(LL_VERB, "Renaming to " + to + " waits for its folder");
  if (waited) return;
  NewlyWaiting& n = newlyWaiting[boxId];
  // The test sees the count before it is raised, so the first rename becomes the example and later
  // ones only add to the number.
  if (n.count++ == 0) n.example = to;
}

std::string dropWaitingRename(int64_t boxId, int64_t fileRowId) {
  const std::string key = pulledevent::waitingRenameKey(boxId, fileRowId);
  std::string to;
  if (sqlQuery("select value from settings where section = ? and key = ?", {WAITING_RENAMES, key}, 1, 1) == 0) {
    JsonDoc kept = jsonParse(sqlText(0));
    if (kept) to = jsonGetString(kept.get(), "to", "");
  }
  (void)sqlFinish();
  if (to.empty()) return "";
  forgetWaitingRename(key);
  VLOG(LL_INFO, "The rename to " + to + " that waited for its folder is superseded");
  return to;
}

// Matches the name the file row has now, not the path the rename goes to. With path "docs" it
// takes "docs" and "docs/a.txt" but not "docs2/a.txt", because the slash is part of the
// comparison. Comparing with substr also keeps "%" and "_" in a name plain characters, which LIKE
// would not.
int64_t dropWaitingRenamesAt(int64_t boxId, const std::string& path) {
  const std::string prefix = prefixOf(boxId);
  std::vector<std::string> keys;
  // The key's file row id, after the box's prefix.
  if (sqlQuery("select s.key from settings s join files f on f.id = cast(substr(s.key, length(?1) + 1) as integer) "
               "where s.section = ?2 and substr(s.key, 1, length(?1)) = ?1 and f.boxId = ?3 and (f.name = ?4 or "
               "substr(f.name, 1, length(?4) + 1) = ?4 || '/')",
               {prefix, WAITING_RENAMES, boxId, path}, 0, 1) == 0)
    while (sqlNext()) keys.push_back(sqlText(0));
  (void)sqlFinish();
  // The keys were gathered first, so no row is deleted while the query over the same table is
  // still running.
  for (const std::string& key : keys) forgetWaitingRename(key);
  if (!keys.empty())
    VLOG(LL_INFO, numText(static_cast<int64_t>(keys.size())) + " renames waiting for their folder dropped: " + path +
                      " changed here first");
  return static_cast<int64_t>(keys.size());
}

void dropPendingRenamesAt(int64_t boxId, const std::string& path) {
  (void)dropWaitingRenamesAt(boxId, path);
  (void)dropHeldRenamesAt(boxId, path);
}

std::vector<ReadyRename> readyRenames(int64_t boxId, const std::string& boxName) {
  const std::string prefix = prefixOf(boxId);
  std::vector<std::string> folders;
  if (sqlQuery("select json_extract(value, '$.folder') from settings where section = ? and substr(key, 1, "
               "length(?)) = ? group by 1 order by min(rowid)",
               {WAITING_RENAMES, prefix, prefix}, 0, 1) == 0)
    while (sqlNext()) folders.push_back(sqlText(0));
  (void)sqlFinish();
  std::vector<ReadyRename> ready;
  for (const std::string& folder : folders) {
    if (pulledevent::folderMissing(boxName, folder)) continue;
    // The parse result is passed on unchecked, so the caller has to test kept before reading from
    // it.
    if (sqlQuery("select key, value from settings where section = ? and substr(key, 1, length(?)) = ? and "
                 "json_extract(value, '$.folder') is ? order by rowid",
                 {WAITING_RENAMES, prefix, prefix, folder}, 0, 1) == 0)
      while (sqlNext()) ready.push_back(ReadyRename{sqlText(0), jsonParse(sqlText(1))});
    (void)sqlFinish();
  }
  return ready;
}

void forgetWaitingRename(const std::string& key) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {WAITING_RENAMES, key});
}

void noticeWaitingRenames(int64_t boxId, const std::string& boxName) {
  const auto it = newlyWaiting.find(boxId);
  if (it == newlyWaiting.end()) return;
  // A copy, since erasing the entry would leave a reference into it dangling. With the entry gone,
  // the next pass counts from zero.
  const NewlyWaiting n = it->second;
  newlyWaiting.erase(it);
  VLOG(LL_WARN, numText(n.count) + " renames in " + boxName + " wait for their folder, " + boxName + "/" + n.example +
                    " among them");
  if (n.count == 1)
    noticeNotPlaced(boxName + "/" + n.example, appText(TEXT_FOLDER_NOT_THERE));
  else
    aevPush(AEV_NOTIFICATION, 0,
            appTextFmt(TEXT_RENAMES_WAIT,
                       {{"COUNT", numText(n.count)}, {"BOX", boxName}, {"FILE", boxName + "/" + n.example}}));
}
