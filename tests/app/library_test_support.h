/*
 * Helpers for tests that count child processes and need media facts without running a probe. The
 * process scan reads /proc, so it depends on a Linux style process table; if that directory cannot
 * be opened, the list comes back empty instead of an exception.
 */
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mediain/media_probe.h"

namespace vlmr::testing {

// The command lines of this process's live children named `name`.
inline std::vector<std::string> live_children(const std::string& name) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Skips entries without a stat file, which are not processes, and processes that ended during
    // the walk.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    // The last bound keeps substr in range, since it throws when the start lies past the end.
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // State Z is a child that has exited but was not yet waited for, so it does not count as live.
    if (line.substr(open + 1, close - open - 1) != name || ppid != self || state == "Z") continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), {});
    // The kernel separates the arguments with NUL bytes.
    std::replace(args.begin(), args.end(), '\0', ' ');
    found.push_back(args);
  }
  return found;
}

// The media facts of a generated H.264 clip, with a chosen duration.
inline MediaProbe video_facts(const std::filesystem::path& path, double duration) {
  MediaProbe probe;
  probe.path = path;
  probe.codec_name = "h264";
  probe.width = 320;
  probe.height = 240;
  probe.fps = 24;
  probe.duration = duration;
  return probe;
}

}  // namespace vlmr::testing
