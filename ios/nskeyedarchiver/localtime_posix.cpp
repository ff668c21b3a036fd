/*
 * Breaks an instant down with the C library's reentrant calls, falling back to UTC when the local
 * conversion fails.
 */
#include <time.h>

#include "ios/nskeyedarchiver/localtime.h"

namespace ios::nskeyedarchiver {

LocalTime ToLocalTime(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm tm {};
  LocalTime out;
  if (localtime_r(&t, &tm) == nullptr) {
    gmtime_r(&t, &tm);
    out.zone = "UTC";
  } else {
    out.offsetSeconds = tm.tm_gmtoff;
    out.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  }
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  out.year = int64_t(tm.tm_year) + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  return out;
}

}  // namespace ios::nskeyedarchiver
