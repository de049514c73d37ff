/*
 * Reads members, roles and boxes from the database into plain rows, one statement per call. List
 * functions copy row after row and return what sqlFinishList makes of the query's code; lookups
 * read at most one row, finish the statement and return the code or a yes or no. Values must be
 * copied out before the statement is finished.
 */
#include "box/listing.h"

#include "store/db.h"
#include "store/dbconst.h"

// notes and serverId are not selected and keep their defaults here, so an empty notes says nothing
// about the stored row; loadMemberRow reads both.
int64_t listBoxMembers(int64_t boxId, std::vector<MemberRow>& members) {
  members.clear();
  const int64_t rc = sqlQuery(
      "select id, name, email, roleId, state from users where boxId = ? and roleId != ? order by name COLLATE NOCASE",
      {boxId, ROLE_REVOKED}, 1, 0);
  // A successful sqlQuery already stands on the first row, so the row is read before sqlNext moves
  // on; calling sqlNext first would lose it.
  for (bool more = rc == 0; more; more = sqlNext()) {
    MemberRow& m = members.emplace_back();
    m.id = sqlInt64(0);
    m.name = sqlText(1);
    m.email = sqlText(2);
    m.roleId = sqlInt64(3);
    m.state = sqlInt64(4);
  }
  return sqlFinishList(rc);
}

int64_t loadMemberRow(int64_t id, MemberRow& member) {
  const int64_t rc =
      sqlQuery("select name, email, roleId, notes, serverId, state from users where id = ?", {id}, 1, 0);
  if (rc == 0) {
    member.id = id;
    member.name = sqlText(0);
    member.email = sqlText(1);
    member.roleId = sqlInt64(2);
    member.notes = sqlText(3);
    member.serverId = sqlInt64(4);
    member.state = sqlInt64(5);
  }
  (void)sqlFinish();
  return rc;
}

int64_t listAssignableRoles(std::vector<RoleChoice>& roles) {
  roles.clear();
  // Server-defined roles (serverId set) are not offered; the owner's role
  // is never given away.
  const int64_t rc =
      sqlQuery("select id, boxLangId from roles where serverId is null and id != ? order by perms", {ROLE_OWNER}, 1, 0);
  for (bool more = rc == 0; more; more = sqlNext()) roles.push_back({sqlInt64(0), sqlInt64(1)});
  return sqlFinishList(rc);
}

int64_t listBoxesByName(std::vector<BoxChoice>& boxes) {
  boxes.clear();
  const int64_t rc = sqlQuery("select id, name from boxes order by name COLLATE NOCASE", {}, 1, 0);
  for (bool more = rc == 0; more; more = sqlNext()) boxes.push_back({sqlInt64(0), sqlText(1)});
  return sqlFinishList(rc);
}

// There is no filter on role or box, so addresses of revoked members are included.
int64_t listMemberAddresses(std::vector<std::string>& emails) {
  emails.clear();
  const int64_t rc = sqlQuery("select distinct email from users order by email COLLATE NOCASE", {}, 1, 0);
  for (bool more = rc == 0; more; more = sqlNext()) emails.push_back(sqlText(0));
  return sqlFinishList(rc);
}

// Appends without clearing, unlike the other lists. Each row adds to both vectors, so if they
// start with equal lengths, the same index gives an address and its name.
int64_t listMemberContacts(std::vector<std::string>& emails, std::vector<std::string>& names) {
  const int64_t rc = sqlQuery("select distinct email, name from users", {}, 1, 0);
  for (bool more = rc == 0; more; more = sqlNext()) {
    emails.push_back(sqlText(0));
    names.push_back(sqlText(1));
  }
  return sqlFinishList(rc);
}

// Only the argument is lowered, and it is not trimmed: surrounding spaces make the match fail. A
// failed query also gives false.
bool isBoxOwnerAddress(int64_t boxId, const std::string& email) {
  // The box model keeps addresses trimmed and in lower case (ASCII letters).
  const bool owner =
      sqlQuery("select id from users where boxId = ? and email = lower(?) and roleId = ?", {boxId, email, ROLE_OWNER},
               1, 0) == 0;
  (void)sqlFinish();
  return owner;
}

// False means no such row or a failed query; the two cannot be told apart here.
bool boxNameRecorded(const std::string& name) {
  // The name itself, bound: a name with pattern characters is only a name,
  // and a box whose folder is gone still holds its name.
  const bool found = sqlQuery("select id from boxes where name = ?", {name}) == 0;
  (void)sqlFinish();
  return found;
}

int64_t boxNameByUid(const std::string& uid, std::string& name) {
  const int64_t rc = sqlQuery("select name from boxes where uid = ?", {uid});
  if (rc == 0) name = sqlText(0);
  (void)sqlFinish();
  return rc;
}

int64_t boxNameAndTime(int64_t boxId, std::string& name, int64_t& microTime) {
  const int64_t rc = sqlQuery("select microTime, name from boxes where id = ?", {boxId});
  if (rc == 0) {
    microTime = sqlInt64(0);
    name = sqlText(1);
  }
  (void)sqlFinish();
  return rc;
}

int64_t listHeldBoxes(std::vector<HeldBoxRow>& boxes) {
  boxes.clear();
  // The role test stands in the join condition so that a box without an owner row is still listed.
  // For such a box the address comparison yields null, not 1, and own stays false. In a where
  // clause the test would drop the box.
  const int64_t rc = sqlQuery(
      "select b.uid, b.name, b.description, b.id, u.name, b.microTime, (b.email = u.email) as ownership "
      "from boxes b left join users u on b.id = u.boxId and u.roleId = ? order by b.name",
      {ROLE_OWNER}, 1, 0);
  for (bool more = rc == 0; more; more = sqlNext()) {
    HeldBoxRow& b = boxes.emplace_back();
    b.uid = sqlText(0);
    b.name = sqlText(1);
    b.description = sqlText(2);
    b.boxId = sqlInt64(3);
    b.ownerName = sqlText(4);
    b.microTime = sqlInt64(5);
    b.own = sqlInt64(6) == 1;
  }
  return sqlFinishList(rc);
}
