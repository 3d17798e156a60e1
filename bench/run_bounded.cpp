// Runs one command through the bounded tool runner, the way the engine runs
// its short probes: usage `vlmr-bench-run-bounded PROGRAM [ARGS...]`.
// Prints nothing on success; prints the runner's error text and exits 1 on
// failure.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "toolrun/process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  const auto result = vlmr::run_tool_with_limits(argv[1], args, vlmr::CancelFlag{},
                                                 std::chrono::seconds(10), 256 * 1024);
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
