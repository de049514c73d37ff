// Checks for names and paths that come from outside (the provider, invitations, markers) before they become file paths.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct stat;  // <sys/stat.h>

// A box path: relative, "/"-separated, no empty, "." or ".." component, no NUL
// or other control character (below 0x20, and 0x7F).
bool isValidBoxPath(std::string_view path);

// An object name issued by the provider: 12 to 128 of A-Z a-z 0-9 "_" "-",
// and not all digits.
bool isValidObjectName(std::string_view name);

// A cipher recipe: "cbc-aes-256|" followed by exactly 32 hex digits.
bool isValidCipherRecipe(std::string_view recipe);

// Result codes of joinInsideRoot.
enum SafePathResult : int64_t {
  SP_OK = 0,
  SP_INVALID = 77,  // the relative path is not a valid box path
  SP_ESCAPES = 99,  // an existing component leads out of the root (symbolic link)
};

// Joins a relative box path to `root` into `out` (root + "/" + rel) after
// checking the path and every component that already exists on disk: none may
// resolve outside the root. A last component that is itself a symbolic link is
// refused too when it points outside, unless `leafMayBeLink` is set (for
// callers that remove or replace the link itself, never write through it).
// The check is made at call time; it does not guard against a tree that is
// changed concurrently by someone else: what writes, renames or makes
// folders there goes through core/heldfolder.h, which does. With `leaf`, a joined path that exists
// has its lstat there (the walk looked at it anyway); st_mode is 0 when it
// does not exist.
[[nodiscard]] int64_t joinInsideRoot(const std::string& root, std::string_view rel, std::string* out,
                                     bool leafMayBeLink = false, struct stat* leaf = nullptr);

// A folder name a box may have: one path component, not "." or "..", no "/"
// or control character, and not matched by the invalid-name pattern.
bool isValidBoxName(std::string_view name);
