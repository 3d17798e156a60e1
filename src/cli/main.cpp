// Process entry. Until the full command set lands, only "inspect" runs; every
// other command ends with a clear error and a non-zero exit.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_io.h"
#include "foundation/media_probe.h"
#include "tools/tool_resolve.h"

namespace {

int inspect(const std::vector<std::string>& args) {
  std::string input;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--input" && i + 1 < args.size()) input = args[++i];
    if (a.substr(0, 8) == "--input=") input = std::string(a.substr(8));
  }
  if (input.empty()) {
    fmt::print(stderr, "inspect: --input 값이 필요합니다.\n");
    return 64;
  }
  auto tools = vlmr::resolve_ffmpeg_pair();
  if (!tools) {
    fmt::print(stderr, "{}\n", tools.error());
    return 1;
  }
  auto probe = vlmr::probe_media(*tools, input, vlmr::CancelFlag{});
  if (!probe) {
    fmt::print(stderr, "{}\n", probe.error());
    return 1;
  }
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::json {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::ordered_json out = {{"path", probe->path.native()},
                                {"codec_name", probe->codec_name},
                                {"color_space", opt(probe->color_space)},
                                {"color_transfer", opt(probe->color_transfer)},
                                {"color_primaries", opt(probe->color_primaries)},
                                {"duration", probe->duration},
                                {"fps", probe->fps},
                                {"width", probe->width},
                                {"height", probe->height},
                                {"has_audio", probe->has_audio}};
  fmt::print("{}\n", vlmr::dump_json(out, 2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "inspect") return inspect({args.begin() + 1, args.end()});
  fmt::print(stderr, "이 빌드는 아직 inspect 명령만 실행합니다.\n");
  return 1;
}
