// Times a batch whose jobs only create an empty file: the queue's own cost
// per job (threads, locks, event forwarding, report), which no command shows
// because every command's jobs run a tool.
//
// usage: vlmr-bench-run-batch --empty JOBS WORKERS OUT_DIR
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "batch/queue.h"

int empty_jobs(std::size_t jobs, std::uint32_t workers, const std::filesystem::path& out_dir) {
  const std::vector<std::filesystem::path> inputs(jobs, "/in/clip.mov");
  const auto start = std::chrono::steady_clock::now();
  auto result = vlmr::run_batch(
      inputs, out_dir, std::string("mp4"), workers, 0, vlmr::CancelFlag{}, {},
      [](const vlmr::BatchJob& job, const vlmr::CancelFlag&, const vlmr::ProgressSender& events) {
        vlmr::send_progress(events, 0.5f);
        std::fclose(std::fopen(job.output.c_str(), "w"));
        return vlmr::Status();
      });
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  fmt::print("{} jobs on {} workers: {:.0f} us in all, {:.1f} us per job\n", jobs, workers,
             spent.count(), spent.count() / static_cast<double>(jobs));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--empty")
    return empty_jobs(std::stoul(argv[2]), std::stoul(argv[3]), argv[4]);
  fmt::print(stderr, "usage: {} --empty JOBS WORKERS OUT_DIR\n", argv[0]);
  return 2;
}
