// Widget and window numbers carried through GLib's user-data pointers.
#pragma once
#include <glib.h>

#include <cstdint>

inline gpointer toPtr(int64_t n) { return reinterpret_cast<gpointer>(static_cast<intptr_t>(n)); }
inline int64_t fromPtr(gpointer p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }
