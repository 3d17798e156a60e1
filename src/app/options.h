#pragma once
// The option controls of the workflow, Reference and Settings pages, the
// preset actions and the names of single-file results.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/task.h"

namespace vlmr {

// The option setters, the OCIO and colour space choices, the reference
// link and the preset messages.
Task update_options(DesktopState& state, const Message& message);

// Reads a configuration's colour spaces and makes it current, keeping known
// spaces; a failure leaves everything but `ocio_error` and the status.
void apply_ocio_config(DesktopState& state, const std::filesystem::path& config);

// The file a single-file result goes to: the chosen file while nothing
// stands there, else "{base}_conv_{HHMMSS}.{ext}" (UTC time of `now`, in
// seconds since 1970) under its first free name in `output_parent` (the
// page's resolved output folder, or its error).
Result<std::filesystem::path> default_reference_output_path(
    const DesktopState& state, const Result<std::filesystem::path>& output_parent,
    std::int64_t now);

// default_reference_output_path with the folder of a new name created.
Result<std::filesystem::path> single_output_path(const DesktopState& state,
                                                 const Result<std::filesystem::path>& output_parent,
                                                 std::int64_t now);

// "mov" for the two ProRes codecs, "gif" for GIF, else "mp4".
std::string_view codec_file_extension(std::uint8_t codec);

// Seconds since 1970 now.
std::int64_t unix_seconds_now();

}  // namespace vlmr
