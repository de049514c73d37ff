// Writing files that hold secrets: owner-only mode, a temporary name, and a rename into place.
#pragma once
#include <string>

// Writes `content` to a new temporary file (mode 0600) beside `path`, syncs it
// and renames it over `path`, so that the old file stays whole until the new
// one is complete. true on success; on failure nothing at `path` changed and
// *why (when given) says what failed.
bool saveSecretFile(const std::string& path, const std::string& content, std::string* why = nullptr);
