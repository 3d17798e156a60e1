#pragma once

// Record files: small state the engine writes whole and other runs read
// back, replaced in one rename and never read through a link or a pipe.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace vlmr {

// Replaces `target` in one rename: the text goes to a ".tmp" + 6 random
// characters file beside it (created exclusively with `mode`), is flushed to
// disk, then renamed over the target. On failure the old target is untouched
// and no temporary file is left. `before_rename`, when given, is the last
// check after the text is written: its error removes the temporary file and
// is returned (a cancel seen at the last moment).
Status write_file_atomic(const std::filesystem::path& target, std::string_view text,
                         unsigned mode = 0600,
                         const std::function<Status()>& before_rename = nullptr);

// Reads a record file another run wrote, never through a symbolic link and
// never blocking on a pipe. Nothing when the path is not a regular file or
// is larger than `limit`; a system error text when it cannot be opened or
// read (a missing file included).
Result<std::optional<std::string>> read_record_file(const std::filesystem::path& path,
                                                    std::size_t limit);

}  // namespace vlmr
