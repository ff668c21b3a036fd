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

// The date of a day counted from 1970-01-01 (the inverse of daysFromCivil).
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

// Only what msvcrt.dll has (the runtime mingw-w64 links): _localtime64, _timezone and _tzname. The
// offset is the broken-down local time read back as UTC, less the instant, which holds for any
// daylight rule. msvcrt converts no instant before 1970 (nor after 3000): there the zone's standard
// offset applies, and the calendar is worked out here.
LocalTime ToLocalTime(int64_t unixSeconds) {
  _tzset();
  __time64_t t = __time64_t(unixSeconds);
  LocalTime out;
  // The runtime keeps the result per thread; copy it out at once.
  if (const struct tm* p = _localtime64(&t); p != nullptr) {
    const struct tm local = *p;
    const int64_t asUTC = daysFromCivil(int64_t(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday) * 86400 +
                          int64_t(local.tm_hour) * 3600 + int64_t(local.tm_min) * 60 + local.tm_sec;
    out.offsetSeconds = asUTC - unixSeconds;
    const char* name = _tzname[local.tm_isdst > 0 ? 1 : 0];
    out.zone = name != nullptr ? name : "";
    out.year = int64_t(local.tm_year) + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    out.second = local.tm_sec;
    return out;
  }
  out.offsetSeconds = -int64_t(_timezone);  // _timezone counts seconds west of UTC
  out.zone = _tzname[0] != nullptr ? _tzname[0] : "";
  const int64_t local = unixSeconds + out.offsetSeconds;
  int64_t days = local / 86400, rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  civilFromDays(days, out.year, out.month, out.day);
  out.hour = int(rest / 3600);
  out.minute = int(rest / 60 % 60);
  out.second = int(rest % 60);
  return out;
}

}  // namespace ios::nskeyedarchiver
