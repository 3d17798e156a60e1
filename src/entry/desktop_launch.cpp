/*
 * Replaces the running process with the desktop program found beside the executable, so control
 * comes back only as a printed error and exit code 1.
 */
#include "entry/desktop_launch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/paths.h"

namespace vlmr {
namespace {

int print_error(std::string_view text) {
  (void)write_all(STDERR_FILENO, fmt::format("Error: {}\n", text));
  return 1;
}

}  // namespace

int launch_desktop() {
  const auto folder = executable_dir();
  if (!folder) return print_error("실행 파일 위치를 알 수 없습니다.");
  const std::string program = (*folder / kDesktopProgram).string();
  // execv reads this list up to the null pointer at its end.
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  return print_error(fmt::format("{}: {}", program, last_io_error_text()));
}

}  // namespace vlmr
