#pragma once

// File access shared by the reference caches: entries are only ever read
// through descriptors that refuse links and special files.

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/result.h"

namespace vlmr {

// The bytes of the regular file `path` when it holds at most `limit` bytes;
// nothing for a missing, linked, special or larger file.
std::optional<std::string> read_regular_file_up_to(const std::filesystem::path& path,
                                                   std::size_t limit);

// Whether something is at `path` (a dangling link counts).
bool path_present(const std::filesystem::path& path);

}  // namespace vlmr
