// The executable bit of a box entry: mapped between the file mode on disk and the shared `perms` of its row.
#pragma once
#include <cstdint>
#include <string>

// Bits of files.perms that the mapping reads or writes.
inline constexpr int64_t PERM_EXECUTABLE = 0x100;
inline constexpr int64_t PERM_FILE = 0x2000;
inline constexpr int64_t PERM_FOLDER = 0x4000;
inline constexpr int64_t PERM_TRASHED = 0x800000;
inline constexpr int64_t PERM_EXEC_KNOWN = 0x2000000;

// The perms that describe the entry at `path` (below the setting boxRoot) on
// disk, starting from the row's `perms` (0 without a row): 0x4000 for a
// folder, else 0x2000 with 0x100 when the owner may execute it; 0x2000000
// always; every other bit kept. A symbolic link is described by itself and
// never followed. Never fails: an entry whose mode cannot be read (or a path
// that is not a usable box path) counts as a plain, non-executable file.
int64_t getFilePerms(const std::string& path, int64_t perms);
// The same mapping from a mode already read with lstat (the folder scans read
// each entry once and take size, date and mode from that one status).
int64_t filePermsOfMode(uint32_t mode, int64_t perms);

// Sets or clears the three execute bits of the file at `path` (below boxRoot)
// to match bit 0x100 of `perms`. A folder keeps its mode, and a symbolic link
// is left alone (logged): the change never reaches anything through a link.
// 0 nothing had to change or the change was made; 85 it cannot be made.
[[nodiscard]] int64_t setFilePerms(const std::string& path, int64_t perms);

// 1 when the two values agree for synchronisation: both lack 0x2000000, or
// both have it and agree on 0x100. Folder, file and trash bits never count.
int64_t samePermClass(int64_t a, int64_t b);
