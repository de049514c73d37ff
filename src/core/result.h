// The result codes every module shares; a module's own constants are aliases of these.
#pragma once
#include <cstdint>

inline constexpr int64_t RC_OK = 0;
inline constexpr int64_t RC_TOO_SMALL = 68;     // a size query, or a buffer too small for the result
inline constexpr int64_t RC_CANNOT_READ = 69;   // a file or folder cannot be opened or read
inline constexpr int64_t RC_CANNOT_WRITE = 70;  // a file or folder cannot be written
inline constexpr int64_t RC_INVALID = 77;       // an argument or state that cannot be used (or nothing open); nothing was done
inline constexpr int64_t RC_NO_ROW = 98;        // what was asked for is not there
inline constexpr int64_t RC_STOPPED = 98;       // the program is ending; the work was left for the next run
inline constexpr int64_t RC_FAILURE = 99;       // any other failure, logged where it arose

// Stores `code` where `error` points, when it points anywhere.
inline void setErrorCode(int64_t* error, int64_t code) {
  if (error) *error = code;
}
