/*
 * Checks that seconds since the Unix epoch become UTC text with milliseconds of .000, up to the
 * last second of year 9999; later values give an empty string.
 */
#include "foundation/date.h"

#include <gtest/gtest.h>

namespace vlmr {
namespace {

TEST(FormatUtcIso, CalendarTable) {
  // 2100 is no leap year, so its 28 February runs straight into 1 March, while 2000 has a 29th.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {951868799, "2000-02-29T23:59:59.000Z"},
      {4107542400, "2100-03-01T00:00:00.000Z"},
      {4107542399, "2100-02-28T23:59:59.000Z"},
      {1798761599, "2026-12-31T23:59:59.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, ""},
      {UINT64_MAX, ""},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_utc_iso(seconds), text) << seconds;
}

}  // namespace
}  // namespace vlmr
