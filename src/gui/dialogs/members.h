// The box members window: the members of one box, and what the user's own
// role allows with them (change name, notes and role, invite again, remove,
// invite a new one).
#pragma once
#include <cstdint>
#include <string>

#include "gui/model/members.h"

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
