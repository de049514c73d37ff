// The user's box list at the provider (read, changed and written back whole) and each box's invitation template.
#pragma once
#include <cstdint>
#include <string>

// Appends a box to the user's box list unless an entry has the same hex uid.
// 0 added or already listed; the write's code when it failed; the thread's
// last SDK error code when the list cannot be fetched.
[[nodiscard]] int64_t addToBoxList(const std::string& zuid, const std::string& uid, const std::string& name,
                                   const std::string& description, const std::string& data);
// Removes the first entry with that z-base-32 uid from the user's box list.
// Always 0 (failures are reported by the requests).
int64_t removeFromBoxList(const std::string& uid);

// The invitation text last used for the box; "" when none or on error.
std::string getBoxTemplate(int64_t boxId);
// Stores it. 1 written, 0 not.
int64_t setBoxTemplate(int64_t boxId, const std::string& text);
