#include <time.h>

#include <cstdlib>

#include "ios/nskeyedarchiver/localtime.h"

namespace ios::nskeyedarchiver {

LocalTime ToLocalTime(int64_t unixSeconds) {
  __time64_t t = __time64_t(unixSeconds);
  struct tm local {};
  LocalTime out;
  if (_localtime64_s(&local, &t) != 0) {
    _gmtime64_s(&local, &t);
    out.zone = "UTC";
  } else {
    // _get_timezone gives the standard bias west of UTC; daylight time adds an hour.
    long bias = 0;
    _get_timezone(&bias);
    out.offsetSeconds = -int64_t(bias) + (local.tm_isdst > 0 ? 3600 : 0);
    size_t len = 0;
    char name[64] = {};
    if (_get_tzname(&len, name, sizeof(name), local.tm_isdst > 0 ? 1 : 0) == 0) out.zone = name;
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
