// Process entry: the first argument alone chooses the run mode.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/api_state.h"
#include "cli/cli.h"
#include "cli/cli_maintenance.h"
#include "cli/desktop_launch.h"
#include "foundation/file_publish.h"

namespace {

int print_error(std::string_view text) {
  (void)vlmr::write_all(STDERR_FILENO, std::string(text) + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must not kill a run half-way (its children and
  // temporary files would be left behind); writes then just fail.
  ::signal(SIGPIPE, SIG_IGN);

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
