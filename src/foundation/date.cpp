/*
 * Turns a second count into UTC text with integer arithmetic alone, using no time zone or locale.
 */
#include "foundation/date.h"

#include <fmt/format.h>

namespace vlmr {

std::string format_utc_iso(std::uint64_t s) {
  if (s >= 253402300800ULL) return {};
  // Civil date from a day count (days from 0000-03-01 in 400-year eras).
  const std::uint64_t days = s / 86400;
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // Years start on 1 March, so a leap day comes last: for 2000-02-29, days 11016 gives era 4, doe
  // 146096, yoe 399, doy 365, mp 11, then day 29, month 2.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", year, month, day, (s / 3600) % 24,
                     (s / 60) % 60, s % 60);
}

}  // namespace vlmr
