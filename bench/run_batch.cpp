// Runs one encode batch of whole inputs on WORKERS threads, or prints the
// commands its jobs run, one shell line per job, so that the same commands
// can be timed without the queue: "--print ffmpeg" gives each job's ffmpeg
// vector with its output in OUT_DIR, "--print tools" the same with the probe
// of the input before and of the result after it. "--empty JOBS WORKERS
// OUT_DIR" times a batch whose jobs only create an empty file, which is the
// queue's own cost per job (threads, locks, event forwarding, report).
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "batch/queue.h"
#include "convert/pipeline.h"
#include "foundation/media_probe.h"

namespace {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shell_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line = shell_quote(program.native());
  for (const auto& a : args) line += " " + shell_quote(a);
  return line;
}

}  // namespace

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
  const bool print = argc >= 5 && std::string_view(argv[1]) == "--print";
  const bool with_probes = print && std::string_view(argv[2]) == "tools";
  const int first = print ? 3 : 2;
  if (argc < first + 2 || (!print && std::atoi(argv[1]) <= 0)) {
    fmt::print(stderr, "usage: {} WORKERS|--print ffmpeg|tools OUT_DIR INPUT...\n", argv[0]);
    return 2;
  }
  const vlmr::MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  const std::filesystem::path out_dir = argv[first];
  std::vector<std::filesystem::path> inputs(argv + first + 1, argv + argc);

  if (print) {
    const auto jobs = vlmr::name_batch_outputs(inputs, out_dir, std::string("mp4"));
    for (const auto& job : jobs) {
      auto probe = vlmr::probe_media(tools, job.source, vlmr::CancelFlag{});
      if (!probe) {
        fmt::print(stderr, "{}\n", probe.error());
        return 1;
      }
      const auto request = vlmr::make_encode_request(*probe, job.output, {}, 0, probe->duration);
      const std::string encode = shell_line(
          tools.ffmpeg,
          vlmr::build_encode_args(request, request.output, vlmr::EncodeInputKind::file()));
      if (with_probes) {
        fmt::print("{} >/dev/null && {} && {} >/dev/null\n",
                   shell_line(tools.ffprobe, vlmr::ffprobe_report_args(probe->path)), encode,
                   shell_line(tools.ffprobe, vlmr::ffprobe_report_args(request.output)));
      } else {
        fmt::print("{}\n", encode);
      }
    }
    return 0;
  }

  auto result = vlmr::run_batch(inputs, out_dir, std::string("mp4"),
                                static_cast<std::uint32_t>(std::atoi(argv[1])), 0,
                                vlmr::CancelFlag{}, {}, vlmr::EncodeContext{.tools = tools});
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  return 0;
}
