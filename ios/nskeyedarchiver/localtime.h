// Broken-down local time for the text forms of dates.
#pragma once

#include <cstdint>
#include <string>

namespace ios::nskeyedarchiver {

struct LocalTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t offsetSeconds = 0;  // east of UTC
  std::string zone;           // abbreviation, such as "CET"
};

// The local time of a point given in seconds since 1970-01-01 UTC.
LocalTime ToLocalTime(int64_t unixSeconds);

}  // namespace ios::nskeyedarchiver
