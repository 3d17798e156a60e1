#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace vlmr {

// A float as an integer the way every view and size calculation converts:
// the fraction is dropped toward zero, NaN gives 0, and values beyond the
// integer's range give its nearest end. Never undefined behaviour.
template <std::integral I>
constexpr I saturating_cast(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (value <= lo) return std::numeric_limits<I>::min();
  // `hi` may round up past the largest value (2^64 for 64 bits), so the
  // comparison is >=.
  if (value >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

}  // namespace vlmr
