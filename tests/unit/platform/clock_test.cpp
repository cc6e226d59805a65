// Calendar fields of UTC seconds, across leap days, century years and the last second
// a four-digit year can show.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <array>

namespace veldra::platform {
namespace {

TEST(Clock, UtcFieldsFollowTheGregorianCalendar) {
  struct Case {
    int64_t seconds;
    UtcFields want;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {31535999, {1970, 12, 31, 23, 59, 59}},
      {951782400, {2000, 2, 29, 0, 0, 0}},         // 2000 is a leap year
      {4107542399, {2100, 2, 28, 23, 59, 59}},     // 2100 is not
      {1700000000, {2023, 11, 14, 22, 13, 20}},
      {253402300799, {9999, 12, 31, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    const UtcFields u = utc_fields(c.seconds);
    EXPECT_EQ((std::array{u.year, u.month, u.day, u.hour, u.minute, u.second}),
              (std::array{c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute,
                          c.want.second}))
        << c.seconds;
  }
}

TEST(Clock, NowIsPastTheEpochWithMillisecondsInRange) {
  const WallTime now = wall_clock_now();
  EXPECT_GT(now.seconds, 1700000000);  // the machine's clock is set (after November 2023)
  EXPECT_GE(now.millis, 0);
  EXPECT_LT(now.millis, 1000);
}

}  // namespace
}  // namespace veldra::platform
