// Ways the user's trash cannot take a file, each with how to undo it: for tests of what a move that fails leaves behind.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace vt {

struct UnusableTrash {
  const char* name;
  int err;  // what a move into the trash fails with
  std::function<void()> spoil, mend;
};

// For the trash folder `trash` (~/.local/share/Trash below the test's HOME):
// a regular file in its place, and a trash whose folders are read-only. The
// read-only one refuses root only on a thread that gave up root's right to
// write into any folder (support/nooverride.h), and on the threads it starts
// afterwards. A full disk is not among them: nothing here can fill one.
inline std::vector<UnusableTrash> unusableTrashes(const std::string& trash) {
  const std::vector<std::string> folders = {trash + "/files", trash + "/info", trash};
  return {
      {"a file in its place", ENOTDIR,
       [trash] {
         std::filesystem::create_directories(std::filesystem::path(trash).parent_path());
         writeFile(trash, "a file where the trash folder belongs");
       },
       [trash] { std::filesystem::remove(trash); }},
      {"read-only", EACCES,
       [folders] {
         std::filesystem::create_directories(folders[0]);
         std::filesystem::create_directories(folders[1]);
         for (const std::string& f : folders) ASSERT_EQ(::chmod(f.c_str(), 0555), 0) << f;
       },
       [folders] {
         for (const std::string& f : folders) ASSERT_EQ(::chmod(f.c_str(), 0700), 0) << f;
       }},
  };
}

}  // namespace vt
