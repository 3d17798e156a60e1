/*
 * Runs the API server from its arguments: parsing, building the state and serving follow in turn,
 * and the first step to fail prints its error and gives exit code 1.
 */
#include "entry/serve_launch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string_view>

#include "api/api_server.h"
#include "api/api_state.h"
#include "files/file_publish.h"

namespace vlmr {

int run_serve_command(const std::vector<std::string>& args) {
  const auto print_error = [](std::string_view text) {
    (void)write_all(STDERR_FILENO, fmt::format("{}\n", text));
    return 1;
  };
  auto options = parse_serve_args(args);
  if (!options) return print_error(options.error());
  // Help returns before any state is built, so it starts no server.
  if (options->help) {
    (void)write_all(STDOUT_FILENO, serve_help_text());
    return 0;
  }
  auto state = build_api_state(options->root, options->port, options->allow_input);
  if (!state) return print_error(state.error());
  if (auto served = serve_http(std::move(*state)); !served) return print_error(served.error());
  return 0;
}

}  // namespace vlmr
