#pragma once

#include <cstdint>
#include <string>

namespace vlmr {

// Seconds since the Unix epoch as "YYYY-MM-DDTHH:MM:SS.000Z"; empty from the
// year 10000 on, so every returned text has a four-digit year.
std::string format_utc_iso(std::uint64_t seconds);

}  // namespace vlmr
