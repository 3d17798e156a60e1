#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/translate.h"

namespace vlmr {

// The first n characters (Unicode scalar values) and "…" when the text is
// longer; otherwise the text unchanged.
std::string ellipsize(std::string_view text, std::size_t n);

// Fixed (key, Korean label) tables of the views, labels translated into
// the interface language; keys and order unchanged.
template <std::size_t N>
std::array<std::pair<std::string_view, std::string>, N> localize_labels(
    const std::array<std::pair<std::string_view, std::string_view>, N>& labels,
    std::uint8_t language) {
  std::array<std::pair<std::string_view, std::string>, N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = {labels[i].first, translate(language, labels[i].second)};
  return out;
}

inline std::array<std::pair<std::string_view, std::string>, 3> localize_labels3(
    const std::array<std::pair<std::string_view, std::string_view>, 3>& labels,
    std::uint8_t language) {
  return localize_labels<3>(labels, language);
}

}  // namespace vlmr
