// The box uid: the SHA-1 of a box's provider URL and server id, in z-base-32 (stored) or hex (box lists, invitations).
#pragma once
#include <cstdint>
#include <string>

inline constexpr int64_t BOX_UID_HEX = 20;      // 40 hexadecimal characters
inline constexpr int64_t BOX_UID_ZBASE32 = 21;  // 32 z-base-32 characters

// The uid of the box `serverId` at `providerUrl` ("" = the setting
// providerUrl), hashed exactly as given. Empty when the crypto library fails.
std::string makeBoxUid(int64_t serverId, const std::string& providerUrl, int64_t form);
