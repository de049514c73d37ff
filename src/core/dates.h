// Conversion of dates (signed seconds since 1970) between UTC and the local wall clock.
#pragma once
#include <cstdint>
#include <string>

// A local date is the local wall-clock time written as if it were UTC.

// The UTC date `date` (0 for now) as a local date: date plus the local zone's
// offset (daylight saving included) at that moment.
int64_t UTCToLocal(int64_t date);

// The local date `date` (0 for the current local time) as a UTC date: date
// minus the zone's offset at the moment given by reading date as UTC. Around a
// daylight-saving change that offset can be the neighbouring one; callers
// accept the hour.
int64_t LocalToUTC(int64_t date);

// The local clock in whole seconds times 1000000: the form the windows store
// times in (the last look at the history, the time of a notice).
int64_t microNow();

// A local date as "yyyy-mm-dd hh:mm:ss" ("" when it cannot be shown).
std::string FormatLocalDate(int64_t localDate);
