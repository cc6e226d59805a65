#pragma once
// Wall-clock time in UTC, for log lines, file names and stamps.
#include <cstdint>

namespace veldra::platform {

// Now, as whole seconds since 1970 and the milliseconds within that second. A clock set
// before 1970 reads as the epoch.
struct WallTime {
  int64_t seconds = 0;
  int millis = 0;
};
WallTime wall_clock_now();
// Whole seconds since 1970 in UTC; 0 for a clock set before then.
int64_t unix_seconds();

// The calendar fields of `seconds` since 1970 in UTC (the proleptic Gregorian calendar).
struct UtcFields {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};
UtcFields utc_fields(int64_t seconds);

}  // namespace veldra::platform
