#pragma once
// Names of new result files: free candidates beside existing ones and user
// text made safe as a file name. Shared by the command line and the desktop.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// How many candidates of one name are tried before giving up.
inline constexpr std::uint32_t kMaxOutputCandidates = 10000;

// Whether anything (a dangling link included) stands at `path`. A lookup
// that fails for another reason than a missing entry counts as free when
// `stat_error_counts_as_free`, else it fills `error` (when given).
bool output_path_taken(const std::filesystem::path& path, bool stat_error_counts_as_free,
                       std::string* error);

// The n-th candidate of a file name: n = 1 is the name itself; later ones
// put "_n" before the extension, or before a trailing frame number.
std::string unique_output_name(const std::string& name, std::uint32_t n);

// The first candidate of `name` in `folder` at which nothing (not even a
// dangling link) stands.
Result<std::filesystem::path> next_free_output_path(const std::filesystem::path& folder,
                                                    const std::string& name);

// User text made safe as a file name: control characters, '"' and
// * / : < > ? \ | become "_", trailing "." and " " go, "converted" for
// nothing left.
std::string sanitized_file_name(std::string_view text);

}  // namespace vlmr
