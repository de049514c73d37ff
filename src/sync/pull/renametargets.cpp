#include "sync/pull/renametargets.h"

#include <atomic>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"

// Kept in the settings section RENAME_TARGETS, one entry a target:
// "<boxId>|<target>" -> "<file row id>", so that a path is looked up by its
// key, and the targets of a row by the section's index on the value.
namespace {

std::atomic<uint64_t> targetWrites{0};
thread_local KeptBoxFact targetsPresence;

std::string keyOf(int64_t boxId, const std::string& target) { return numText(boxId) + "|" + target; }

// false only when the box is known to have no target at all: the pull of a
// box without any makes no look-up per record.
bool boxMayHaveTargets(int64_t boxId) {
  const std::string prefix = numText(boxId) + "|";
  return keptBoxFact(targetsPresence, boxId, targetWrites.load(),
                     "select exists (select 1 from settings where section = ? and substr(key, 1, length(?)) = ?)",
                     {RENAME_TARGETS, prefix, prefix});
}

// The row a target of the box names, and that row's live path here; 0 when none.
int64_t rowOfTarget(int64_t boxId, const std::string& target, std::string* rowPath) {
  int64_t row = 0;
  if (sqlQuery("select f.id, f.name from settings s join files f on f.id = cast(s.value as integer) where s.section = "
               "? and s.key = ? and f.boxId = ? and 0 = f.perms & " +
                   numText(FILE_PERM_DELETED),
               {RENAME_TARGETS, keyOf(boxId, target), boxId}, 1, 1) == 0) {
    row = sqlInt64(0);
    if (rowPath) *rowPath = sqlText(1);
  }
  (void)sqlFinish();
  return row;
}

}  // namespace

void noteTargetNotMade(int64_t boxId, int64_t fileRowId, const std::string& to) {
  if (to.empty() || fileRowId <= 0) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {RENAME_TARGETS, keyOf(boxId, to), numText(fileRowId)});
  targetWrites.fetch_add(1);
}

void forgetTargetsOf(int64_t boxId, int64_t fileRowId) {
  if (!boxMayHaveTargets(boxId)) return;
  const std::string prefix = numText(boxId) + "|";
  // The section as a literal, so that its partial index on the value serves.
  (void)sqlExec(std::string("delete from settings where section = '") + RENAME_TARGETS +
                    "' and value = ? and substr(key, 1, length(?)) = ?",
                {numText(fileRowId), prefix, prefix});
  if (sqlChanges() > 0) targetWrites.fetch_add(1);
}

void forgetTargetsAt(int64_t boxId, const std::string& path) {
  const std::string prefix = numText(boxId) + "|";
  (void)sqlExec("delete from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 and value in (select "
                "cast(id as text) from files where boxId = ?3 and (name = ?4 or substr(name, 1, length(?4) + 1) = ?4 "
                "|| '/'))",
                {RENAME_TARGETS, prefix, boxId, path});
  if (sqlChanges() > 0) {
    targetWrites.fetch_add(1);
    VLOG(LL_VERB, "Targets of renames not made here forgotten: " + path + " changed here first");
  }
}

bool namesRowHere(int64_t boxId, int64_t fileRowId, const std::string& rowPath, const std::string& named) {
  if (named == rowPath) return true;
  if (named.empty() || !boxMayHaveTargets(boxId)) return false;
  if (rowOfTarget(boxId, named, nullptr) == fileRowId) return true;
  return pathHere(boxId, named) == rowPath;
}

std::string pathHere(int64_t boxId, const std::string& named) {
  if (named.empty() || !boxMayHaveTargets(boxId)) return named;
  // The nearest folder on the way that the box names by a target not made here.
  for (size_t slash = named.rfind('/'); slash != std::string::npos && slash > 0;
       slash = named.rfind('/', slash - 1)) {
    std::string folderHere;
    if (rowOfTarget(boxId, named.substr(0, slash), &folderHere) != 0 && !folderHere.empty())
      return folderHere + named.substr(slash);
  }
  return named;
}
