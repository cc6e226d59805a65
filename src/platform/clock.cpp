/*
 * Splits one reading of the system clock into seconds and milliseconds, and turns seconds into UTC
 * calendar fields by arithmetic alone.
 */
#include "platform/clock.h"

#include <chrono>

namespace veldra::platform {

WallTime wall_clock_now() {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Otherwise `%` would yield negative millis.
  if (since < 0) return {};
  return {since / 1000, static_cast<int>(since % 1000)};
}

int64_t unix_seconds() { return wall_clock_now().seconds; }

UtcFields utc_fields(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  // floor, unlike duration_cast, rounds down before 1970 too: -1 gives 1969-12-31, and the rest is
  // 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return {static_cast<int>(date.year()),
          static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day())),
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count())};
}

}  // namespace veldra::platform
