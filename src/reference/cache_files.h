#pragma once

// File access shared by the reference caches: entries are only ever read
// through descriptors that refuse links and special files.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// Whether something is at `path` (a dangling link counts).
bool path_present(const std::filesystem::path& path);

// The four fields of a manifest written either as a JSON array in field
// order or as an object with `names`; the texts of a missing field or a
// wrong shape name the record as "struct Manifest".
Result<std::array<nlohmann::json, 4>> manifest_fields(std::string_view text,
                                                      const std::array<const char*, 4>& names);

}  // namespace vlmr
