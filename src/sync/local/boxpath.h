// Splits a path below the box root into box name and path in the box, keeping ignored and invalid names out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RegexPattern;

struct parsedPath {
  std::string path;      // given: the absolute path
  std::string boxName;   // result: the box folder's name; "" when the path was not parsed
  std::string filePath;  // result: the path in the box without a leading "/"; "" for the box folder itself
};

// Fills boxName and filePath of `parsed` from its path. Paths outside the box
// root, names matched by appState.ignorePattern (dropped silently) and names
// matched by appState.invalidNamePattern (with `notify` 1 also reported to
// the user as notice 124) leave both empty. Only a box name that is one valid
// path component and a valid box path (or "") are handed out. Returns 0.
int64_t parseFilePath(parsedPath& parsed, int64_t notify);

// 1 when the pattern matches the last component of `path` or of any folder
// between it and `root` (the root's own components are never tested), else 0.
// A missing or uncompiled pattern, an empty path or an empty root count as a
// match, so that a broken pattern stops synchronisation instead of letting
// everything through.
int64_t pathMatches(const RegexPattern* pattern, const std::string& path, const std::string& root);

// Whether a path in a box (relative, "/"-separated) has a component that the
// ignore pattern or the invalid-name pattern matches. Such names are never
// synchronised in either direction, whoever brings them: a pulled record of
// that name would have this client walk, compare and post its own local
// file of the name. A pattern that is not set matches nothing here.
bool isExcludedBoxPath(const std::string& path);

// Of the invalid names a scan of `folder` found now, those the user has not
// been told of yet: a name told stays untold while each later scan finds it
// again, and is told anew once a scan found it gone (renamed, removed) and a
// later one finds it back. Remembered for the whole run, by folder, from any
// folder thread. `forgetToldInvalidNames` starts over (for tests).
std::vector<std::string> invalidNamesToTell(const std::string& folder, const std::vector<std::string>& invalidNow);
void forgetToldInvalidNames();
