/*
 * Carries stop signals from the handler to a watcher thread through a pipe, one byte for each, and
 * runs the callback there. The handler finds the pipe through a process-wide descriptor, so that
 * is published before the handlers go in and withdrawn after the old ones are back. The
 * destructor's quit byte uses the same pipe, so interrupts queued ahead of it still reach the
 * callback before the join.
 */
#include "toolrun/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

namespace vlmr {

namespace {

constexpr char kInterruptByte = 'i';
constexpr char kQuitByte = 'q';
std::atomic<int> g_interrupt_fd{-1};

// May touch nothing but a lock-free atomic and write().
extern "C" void on_stop_signal(int) {
  // The signal may land between a failing call and the check of its errno, which write() could
  // overwrite.
  const int saved = errno;
  const int fd = g_interrupt_fd.load();
  if (fd >= 0) {
    const char byte = kInterruptByte;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignalWatch::StopSignalWatch(std::function<void()> on_stop) {
  int fds[2];
  // Without a pipe no handler is installed, and the signals keep their previous dispositions.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
  try {
    watcher_ = std::thread([fd = read_fd_, on_stop = std::move(on_stop)] {
      char byte = 0;
      for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kQuitByte) return;
        // Only the handler's own byte counts as a stop request.
        if (byte == kInterruptByte) on_stop();
      }
    });
  } catch (const std::exception&) {
    close_fds();
    return;
  }
  g_interrupt_fd.store(write_fd_);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i)
    installed_[i] = ::sigaction(kStopSignals[i], &action, &previous_[i]) == 0;
}

StopSignalWatch::~StopSignalWatch() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i)
    if (installed_[i]) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
  g_interrupt_fd.store(-1);
  if (watcher_.joinable()) {
    const char quit = kQuitByte;
    // The pipe may be full of interrupts; then keep trying to get the quit
    // byte through.
    while (::write(write_fd_, &quit, 1) != 1) {
      if (errno != EAGAIN && errno != EINTR) break;
      ::usleep(1000);
    }
    // Waits for a callback that is still running, so on_stop must not wait for this destructor.
    watcher_.join();
  }
  close_fds();
}

void StopSignalWatch::close_fds() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

}  // namespace vlmr
