#pragma once

// Ctrl-C, and the other signals a run meets when its terminal goes away, a
// scheduler stops it or a user quits it (SIGINT, SIGTERM, SIGHUP, SIGQUIT),
// turned into one ordinary call on a thread of its own, so every way of
// being stopped ends the same way: tools killed, nothing left on disk.

#include <array>
#include <csignal>
#include <functional>
#include <thread>

namespace vlmr {

inline constexpr std::array<int, 4> kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While it lives, each delivery of a stop signal calls `on_stop` on a
// watcher thread (the handler itself only writes one byte to a pipe).
// Destroying it puts the previous dispositions back and joins the watcher;
// one watch at a time per process.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::function<void()> on_stop);
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  ~StopSignalWatch();

 private:
  void close_fds();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::array<bool, kStopSignals.size()> installed_{};
  std::array<struct sigaction, kStopSignals.size()> previous_{};
  std::thread watcher_;
};

}  // namespace vlmr
