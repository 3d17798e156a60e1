#include "tools/tool_resolve.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/text.h"
#include "tools/tool_health.h"
#include "tools/tool_repair.h"

namespace vlmr {
namespace fs = std::filesystem;

std::string tool_override_variable(std::string_view name) {
  return fmt::format("VLMR_{}", ascii_upper(name));
}

std::vector<ToolCandidate> tool_candidates(std::string_view name) {
  const fs::path tool(name);
  std::vector<ToolCandidate> all;
  if (auto value = env_value(tool_override_variable(name).c_str()))
    all.push_back({fs::path(*value), "override"});
  if (auto repaired = find_repaired_tool(name)) all.push_back({*repaired, "repaired"});
  if (auto exe = executable_dir()) {
    all.push_back({*exe / "../Resources" / "bin" / tool, "bundled"});
    all.push_back({*exe / "Resources" / "bin" / tool, "bundled"});
  }
  all.push_back({build_dir() / "artifacts/tools" / tool, "development"});
  if (auto path = env_value("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      // An empty piece stands for the bare name.
      all.push_back({piece.empty() ? tool : fs::path(piece) / tool, "PATH"});
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"})
    all.push_back({fs::path(folder) / tool, "system"});
  all.push_back({build_dir() / "../bin" / "linux" / tool, "legacy"});

  std::vector<ToolCandidate> unique;
  for (auto& candidate : all) {
    bool seen = false;
    for (const auto& kept : unique) seen = seen || same_path_components(kept.path, candidate.path);
    if (!seen) unique.push_back(std::move(candidate));
  }
  return unique;
}

Result<ResolvedTool> resolve_tool_version(std::string_view name) {
  return resolve_tool_version(name, CancelFlag{});
}

Result<ResolvedTool> resolve_tool_version(std::string_view name, const CancelFlag& cancel) {
  auto health = probe_tool(name, cancel);
  if (!health) return std::move(health).take_error();
  if (health->available) {
    if (!health->path) return fail("도구 경로가 없습니다.");
    return ResolvedTool{*health->path, health->version};
  }
  return fail(fmt::format("{}를 실행할 수 없습니다. {}에 실행 파일 경로를 지정해주세요. {}", name,
                          tool_override_variable(name), health->error.value_or("")));
}

Result<fs::path> resolve_tool(std::string_view name) {
  auto resolved = resolve_tool_version(name);
  if (!resolved) return std::move(resolved).take_error();
  return std::move(resolved->path);
}

Result<MediaTools> resolve_ffmpeg_pair(
    const std::function<void(const std::filesystem::path& ffprobe)>& while_ffmpeg_resolves) {
  // The version probes are independent; ffmpeg's runs beside ffprobe's and
  // beside whatever the caller starts with ffprobe, since every start of
  // these tools costs a noticeable fraction of a second. ffmpeg's error
  // still wins.
  std::optional<Result<std::filesystem::path>> ffmpeg;
  std::thread ffmpeg_thread;
  try {
    ffmpeg_thread = std::thread([&] { ffmpeg.emplace(resolve_tool("ffmpeg")); });
  } catch (const std::system_error&) {
    ffmpeg.emplace(resolve_tool("ffmpeg"));
  }
  auto ffprobe = resolve_tool("ffprobe");
  if (ffprobe && while_ffmpeg_resolves) while_ffmpeg_resolves(*ffprobe);
  if (ffmpeg_thread.joinable()) ffmpeg_thread.join();
  if (!*ffmpeg) return std::move(*ffmpeg).take_error();
  if (!ffprobe) return std::move(ffprobe).take_error();
  return MediaTools{std::move(**ffmpeg), std::move(*ffprobe)};
}

}  // namespace vlmr
