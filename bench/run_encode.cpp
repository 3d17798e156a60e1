// Runs one H.264 encode job of a whole input through the pipeline, or with
// --print-args prints the ffmpeg argument vector the job would run (one
// argument per line) so the same command can be timed directly.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "convert/pipeline.h"

int main(int argc, char** argv) {
  bool print_args = argc == 4 && std::string(argv[1]) == "--print-args";
  if (argc != 3 && !print_args) {
    fmt::print(stderr, "usage: {} [--print-args] INPUT OUTPUT.mp4\n", argv[0]);
    return 2;
  }
  const vlmr::MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  auto probe = vlmr::probe_media(tools, argv[argc - 2], vlmr::CancelFlag{});
  if (!probe) {
    fmt::print(stderr, "{}\n", probe.error());
    return 1;
  }
  auto request = vlmr::make_encode_request(*probe, argv[argc - 1], {}, 0, probe->duration);
  if (print_args) {
    for (const auto& a :
         vlmr::build_encode_args(request, request.output, vlmr::EncodeInputKind::file()))
      fmt::print("{}\n", a);
    return 0;
  }
  auto result = vlmr::run_encode_job(tools, request, vlmr::CancelFlag{}, {}, "영상 변환");
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  return 0;
}
