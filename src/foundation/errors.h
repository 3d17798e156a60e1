#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vlmr {

// An operating-system error as "{description} (os error {number})", the one
// form every file-system failure is shown in.
std::string io_error_text(int error_number);
std::string io_error_text(const std::error_code& error);

// The error of the last failed system call.
std::string last_io_error_text();

// The same, naming the path the failed call concerned:
// "{description} (os error {number}): {path}" (the path as lossy UTF-8).
std::string io_error_text(int error_number, const std::filesystem::path& path);
std::string io_error_text(const std::error_code& error, const std::filesystem::path& path);
std::string last_io_error_text(const std::filesystem::path& path);

// A path that cannot be written as text (JSON, reports, tool arguments).
inline constexpr std::string_view kInvalidUtf8PathText = "path contains invalid UTF-8 characters";
// The same, naming the path with its invalid bytes shown as U+FFFD.
std::string invalid_utf8_path_text(std::string_view path);

// "{} at line {} column {}", or the bare message when there is no position
// (line 0).
std::string json_error_text(std::string_view message, std::size_t line, std::size_t column);

}  // namespace vlmr
