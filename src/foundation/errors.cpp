/*
 * Builds the error texts, with the path overloads adding a lossy UTF-8 path to what the plain ones
 * return, so both share one wording.
 */
#include "foundation/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "foundation/text.h"

namespace vlmr {

std::string io_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string io_error_text(const std::error_code& error) {
  // On POSIX, values in these two categories are errno numbers; another category numbers its
  // errors its own way, so strerror_r would describe the wrong one.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return io_error_text(error.value());
  return error.message();
}

// Call this straight after the failed call, since a later library call may change errno.
std::string last_io_error_text() { return io_error_text(errno); }

std::string io_error_text(int error_number, const std::filesystem::path& path) {
  return fmt::format("{}: {}", io_error_text(error_number), utf8_lossy(path.native()));
}

std::string io_error_text(const std::error_code& error, const std::filesystem::path& path) {
  return fmt::format("{}: {}", io_error_text(error), utf8_lossy(path.native()));
}

std::string last_io_error_text(const std::filesystem::path& path) {
  return io_error_text(errno, path);
}

std::string invalid_utf8_path_text(std::string_view path) {
  return fmt::format("{}: {}", kInvalidUtf8PathText, utf8_lossy(path));
}

std::string json_error_text(std::string_view message, std::size_t line, std::size_t column) {
  if (line == 0) return std::string(message);
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace vlmr
