// Runs the scene-score analysis of one input (probing it beside the pass),
// or with --cached CACHE_DIR the cached detection (after probing it);
// prints the number of cuts found.
#include <fmt/format.h>

#include <string>

#include "media/scene_detect.h"

int main(int argc, char** argv) {
  const bool cached = argc == 4 && std::string(argv[1]) == "--cached";
  if (argc != 2 && !cached) {
    fmt::print(stderr, "usage: {} [--cached CACHE_DIR] INPUT\n", argv[0]);
    return 2;
  }
  const vlmr::MediaTools tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  std::size_t cuts = 0;
  if (cached) {
    auto probe = vlmr::probe_media(tools, argv[argc - 1], vlmr::CancelFlag{});
    if (!probe) {
      fmt::print(stderr, "{}\n", probe.error());
      return 1;
    }
    auto result =
        vlmr::detect_scene_cuts_cached(tools, *probe, argv[2], vlmr::CancelFlag{}, 0.32, 0.5, {});
    if (!result) {
      fmt::print(stderr, "{}\n", result.error());
      return 1;
    }
    cuts = result->cuts.size();
  } else {
    auto result =
        vlmr::probe_and_run_scene_analysis(tools, argv[1], vlmr::CancelFlag{}, {}, 0.32, 0.5);
    if (!result) {
      fmt::print(stderr, "{}\n", result.error());
      return 1;
    }
    cuts = result->analysis.cuts.size();
  }
  fmt::print("{}\n", cuts);
  return 0;
}
