// What applying one pulled record gives: stored, refused, left out, held, or the machine's stop.
#pragma once
#include <cstdint>

// Results of the record operations.
inline constexpr int64_t PULL_ABORT = 0;    // the machine's stop (quitting, no room, no box folder): the pass ends
inline constexpr int64_t PULL_APPLIED = 1;  // stored
inline constexpr int64_t PULL_REFUSED = 2;  // unusable: not stored, remembered as refused, the pull goes on
inline constexpr int64_t PULL_IGNORED = 3;  // unusable and without numbers a pull could ask past: left out
inline constexpr int64_t PULL_HELD = 4;     // not yet: kept whole and tried again once its cause goes (heldrecords.h)
