/*
 * Turns a Unix time into text in the machine's local time zone, or an empty string when
 * localtime_r cannot convert it.
 */
#include "sdk/creationdate.h"

#include <cstdio>
#include <ctime>

std::string formatCreationDate(int64_t unixSeconds) {
  const time_t when = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (!localtime_r(&when, &local)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}
