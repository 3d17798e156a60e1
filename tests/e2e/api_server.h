/*
 * Runs a server process for the length of a test scope and gives the test blocking calls against
 * it. Construction makes the folders, spawns the process and, unless told otherwise, polls its
 * stderr file until the banner reveals the port. get(), post_json() and python() depend on that
 * port. stop() or wait_exit() collects the exit code and clears pid; otherwise the destructor
 * kills and reaps the process.
 */
#pragma once
// Starts the built program as "serve" on a free port and talks to it with
// curl and python3, as scripts and agents do.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "toolrun/process.h"

extern char** environ;

namespace vlmr::testing {

namespace fs = std::filesystem;

struct HttpResult {
  int status = 0;
  std::string content_type;
  std::string body;
  // A body that is not JSON gives a discarded value instead of throwing; check is_discarded()
  // where that matters.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A server on a port the system chose, with root/ and media/ in a scratch
// folder; stopped with SIGINT (or killed) at scope end.
class ApiServer {
 public:
  // `launcher` starts the program (as "unshare ... --fork" does); then `pid`
  // is the launcher's.
  explicit ApiServer(std::vector<std::string> extra = {}, bool wait_for_banner = true,
                     std::vector<std::string> launcher = {}) {
    root = dir / "root";
    media = dir / "media";
    fs::create_directories(media);
    std::vector<std::string> args = {
        VLMR_CLI_PROGRAM, "serve",       "--port",        "0",
        "--root",         root.native(), "--allow-input", media.native()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The launcher goes in front of the program, so its first word becomes argv[0] in spawn().
    args.insert(args.begin(), launcher.begin(), launcher.end());
    pid = spawn(args);
    // Without this wait port stays 0, and url() gives no usable address.
    if (wait_for_banner) read_banner();
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  ~ApiServer() {
    // wait_exit() sets pid to -1 once the child is reaped. The guard matters because kill(-1, ...)
    // would signal every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  std::string err() const { return read_file(dir / "server.err"); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  // SIGINT, then the exit code (-1 for a signal); waits at most `limit`.
  int stop(std::chrono::seconds limit = std::chrono::seconds(60)) {
    ::kill(pid, SIGINT);
    return wait_exit(limit);
  }
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs, so the loop can keep to its deadline.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "server did not exit";
    // pid is kept here, so the destructor still kills the process that did not exit.
    return -2;
  }

  // curl with the given arguments; the status, content type and body.
  HttpResult curl(std::vector<std::string> args) const {
    TempDir scratch;
    std::vector<std::string> all = {
        "-s",         "-o", (scratch / "body").native(), "-w", "%{http_code}\n%{content_type}",
        "--max-time", "500"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = run_tool_with_limits("/usr/bin/curl", all, CancelFlag{}, std::chrono::seconds(520),
                                    1 << 20);
    HttpResult result;
    if (!out) {
      // The status stays 0, which a check such as "not 200" would accept, so the failure is
      // recorded here.
      ADD_FAILURE() << out.error();
      return result;
    }
    const auto& text = out->std_out;
    // For "200\ntext/html" atoi stops at the newline and gives 200; the type starts at index 4.
    result.status = std::atoi(text.c_str());
    result.content_type = text.substr(text.find('\n') + 1);
    result.body = read_file(scratch / "body");
    return result;
  }
  HttpResult get(std::string_view path, std::vector<std::string> extra = {}) const {
    extra.push_back(url(path));
    return curl(extra);
  }
  HttpResult post_json(std::string_view path, const std::string& body) const {
    // curl reads a body that starts with "@" as a file name; JSON text never starts so.
    return curl({"-H", "Content-Type: application/json", "--data-binary", body, url(path)});
  }

  // A python3 script run with the port as its first argument and `args`
  // after it; its output.
  std::string python(const std::string& script, const std::vector<std::string>& args = {}) const {
    TempDir scratch;
    write_file(scratch / "s.py", script);
    std::vector<std::string> all = {"python3", (scratch / "s.py").native(), std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    auto out =
        run_tool_with_limits("/usr/bin/env", all, CancelFlag{}, std::chrono::seconds(150), 1 << 20);
    if (!out) {
      ADD_FAILURE() << out.error();
      return "";
    }
    return out->std_out;
  }

  TempDir dir;
  fs::path root;
  fs::path media;
  // Positive only while there is a child left to reap.
  pid_t pid = -1;
  int port = 0;

 private:
  pid_t spawn(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (dir / "server.out").native(), err = (dir / "server.err").native();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs writable strings. The pointers are taken once copies is complete, since growing
    // it afterwards could leave them dangling.
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    // The p variant searches PATH, so a launcher can be given by its bare name.
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      ADD_FAILURE() << "cannot start the server";
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }
  void read_banner() {
    const std::string prefix = "VLMR Encoder Brisa API http://127.0.0.1:";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = err();
      const auto at = text.find(prefix);
      // The newline shows that the port is complete; without it a half-written "43127" could be
      // read as 43.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port = std::atoi(text.c_str() + at + prefix.size());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no banner: " << err();
  }
};

}  // namespace vlmr::testing
