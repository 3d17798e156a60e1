/*
 * Tells whether a path is occupied and splits the JSON text of a four-field manifest into raw
 * values, leaving the check of each value's type to the caller.
 */
#include "reference/cache_files.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"

namespace vlmr {

// Uses lstat so that a link is looked at itself; a failure of the call for another cause also
// reads as absent.
bool path_present(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::array<nlohmann::json, 4>> manifest_fields(std::string_view text,
                                                      const std::array<const char*, 4>& names) {
  auto parsed = parse_json(text, true);
  if (!parsed) return std::move(parsed).take_error();
  const nlohmann::json& value = *parsed;
  if (value.is_array()) {
    if (value.size() != 4)
      return fail(
          fmt::format("invalid length {}, expected struct Manifest with 4 elements", value.size()));
    return std::array<nlohmann::json, 4>{value[0], value[1], value[2], value[3]};
  }
  if (!value.is_object()) return fail(json_invalid_type_text(value, "struct Manifest"));
  // These checks must come before the lookups below, because operator[] on a const object needs
  // the key to exist.
  for (const char* key : names)
    if (!value.contains(key)) return fail(fmt::format("missing field `{}`", key));
  return std::array<nlohmann::json, 4>{value[names[0]], value[names[1]], value[names[2]],
                                       value[names[3]]};
}

}  // namespace vlmr
