// Key values (GDK's key symbols) the windows bind to shortcuts and read
// from key events.
#pragma once
#include <cstdint>

inline constexpr int64_t kKeyReturn = 0xff0d;   // GDK_KEY_Return
inline constexpr int64_t kKeyKpEnter = 0xff8d;  // GDK_KEY_KP_Enter
inline constexpr int64_t kKeyEscape = 0xff1b;   // GDK_KEY_Escape
