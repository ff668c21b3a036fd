#include <time.h>

#include <cstdlib>

#include "ios/nskeyedarchiver/localtime.h"

namespace ios::nskeyedarchiver {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Only what msvcrt.dll has (the runtime mingw-w64 links): _localtime64 and _tzname. The offset is
// the broken-down local time read back as UTC, less the instant, which holds for any daylight rule.
LocalTime ToLocalTime(int64_t unixSeconds) {
  _tzset();
  __time64_t t = __time64_t(unixSeconds);
  struct tm local {};
  LocalTime out;
  // The runtime keeps the result per thread; copy it out at once.
  if (const struct tm* p = _localtime64(&t); p != nullptr) {
    local = *p;
    const int64_t asUTC = daysFromCivil(int64_t(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
                          int64_t(local.tm_hour) * 3600 + int64_t(local.tm_min) * 60 + local.tm_sec;
    out.offsetSeconds = asUTC - unixSeconds;
    const char* name = _tzname[local.tm_isdst > 0 ? 1 : 0];
    out.zone = name != nullptr ? name : "";
  } else {
    if (const struct tm* g = _gmtime64(&t); g != nullptr) local = *g;
    out.zone = "UTC";
  }
  out.year = int64_t(local.tm_year) + 1900;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  return out;
}

}  // namespace ios::nskeyedarchiver
