// The rows the windows list and look up: a box's members, the roles a member can be given, boxes and addresses, held boxes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One member row (users) as the members window shows it.
struct MemberRow {
  int64_t id = 0;
  std::string name, email, notes;  // notes as stored (packed while serverId is 0)
  int64_t roleId = 0, serverId = 0, state = 0;
};

// The box's members that still have a role, by name (letter case ignored):
// id, name, email, roleId and state of each. 0, or the query's code (the
// list is then empty).
[[nodiscard]] int64_t listBoxMembers(int64_t boxId, std::vector<MemberRow>& members);
// The member row `id`: 0, 98 when there is none, or the query's code.
[[nodiscard]] int64_t loadMemberRow(int64_t id, MemberRow& member);

// A role a member can be given: its id and the language text of its name.
struct RoleChoice {
  int64_t id = 0;
  int64_t langId = 0;
};
// The roles defined here (not by a server) except the owner's, cheapest
// first. 0, or the query's code (the list is then empty).
[[nodiscard]] int64_t listAssignableRoles(std::vector<RoleChoice>& roles);

// A box by id and folder name.
struct BoxChoice {
  int64_t id = 0;
  std::string name;
};
// Every box row (deleted ones too) by name, letter case ignored.
[[nodiscard]] int64_t listBoxesByName(std::vector<BoxChoice>& boxes);
// Every member address known here, each once, letter case ignored in the order.
[[nodiscard]] int64_t listMemberAddresses(std::vector<std::string>& emails);
// Address and name of every distinct (address, name) pair of the member rows, in the rows' order.
[[nodiscard]] int64_t listMemberContacts(std::vector<std::string>& emails, std::vector<std::string>& names);
// Whether the address (compared in lower case) is the owner's of the box.
bool isBoxOwnerAddress(int64_t boxId, const std::string& email);

// Whether a box row (deleted or not) holds exactly that folder name.
bool boxNameRecorded(const std::string& name);
// The name of the box row of that uid: 0, 98 when there is none, or the query's code.
[[nodiscard]] int64_t boxNameByUid(const std::string& uid, std::string& name);
// Name and microTime (0 while the provider never reported the box) of the
// box row `boxId`: 0, 98 when there is none, or the query's code; the
// values are left as they were unless 0.
[[nodiscard]] int64_t boxNameAndTime(int64_t boxId, std::string& name, int64_t& microTime);

// One box held here, with the owner's member row where there is one.
struct HeldBoxRow {
  std::string uid, name, description, ownerName;
  int64_t boxId = 0, microTime = 0;
  bool own = false;  // the owner's address is the one the user has in the box
};
// Every box row by name. 0, or the query's code.
[[nodiscard]] int64_t listHeldBoxes(std::vector<HeldBoxRow>& boxes);
