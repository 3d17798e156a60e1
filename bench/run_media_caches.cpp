// Builds (or finds again) the desktop editor's edit cache of one input in
// WORK/edit after probing it. Prints whether the cache was reused and the
// time of the call itself (the probe of the input before it is not counted).
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "media/proxy.h"
#include "mediain/media_probe.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fmt::print(stderr, "usage: {} edit FFMPEG FFPROBE WORK INPUT\n", argv[0]);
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
  if (mode == "edit") {
    auto edit = vlmr::build_edit_cache(tools, *probe, work / "edit", cancel, {});
    if (!edit) return fmt::print(stderr, "{}\n", edit.error()), 1;
    fmt::print("reused {} {:.1f} ms\n", edit->reused, elapsed_ms());
  } else {
    fmt::print(stderr, "unknown mode {}\n", mode);
    return 2;
  }
  return 0;
}
