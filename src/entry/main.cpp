// Process entry: the first argument alone chooses the run mode.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "entry/desktop_launch.h"
#include "entry/serve_launch.h"
#include "entry/update_modes.h"
#include "files/file_publish.h"
#include "toolrun/process.h"
#include "toolrun/terminal_stops.h"

namespace {

// A closed standard descriptor (cron, `2>&-`) would be taken by the next
// pipe or file the run opens, which would then receive its output; each one
// is opened on /dev/null before anything else runs.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int print_error(std::string_view text) {
  (void)vlmr::write_all(STDERR_FILENO, std::string(text) + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  // A reader that goes away must not kill a run half-way (its children and
  // temporary files would be left behind); writes then just fail.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-Z pauses the tools of every run with the program.
  vlmr::forward_terminal_stops_to_tools();

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    if (auto refused = vlmr::refuse_busy_startup()) return *refused;
    return vlmr::launch_desktop();
  }
  if (args[0] == "serve" || args[0] == "--serve")
    return vlmr::run_serve_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "--apply-update-helper") {
    if (args.size() != 2) return print_error("업데이트 도우미 계획이 필요합니다.");
    return vlmr::run_update_helper_mode(args[1]);
  }
  return vlmr::run_cli(args);
}
