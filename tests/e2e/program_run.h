/*
 * Starts a program as a child process, waits for it to end and returns its exit code with
 * everything it wrote. Both output streams go to files in a temporary folder and are read after
 * the child has ended, so long output cannot fill a pipe and stall it. run_program() makes the
 * same call with the built program's path filled in.
 */
#pragma once
// Runs the built program as a user or a script would.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace vlmr {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int exit_code = -1;  // -1 when a signal ended the program
  std::string out;
  std::string err;
};

// Runs `program` in `cwd` with no standard input; `during` gets the pid
// while it runs.
inline ProgramRun run_command(const std::string& program, const std::vector<std::string>& args,
                              const fs::path& cwd, const std::function<void(pid_t)>& during = {}) {
  testing::TempDir streams;
  const fs::path out = streams / "out";
  const fs::path err = streams / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  // argv needs writable char pointers, so the strings are copied first. The copies must not move
  // or grow once their pointers are taken.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun run;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number. A program that never started keeps exit code -1.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  // Called before waitpid, so the pid still belongs to this child even if it has already ended.
  if (during) during(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = testing::read_file(out);
  run.err = testing::read_file(err);
  return run;
}

// Runs the built command-line program.
inline ProgramRun run_program(const std::vector<std::string>& args, const fs::path& cwd,
                              const std::function<void(pid_t)>& during = {}) {
  return run_command(VLMR_CLI_PROGRAM, args, cwd, during);
}

}  // namespace
}  // namespace vlmr
