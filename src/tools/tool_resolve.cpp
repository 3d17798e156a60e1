#include "tools/tool_resolve.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/text.h"
#include "toolrun/pinned_files.h"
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

namespace {

// The candidate that resolution runs first: the first that is a file.
std::optional<fs::path> first_runnable_candidate(std::string_view name) {
  for (const ToolCandidate& candidate : tool_candidates(name)) {
    auto absolute = absolute_path(candidate.path);
    struct stat st;
    if (absolute && ::stat(absolute->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *absolute;
  }
  return std::nullopt;
}

// Runs `body` on a thread of its own, or here when no thread can start;
// either way with the caller's operation inputs (a probe made beside).
std::thread start_beside(std::function<void()> body) {
  try {
    return std::thread([body, inputs = current_tool_inputs()] {
      ToolInputsScope scope(inputs);
      body();
    });
  } catch (const std::system_error&) {
    body();
    return {};
  }
}

}  // namespace

fs::path find_oiiotool() { return first_runnable_candidate("oiiotool").value_or(fs::path()); }

Result<MediaTools> resolve_ffmpeg_pair(
    const std::function<void(const std::filesystem::path& ffprobe)>& beside_resolution,
    const CancelFlag& cancel) {
  const auto resolve_path = [&cancel](std::string_view name) -> Result<fs::path> {
    auto resolved = resolve_tool_version(name, cancel);
    if (!resolved) return std::move(resolved).take_error();
    return std::move(resolved->path);
  };
  // Every start of these tools costs a noticeable fraction of a second, so
  // the two version probes and the caller's first ffprobe run (with the
  // ffprobe that resolution will most likely settle on) all run at once.
  // ffmpeg's error still wins.
  std::optional<Result<std::filesystem::path>> ffmpeg;
  std::thread ffmpeg_thread = start_beside([&] { ffmpeg.emplace(resolve_path("ffmpeg")); });
  std::optional<fs::path> likely_ffprobe;
  std::thread caller_thread;
  if (beside_resolution) {
    likely_ffprobe = first_runnable_candidate("ffprobe");
    if (likely_ffprobe) caller_thread = start_beside([&] { beside_resolution(*likely_ffprobe); });
  }
  auto ffprobe = resolve_path("ffprobe");
  if (caller_thread.joinable()) caller_thread.join();
  if (ffmpeg_thread.joinable()) ffmpeg_thread.join();
  if (!*ffmpeg) return std::move(*ffmpeg).take_error();
  if (!ffprobe) return std::move(ffprobe).take_error();
  // Resolution settled elsewhere: the caller's run is made again with the
  // ffprobe that answered.
  if (beside_resolution && !(likely_ffprobe && same_path_components(*likely_ffprobe, *ffprobe)))
    beside_resolution(*ffprobe);
  // The image tool is found, never started: a run that reads no picture
  // ffmpeg cannot read pays nothing for it.
  return MediaTools{std::move(**ffmpeg), std::move(*ffprobe), find_oiiotool()};
}

// What resolution of one tool would find now, without running it.
struct FfmpegPairMemo::Look {
  std::vector<ToolCandidate> candidates;
  std::optional<std::size_t> first_file;  // index into candidates
  fs::path path;                          // absolute, of the first file
  FileIdentity identity;

  bool same_as(const Look& other) const {
    return candidates == other.candidates && first_file == other.first_file && path == other.path &&
           identity == other.identity;
  }

  static Look now(std::string_view name) {
    Look look;
    look.candidates = tool_candidates(name);
    for (std::size_t i = 0; i < look.candidates.size(); ++i) {
      auto absolute = absolute_path(look.candidates[i].path);
      if (!absolute) continue;
      auto identity = file_identity(*absolute);
      if (!identity || !S_ISREG(identity->mode)) continue;
      look.first_file = i;
      look.path = std::move(*absolute);
      look.identity = *identity;
      break;
    }
    return look;
  }
};

struct FfmpegPairMemo::Kept {
  Look ffmpeg, ffprobe;
};

Result<MediaTools> FfmpegPairMemo::resolve(
    const std::function<void(const std::filesystem::path& ffprobe)>& beside_resolution,
    const CancelFlag& cancel) {
  // Looked at before any version probe runs: a change while they run shows
  // at the next call.
  Look ffmpeg = Look::now("ffmpeg");
  Look ffprobe = Look::now("ffprobe");
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (kept && ffmpeg.first_file && ffprobe.first_file && kept->ffmpeg.same_as(ffmpeg) &&
      kept->ffprobe.same_as(ffprobe)) {
    if (beside_resolution) beside_resolution(kept->ffprobe.path);
    return MediaTools{kept->ffmpeg.path, kept->ffprobe.path, find_oiiotool()};
  }
  auto pair = resolve_ffmpeg_pair(beside_resolution, cancel);
  if (pair && ffmpeg.first_file && ffprobe.first_file && pair->ffmpeg == ffmpeg.path &&
      pair->ffprobe == ffprobe.path) {
    auto fresh = std::make_shared<const Kept>(Kept{std::move(ffmpeg), std::move(ffprobe)});
    std::lock_guard lock(mutex_);
    kept_ = std::move(fresh);
  }
  return pair;
}

}  // namespace vlmr
