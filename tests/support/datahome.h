// Test set-up of a fresh data folder with the crypto library loaded and this HOME's machine-bound key.
#pragma once
#include <string>

namespace vt {

// Loads the crypto library, derives the machine-bound key anew for the current
// HOME and points the data paths at `dataFolder` (the default folder below
// HOME when empty), creating it. Use inside SetUp with ASSERT_NO_FATAL_FAILURE.
void prepareDataFolder(const std::string& dataFolder = "");

}  // namespace vt
