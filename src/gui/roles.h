// The role choice list of the invite and members windows.
#pragma once
#include <cstdint>

// Fills the combo box with the roles a member can be given (never the
// owner's), cheapest first, each item's data its role id, and selects the
// item of roleId (the first item when it is not there, -1 among them).
// Reads through the calling thread's own database connection. 0.
int64_t loadRoles(int64_t widget, int64_t roleId);
