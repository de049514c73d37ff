// The box members window: the members of one box, and what the user's own
// role allows with them (change name, notes and role, invite again, remove,
// invite a new one).
#pragma once
#include <cstdint>
#include <string>

// Which of the window's controls the user may use for the member shown.
struct MemberControls {
  bool invite = false;    // "Invite user..." (a new member)
  bool reInvite = false;  // "Invite again"
  bool remove = false;    // "Remove member"
  bool roles = false;     // the role selector
  bool fields = false;    // the name and notes fields
  bool save = false;      // "Save", once something was changed
};
// The user's role's permission bits `perms`; the member shown is the owner,
// is the user, or there is no member to show.
MemberControls memberControls(int64_t perms, bool owner, bool self, bool anyMember);

// Fills the list with the box's members (not the removed ones), by name: name
// ("(Owner)" added for the owner), address, and "✔" for the owner and who
// accepted; each entry's data is its member row id. The number of entries.
int64_t loadMembers(int64_t boxId, int64_t list);
// Selects the first entry whose data is `value`, else the first entry. 0.
int64_t selectByItemData(int64_t widget, int64_t value);
// The three columns at 43 %, 43 % and 8 % of the list's width. 0.
int64_t sizeMemberColumns(int64_t list);

// The window: 0 when closed, 99 when it cannot be built; a box id below 1
// only logs.
int64_t wBoxMembers(int64_t parent, int64_t boxId, const std::string& boxName);
