#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "ios/nskeyedarchiver/localtime.h"

namespace ios::nskeyedarchiver {
namespace {

// The zone of the process, from a TZ rule both C runtimes read the same way.
void setZone(const char* rule) {
#ifdef _WIN32
  _putenv_s("TZ", rule);
  _tzset();
#else
  setenv("TZ", rule, 1);
  tzset();
#endif
}

TEST(NskaLocalTime, StandardAndDaylightTimeOfARule) {
  struct Case {
    const char* rule;
    int64_t unixSeconds;
    LocalTime want;
  };
  const Case cases[] = {
      // 2021-01-15 12:00:00 UTC, winter: standard time five hours west.
      {"EST5EDT", 1610712000, {2021, 1, 15, 7, 0, 0, -5 * 3600, "EST"}},
      // 2021-07-15 12:00:00 UTC, summer: daylight time, an hour later.
      {"EST5EDT", 1626350400, {2021, 7, 15, 8, 0, 0, -4 * 3600, "EDT"}},
      // East of UTC, no daylight rule, across midnight and the year's end.
      {"JST-9", 1640962800, {2022, 1, 1, 0, 0, 0, 9 * 3600, "JST"}},
      // Half-hour offsets keep their minutes.
      {"IST-5:30", 0, {1970, 1, 1, 5, 30, 0, 5 * 3600 + 1800, "IST"}},
      // Before 1970, which msvcrt's _localtime64 refuses: a second before the epoch east of UTC,
      // and a winter day of 1968 west of it.
      {"JST-9", -1, {1970, 1, 1, 8, 59, 59, 9 * 3600, "JST"}},
      {"EST5EDT", -31536000, {1968, 12, 31, 19, 0, 0, -5 * 3600, "EST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " at " + std::to_string(c.unixSeconds));
    setZone(c.rule);
    LocalTime got = ToLocalTime(c.unixSeconds);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
    EXPECT_EQ(got.offsetSeconds, c.want.offsetSeconds);
#ifdef _WIN32
    // Wine's msvcrt keeps only two letters of a TZ rule's names where Windows keeps three.
    EXPECT_GE(got.zone.size(), 2u);
    EXPECT_EQ(c.want.zone.compare(0, got.zone.size(), got.zone), 0) << got.zone;
#else
    EXPECT_EQ(got.zone, c.want.zone);
#endif
  }
}

}  // namespace
}  // namespace ios::nskeyedarchiver
