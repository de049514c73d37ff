/*
 * Reads a box's stored credentials through the calling thread's database connection and keeps the
 * box's broken mark in step with them. loadBoxCredentials judges what it read: unusable values go
 * through reportBrokenCredentials, which sets the bit and posts one event, and a later load that
 * finds good values clears it, so a new failure is reported again. Each function that queries
 * first ends the query open on that connection, so none may be called while the caller is still
 * reading rows.
 */
#include "store/boxcreds.h"

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/log.h"
#include "core/strings.h"
#include "crypto/randomhex.h"
#include "crypto/recode.h"
#include "store/db.h"

namespace {

// Marks or unmarks the box's broken-credentials bit (see
// reportBrokenCredentials for the marking).
void noteCredentialsState(BoxCredentials& creds, bool usable) {
  const std::string bit = std::to_string(BOX_CREDS_BROKEN);
  if (usable) {
    if (creds.state & BOX_CREDS_BROKEN) {
      (void)sqlExec("update boxes set state = state & ~" + bit + " where id = ?", {creds.boxId});
      creds.state &= ~BOX_CREDS_BROKEN;
    }
    return;
  }
  bool empty = creds.email.empty() || creds.accessCode.empty();
  VLOG(LL_CRIT, "box credentials of " + creds.name + (empty ? " are empty" : " are invalid"));
  if (!(creds.state & BOX_CREDS_BROKEN)) reportBrokenCredentials(creds.boxId, creds.name);
  // Set even in diagnostics mode, where the database row stays unmarked, so
  // loadUsableBoxCredentials still refuses the box.
  creds.state |= BOX_CREDS_BROKEN;
}

}  // namespace

void reportBrokenCredentials(int64_t boxId, const std::string& boxName) {
  // Diagnostics mode is there to collect what went wrong: the box is left
  // unmarked (a later normal run still reports it) and nothing is posted, so
  // the session goes on to its archive.
  if (appState.diagnosticsMode) {
    VLOG(LL_CRIT, "ignoring broken credentials of box " + boxName + " for diagnostics");
    return;
  }
  const std::string bit = std::to_string(BOX_CREDS_BROKEN);
  // The first marking reports the box to the user; later loads and requests
  // of the same box stay quiet, so a box whose credentials were stored broken
  // costs one notice, not one per request.
  int64_t rc =
      sqlExec("update boxes set state = state | " + bit + " where id = ? and state & " + bit + " = 0", {boxId});
  // The update matches only an unmarked row, so when two threads find the same box broken, one
  // sees a change and posts.
  if (rc == 0 && sqlChanges() > 0) aevPush(AEV_BROKEN_CREDENTIALS, boxId, boxName);
}

// The access code need only be present; the address must also pass CheckEmail, where 0 means
// accepted.
bool boxCredentialsUsable(const std::string& email, const std::string& accessCode) {
  return !email.empty() && !accessCode.empty() && CheckEmail(email, false) == 0;
}

// "a//" and "a" both become "a/"; an empty URL becomes "/".
std::string normaliseProviderUrl(const std::string& url) {
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/";
}

int64_t loadBoxCredentials(BoxCredentials& creds) {
  int64_t rc = sqlQuery(
      "select b.serverId, b.uid, b.name, b.description, b.objectName, b.boxKey, b.accessCode, u.id, "
      "b.providerUrl, u.serverId, u.email, b.state, r.perms, u.roleId from boxes b, users u, roles r "
      "where b.id = ? and b.id = u.boxId and b.email = u.email and u.roleId = r.id and b.state & " +
          std::to_string(BOX_DELETED) + " = 0",
      {creds.boxId}, 1, 0);
  if (rc != 0) return rc;
  BoxCredentials c;
  c.boxId = creds.boxId;
  c.serverId = sqlInt64(0);
  c.uid = sqlText(1);
  c.name = sqlText(2);
  c.description = sqlText(3);
  c.objectName = sqlText(4);
  c.boxKey = sqlText(5);
  c.accessCode = sqlText(6);
  c.userId = sqlInt64(7);
  c.providerUrl = normaliseProviderUrl(sqlText(8));
  c.userServerId = sqlInt64(9);
  c.email = sqlText(10);
  c.state = sqlInt64(11);
  c.perms = sqlInt64(12);
  c.roleId = sqlInt64(13);
  // The columns are copied by now. Ending the query first keeps its read snapshot from blocking
  // the update that noteCredentialsState may run.
  sqlFinish();
  noteCredentialsState(c, boxCredentialsUsable(c.email, c.accessCode));
  creds = std::move(c);
  return 0;
}

int64_t loadUsableBoxCredentials(BoxCredentials& creds) {
  BoxCredentials c;
  // Loaded into a separate record, so a refused box leaves the caller's untouched.
  c.boxId = creds.boxId;
  int64_t rc = loadBoxCredentials(c);
  if (rc != 0) return rc;
  if (c.state & BOX_CREDS_BROKEN) return DB_NO_ROW;
  creds = std::move(c);
  return 0;
}

std::string getBoxUidFromJson(const nlohmann::ordered_json& entry) {
  auto member = [&](const char* key) -> std::string {
    if (!entry.is_object()) return "";
    auto it = entry.find(key);
    // get<std::string> throws on a number or null, hence the type check; such a member counts as
    // missing.
    return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string zuid = member("zuid");
  if (!zuid.empty()) return zuid;
  int64_t error = 0;
  return hexToZBase32(member("uid"), &error);
}

std::string getUidFromBoxId(int64_t boxId) {
  if (sqlQuery("select uid from boxes where id = ?", {boxId}, 1, 0) != 0) return "";
  std::string uid = sqlText(0);
  sqlFinish();
  return uid;
}

int64_t getBoxId(const std::string& name) {
  if (name.empty()) return 0;
  if (sqlQuery("select id from boxes where name = ? and state & " + std::to_string(BOX_DELETED) + " = 0", {name},
               0, 0) != 0)
    return 0;
  // With firstRow 0 the query has not stepped yet: sqlNext fetches the row, or returns false for
  // an unknown name.
  int64_t id = sqlNext() ? sqlInt64(0) : 0;
  sqlFinish();
  return id;
}

std::string generateCode() {
  int64_t error = 0;
  return GenerateRandomHEX(64, &error);
}

std::string getBoxOwner(int64_t boxId) {
  if (sqlQuery("select email from users where boxId = ? and roleID = " + std::to_string(ROLE_OWNER), {boxId}, 1,
               0) != 0)
    return "";
  std::string email = sqlText(0);
  sqlFinish();
  return email;
}

// The map is not cleared first: entries under other keys stay, and a failed query adds nothing.
std::string getRoleMap(std::map<std::string, int64_t>& map) {
  (void)sqlQuery("select id, boxLangId from roles", {}, 0, 0);
  while (sqlNext()) map[std::to_string(sqlInt64(0))] = sqlInt64(1);
  sqlFinish();
  return "";
}

int64_t countBoxes() {
  (void)sqlQuery("select count(*) from boxes", {}, 0, 0);
  // A failed query also gives 0, so 0 does not prove the table empty.
  int64_t n = sqlNext() ? sqlInt64(0) : 0;
  sqlFinish();
  return n;
}
