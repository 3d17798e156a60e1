#pragma once

// Helpers shared by the test folders: environment changes undone at scope
// end, fresh scratch folders, small files and scripts, the generated media.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolrun/tool_memory.h"

namespace vlmr::testing {

// Sets one environment variable (or removes it, for nothing) and puts the
// old state back at scope end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Puts a machine with `free_bytes` of free memory and no control group in
// place of the system's for the scope, for the watch and for what encoders
// are sized from, so that a test's options are those of that machine.
class ScopedMemoryRoom {
 public:
  explicit ScopedMemoryRoom(std::uint64_t free_bytes) {
    tool_memory_seams::set_memory_facts(
        [free_bytes] { return MemoryFacts{.total = free_bytes, .available = free_bytes}; });
  }
  ScopedMemoryRoom(const ScopedMemoryRoom&) = delete;
  ScopedMemoryRoom& operator=(const ScopedMemoryRoom&) = delete;
  ~ScopedMemoryRoom() { tool_memory_seams::set_memory_facts({}); }
};

// A new empty folder under /tmp, removed with its contents at scope end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/vlmr-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An executable POSIX shell script with `body` after the interpreter line.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A file of the media generated for the test run.
inline std::filesystem::path test_media(std::string_view name) {
  return std::filesystem::path(VLMR_TEST_MEDIA) / name;
}

// The state letter of /proc/<pid>/stat (R, S, T, Z, ...), or 0 when the
// process is gone.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '\0';
}

// The pid a stand-in wrote to `file` (`echo $$ > file`), once the whole
// line is there: the shell makes the file empty before it writes, so a file
// that merely exists may not hold the pid yet. -1 when none comes within
// `seconds`.
inline pid_t wait_for_pid_file(const std::filesystem::path& file, int seconds = 120) {
  for (int i = 0; i < seconds * 100; ++i) {
    const std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    ::usleep(10000);
  }
  return -1;
}

// Whether this machine lets the tests start a program as the init of a new
// pid namespace (it needs the rights a container may not grant).
inline bool pid_namespaces_available() {
  static const bool available =
      std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
  return available;
}

// Whether the process has ended: gone, or a zombie that its parent (which
// may be an init that reaps late) has not collected yet.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  return process_state(pid) == 'Z';
}

// Whether the process is gone (or only a zombie) within a few seconds (a
// loaded machine may take some to run the kill).
inline bool process_gone_soon(pid_t pid) {
  for (int i = 0; i < 1500; ++i) {
    if (process_gone(pid)) return true;
    ::usleep(10000);
  }
  return false;
}

// Notes every opening of a file in one folder (not below it), by any
// process, from its creation on: proof that nothing read what lies there.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0)
      ADD_FAILURE() << "cannot watch " << folder;
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The names opened since the last call (the folder itself as "").
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.emplace_back(event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

// Keeps tool resolution away from the developer's own setup: a private data
// folder and no tool override variables.
class IsolatedMediaTools {
 public:
  explicit IsolatedMediaTools(const std::filesystem::path& state_dir) {
    env_.push_back(std::make_unique<ScopedEnv>("VLMR_STATE_DIR", state_dir.string()));
    for (const char* name : {"VLMR_FFMPEG", "VLMR_FFPROBE", "VLMR_OIIOTOOL", "VLMR_OCIOCONVERT",
                             "VLMR_YT-DLP", "VLMR_DENO"})
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vlmr::testing
