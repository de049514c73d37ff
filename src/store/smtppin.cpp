#include "store/smtppin.h"

#include "store/db.h"

namespace {
// One row per server in the settings table; the settings file keeps its own keys.
const char* const kSection = "smtpPinnedKey";
}  // namespace

std::string smtpPinnedKey(const std::string& smtpServer) {
  if (smtpServer.empty()) return "";
  if (sqlQuery("select value from settings where section = ? and key = ?", {kSection, smtpServer}, 1, 1) != 0)
    return "";
  std::string pin = sqlText(0);
  sqlFinish();
  return pin;
}

int64_t setSmtpPinnedKey(const std::string& smtpServer, const std::string& pin) {
  int64_t rc = sqlExec("delete from settings where section = ? and key = ?", {kSection, smtpServer});
  if (rc != 0 || pin.empty()) return rc;
  return sqlExec("insert into settings (section, key, value) values (?, ?, ?)", {kSection, smtpServer, pin});
}
