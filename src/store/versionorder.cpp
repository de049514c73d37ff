/*
 * Composes the version conditions from one row comparison, so that the newest-version queries
 * share a single order. Aliases and column lists go into the text as they are and must come from
 * code. The inner queries use the alias "later", which callers must not pass themselves.
 */
#include "store/versionorder.h"

#include "store/db.h"

namespace {

// Row values compare from left to right: (5, 1, 9) comes before (5, 2, 1).
std::string key(std::string_view alias) {
  const std::string a(alias);
  return "(" + a + ".microTime, " + a + ".nodeId, " + a + ".serverId)";
}

}  // namespace

std::string sqlVersionAfter(std::string_view a, std::string_view b) {
  const std::string x(a), y(b);
  return "(" + x + ".serverId > 0 and " + y + ".serverId > 0 and " + key(a) + " > " + key(b) + ")";
}

std::string sqlNoLaterVersion(std::string_view v) {
  const std::string x(v);
  return "not exists (select 1 from versions later where later.fileId = " + x + ".fileId and " +
         sqlVersionAfter("later", v) + ")";
}

std::string sqlNoLaterWork(std::string_view v) {
  const std::string x(v);
  return "not exists (select 1 from versions later where later.fileId = " + x + ".fileId and (" +
         sqlVersionAfter("later", v) + " or (later.serverId <= 0 and later.id > " + x + ".id)))";
}

// Several rows can pass: with the newest numbered version at id 20 and an unnumbered one at id 10,
// both do, and the descending id picks 20.
std::string sqlNewestWork(std::string_view columns, std::string_view fileId) {
  return "select " + std::string(columns) + " from versions v where v.fileId = " + std::string(fileId) + " and " +
         sqlNoLaterWork("v") + " order by v.id desc limit 1";
}

std::string sqlVersionOrder(std::string_view alias) {
  const std::string a(alias);
  return a + ".microTime, " + a + ".nodeId, " + a + ".serverId, " + a + ".id";
}

int64_t fileWhoseNewestIs(const std::string& objectName) {
  int64_t fileId = -1;
  if (sqlQuery("select v.fileId from versions v where v.objectName = ? and v.serverId > 0 and " +
                   sqlNoLaterVersion("v"),
               {objectName}, 1, 1) == 0)
    fileId = sqlInt64(0);
  (void)sqlFinish();
  return fileId;
}
