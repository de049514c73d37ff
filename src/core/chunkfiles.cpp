/*
 * Recognises chunk files by name alone and picks one per number. Both folder readers accept names
 * through isChunkFileOf and settle duplicates by the smaller name, so the order in which readdir
 * returns the entries does not matter.
 */
#include "core/chunkfiles.h"

#include <dirent.h>

#include <memory>

#include "core/result.h"

namespace {

bool isHexDigits(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// An empty folder name means the current directory. The handle closes itself on every return path.
Dir openFolder(const std::string& folder) { return Dir(::opendir(folder.empty() ? "." : folder.c_str()), ::closedir); }

// The number of a chunk file name, 0 when it is none.
int64_t chunkNumberOf(std::string_view name) {
  const size_t sep = name.find('_');
  // At most 12 digits, so n cannot overflow below.
  if (sep == std::string_view::npos || sep == 0 || sep > 12) return 0;
  int64_t n = 0;
  for (char c : name.substr(0, sep)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  // The check rebuilds the prefix from n, which refuses leading zeros: "007_" reads as 7, whose
  // prefix is "7_".
  return n >= 1 && isChunkFileOf(name, n) ? n : 0;
}

}  // namespace

bool isChunkFileOf(std::string_view name, int64_t n) {
  const std::string prefix = std::to_string(n) + "_";
  return name.size() == prefix.size() + 40 && name.compare(0, prefix.size(), prefix) == 0 &&
         isHexDigits(name.substr(prefix.size()));
}

std::string findChunkFile(const std::string& folder, int64_t n, int64_t* error) {
  if (error) *error = 0;
  Dir dir = openFolder(folder);
  if (!dir) {
    if (error) *error = RC_CANNOT_READ;
    return "";
  }
  std::string found;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    // name only views the entry, which the next readdir may overwrite; found keeps a copy.
    if (isChunkFileOf(name, n) && (found.empty() || name < found)) found = name;
  }
  return found;
}

std::optional<std::map<int64_t, std::string>> listChunkFiles(const std::string& folder) {
  Dir dir = openFolder(folder);
  if (!dir) return std::nullopt;
  std::map<int64_t, std::string> chunks;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    const int64_t n = chunkNumberOf(name);
    if (n == 0) continue;
    auto [pos, added] = chunks.emplace(n, std::string(name));
    if (!added && name < pos->second) pos->second = name;
  }
  return chunks;
}
