// Builds (or finds again) one media cache of one input after probing it:
//   atlas  the scrub atlas at the default options in WORK/atlas
//   edit   the edit cache in WORK/edit
//   export three equal scenes of the input into the new folder WORK/export
//   scenes the cached scene-cut detection in WORK/scene-cut-cache
// Prints whether the result came from the cache and the time of the call
// itself (the probe of the input before it is not counted).
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "media/atlas.h"
#include "media/proxy.h"
#include "media/scene_detect.h"
#include "media/scene_export.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fmt::print(stderr, "usage: {} atlas|edit|export|scenes FFMPEG FFPROBE WORK INPUT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const vlmr::MediaTools tools{argv[2], argv[3]};
  const std::filesystem::path work = argv[4];
  const vlmr::CancelFlag cancel;
  auto probe = vlmr::probe_media(tools, argv[5], cancel);
  if (!probe) {
    fmt::print(stderr, "{}\n", probe.error());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  if (mode == "atlas") {
    auto atlas =
        vlmr::build_scrub_atlas(tools, *probe, {}, work / "atlas", "local", argv[5], cancel, {});
    if (!atlas) return fmt::print(stderr, "{}\n", atlas.error()), 1;
    fmt::print("cached {} {:.1f} ms\n", atlas->cached, elapsed_ms());
  } else if (mode == "edit") {
    auto edit = vlmr::build_edit_cache(tools, *probe, work / "edit", cancel, {});
    if (!edit) return fmt::print(stderr, "{}\n", edit.error()), 1;
    fmt::print("reused {} {:.1f} ms\n", edit->reused, elapsed_ms());
  } else if (mode == "export") {
    const double third = probe->duration / 3.0;
    nlohmann::json scenes = nlohmann::json::array();
    for (int i = 0; i < 3; ++i) scenes.push_back({{"start", i * third}, {"end", (i + 1) * third}});
    auto report =
        vlmr::run_scene_export(tools, *probe, {{"mode", "all_scenes"}, {"scenes", scenes}}, {},
                               work / "export", cancel, {});
    if (!report) return fmt::print(stderr, "{}\n", report.error()), 1;
    fmt::print("success {} {:.1f} ms\n", (*report)["success"].get<bool>(), elapsed_ms());
  } else if (mode == "scenes") {
    auto scenes = vlmr::detect_scene_cuts_cached(tools, *probe, work / "scene-cut-cache", cancel,
                                                 0.32, 0.5, {});
    if (!scenes) return fmt::print(stderr, "{}\n", scenes.error()), 1;
    fmt::print("cached {} {:.1f} ms\n", scenes->cached, elapsed_ms());
  } else {
    fmt::print(stderr, "unknown mode {}\n", mode);
    return 2;
  }
  return 0;
}
