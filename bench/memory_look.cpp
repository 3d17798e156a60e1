// The memory watch's own cost: the time of one look at the machine's and
// the control groups' memory (what the watch does every 10–250 ms while
// tools run), and of one look at a running tool group's resident memory
// (what it adds for each run every 200 ms, and at every look while memory
// runs low). usage:
// `vlmr-bench-memory-look [LOOKS]` (default 2000); prints microseconds per
// look and what the last look saw.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "toolrun/process.h"
#include "toolrun/tool_activity.h"
#include "toolrun/tool_memory.h"

int main(int argc, char** argv) {
  const int looks = argc > 1 ? std::atoi(argv[1]) : 2000;
  using Clock = std::chrono::steady_clock;
  auto per_look = [&](auto&& look) {
    const auto start = Clock::now();
    for (int i = 0; i < looks; ++i) look();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / looks;
  };
  vlmr::MemoryFacts facts;
  const double facts_us = per_look([&] { facts = vlmr::read_memory_facts(); });
  std::printf("memory facts: %.1f us per look (free %llu MiB, reserve %llu MiB, group limit %s)\n",
              facts_us, static_cast<unsigned long long>(vlmr::memory_free(facts) >> 20),
              static_cast<unsigned long long>(vlmr::memory_reserve(facts) >> 20),
              facts.group_limit ? "set" : "none");

  // A group of a shell and four children beneath this process, as a tool
  // that starts helpers has.
  const auto leader = vlmr::spawn_detached(
      "/bin/sh", {"-c", "for i in 1 2 3 4; do sleep 60 & done; exec sleep 60"});
  if (!leader.ok()) {
    std::fprintf(stderr, "%s\n", leader.error().c_str());
    return 1;
  }
  ::usleep(200000);
  vlmr::GroupActivity group;
  const double group_us = per_look([&] { group = vlmr::read_group_activity(::getpid(), *leader); });
  std::printf("tool group of 5 processes: %.1f us per look (%llu KiB resident)\n", group_us,
              static_cast<unsigned long long>(group.resident_bytes >> 10));
  ::kill(-*leader, SIGKILL);
  ::waitpid(*leader, nullptr, 0);
  return 0;
}
