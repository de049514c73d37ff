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
// The same text written over `out` (its room kept: a rescan writes one an entry).
void formatLocalDateInto(int64_t localDate, std::string& out);
// The local time now, in seconds (UTCToLocal(0)).
int64_t localNow();
// The clock part "hh:mm:ss" of a local date (the whole text when it has none).
std::string clockText(int64_t localSeconds);

// The microsecond count `microTime` (truncated toward zero to whole seconds)
// written with `mask`, without any zone conversion: %yyyy, %mm, %dd, %hh
// (00-23), %ii and %ss stand for the date's parts. "" for a moment outside
// the years 0001-9999, which a mask of four-digit years cannot show.
std::string formatMicroTime(int64_t microTime, const std::string& mask);

// Reads a UTC text "yyyy-mm-dd hh:mm:ss" into seconds since 1970; false when
// the text is not exactly such a date.
bool readUTCText(const std::string& text, int64_t* seconds);

// A stored UTC text "yyyy-mm-dd hh:mm:ss" in local time, in the same form;
// "" when the text is not such a date. 1970-01-01 00:00:00 is a date like any
// other here, not "now".
std::string UTCTextToLocal(const std::string& text);

// The microsecond count `microTime` (UTC, truncated toward zero to whole
// seconds) as local "yyyy-mm-dd hh:mm:ss": the same text as
// UTCTextToLocal(formatMicroTime(microTime, "%yyyy-%mm-%dd %hh:%ii:%ss")),
// without the text in between.
std::string microTimeToLocal(int64_t microTime);
