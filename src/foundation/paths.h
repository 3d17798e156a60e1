#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// The per-user data folder; created by whoever writes into it.
std::filesystem::path state_dir();

// The OpenColorIO configuration in force; need not exist.
std::filesystem::path resolve_ocio_config();

// The folder of the running executable, when the system tells it.
std::optional<std::filesystem::path> executable_dir();

// The program's source folder as fixed at build time.
std::filesystem::path build_dir();

// An absolute path: one beginning with "/" as it is, any other joined to the
// current folder (no normalisation).
Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// A regular file at `path`, symbolic links followed.
bool is_regular_file_following_links(const std::filesystem::path& path);

// Whether an environment variable is present, also with an empty value.
std::optional<std::string> env_value(const char* name);

// Paths compared component by component: repeated and trailing separators
// and inner "." components make no difference; no file-system lookup.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vlmr
