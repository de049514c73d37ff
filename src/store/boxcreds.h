// Box credentials and the look-ups between a box's identifiers (local id, folder name, uid, provider record number).
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "store/dbconst.h"

// Boxes that threads working on their own (pull, push, websocket, folder and
// upload threads) leave alone: deleted ones and ones whose stored credentials
// are unusable. In SQL: "state & " + std::to_string(BOX_MASK_WORKER_SKIP) + " = 0".
inline constexpr int64_t BOX_MASK_WORKER_SKIP = BOX_DELETED | BOX_CREDS_BROKEN;

// The credentials of the user's own membership in one box. The caller sets
// boxId and calls loadBoxCredentials, which fills the rest.
struct BoxCredentials {
  int64_t boxId = 0;
  std::string providerUrl;   // with exactly one trailing "/"
  int64_t serverId = 0;      // 0 while the box is not yet at the provider
  std::string uid;           // z-base-32 uid
  std::string name;          // folder name of the box
  std::string description;
  std::string objectName;
  std::string boxKey;        // secret: never logged
  std::string email;         // the address the user authenticates with for this box
  std::string accessCode;    // secret: never logged
  int64_t userId = 0;        // users.id of the own member row
  int64_t userServerId = 0;  // users.serverId of the own member row (or its posting state)
  int64_t perms = 0;         // roles.perms of the own role
  int64_t roleId = 0;        // the own role; 5 is the owner
  int64_t state = 0;         // boxes.state
};

// Fills `creds` for creds.boxId from the box, the own member row (the users
// row whose email is boxes.email) and its role. 0 filled; 98 no such box, box
// marked deleted, own member row or its role missing; 99 SQL error. On 98 and
// 99 the record is left as it was. A box whose e-mail address or access code
// is unusable still loads (0); it is marked with BOX_CREDS_BROKEN in
// creds.state and through reportBrokenCredentials.
[[nodiscard]] int64_t loadBoxCredentials(BoxCredentials& creds);
// The same for threads that talk to the provider on their own: a box whose
// credentials are broken gives 98 (after being marked and reported as above).
[[nodiscard]] int64_t loadUsableBoxCredentials(BoxCredentials& creds);

// Marks the box's credentials as broken (BOX_CREDS_BROKEN in the database)
// and reports it once (application event 19 with the box id and name) the
// first time it is marked. Every place that finds broken credentials goes
// through here. In diagnostics mode it only logs at CRIT: nothing is marked
// or posted, so the diagnostics session goes on.
void reportBrokenCredentials(int64_t boxId, const std::string& boxName);

// Whether the stored e-mail address and access code can be used in a box request.
bool boxCredentialsUsable(const std::string& email, const std::string& accessCode);

// The provider URL with all trailing "/" removed and one "/" appended.
std::string normaliseProviderUrl(const std::string& url);

// The z-base-32 uid of an entry of the user's box list: its "zuid", or its
// "uid" (hex) converted when "zuid" is missing or empty.
std::string getBoxUidFromJson(const nlohmann::ordered_json& entry);
// boxes.uid of the box; "" when there is none or on error.
std::string getUidFromBoxId(int64_t boxId);
// The id of the box with that exact folder name that is not marked deleted;
// 0 when none, for an empty name, or on error.
int64_t getBoxId(const std::string& name);
// A new random 64-bit value as 16 hexadecimal characters (access codes,
// member codes).
std::string generateCode();
// The e-mail address of the box's member with role 5; "" when none or on error.
std::string getBoxOwner(int64_t boxId);
// Fills `map` with role id (decimal text) -> the role's boxLangId. Returns "".
std::string getRoleMap(std::map<std::string, int64_t>& map);
// The number of rows of boxes, deleted ones included.
int64_t countBoxes();
