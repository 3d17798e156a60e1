#pragma once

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

// "{} at line {} column {}", or the bare message when there is no position
// (line 0).
std::string json_error_text(std::string_view message, std::size_t line, std::size_t column);

}  // namespace vlmr
