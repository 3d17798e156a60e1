#include "cli/cli_plan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "batch/frame_jobs.h"
#include "batch/queue.h"
#include "cli/cli_option_access.h"
#include "cli/cli_plan_context.h"
#include "cli/cli_plan_convert.h"
#include "cli/cli_plan_media.h"
#include "foundation/text.h"
#include "mediain/media_probe.h"
#include "tools/tool_resolve.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How many of the first inputs the plan starts by probing (none: 0), so
// that those probes may run while ffmpeg and ffprobe are resolved: a single
// input's probe, the first job of each batch worker, a grid's first page.
// The options were checked before the run.
std::size_t early_probe_count(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  if (inputs.empty()) return 0;
  const OptionMap& o = args.options;
  if (args.command == "scenes") return 1;
  if (args.command == "grid") {
    auto columns = option_u32(o, "cols", 4);
    auto rows = option_u32(o, "rows", 5);
    if (!columns || !rows) return 0;
    return std::min<std::uint64_t>(inputs.size(), std::uint64_t{*columns} * *rows);
  }
  if (args.command != "convert") return 0;
  const std::string type = conversion_type(o);
  if (type != "video-to-mp4" && type != "clip-to-gif" && type != "video-to-seq" &&
      type != "mov-to-aces")
    return 0;
  if (inputs.size() == 1) return 1;
  if (type == "clip-to-gif") return 0;
  auto workers = count_option(o, "workers", 2);
  return workers ? std::min<std::size_t>(inputs.size(), std::clamp<std::uint32_t>(*workers, 1, 16))
                 : 0;
}

// Whether the plan runs oiiotool itself (not through ffmpeg's pipelines).
bool plan_runs_oiiotool(const ParsedArgs& args) {
  if (args.command != "convert") return false;
  const std::string type = conversion_type(args.options);
  return type == "aces-to-png" || type == "exr-extract";
}

Result<fs::path> run_command_plan(const PlanContext& context) {
  const std::string& command = context.args.command;
  if (command == "convert") return plan_convert(context);
  if (command == "grid") return plan_grid(context);
  if (command == "scenes") return plan_scenes(context);
  if (command == "download") return plan_download(context);
  return fail(std::string(kUnsupportedCommandText));
}

}  // namespace

Result<PlanRun> run_cli_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                             const CancelFlag& cancel, const ProgressSender& progress) {
  // Resolved once per command: every branch below shares them. A plan that
  // starts by probing inputs probes them while ffmpeg resolves, and one that
  // runs oiiotool has its version checked at the same time.
  const std::size_t early = early_probe_count(args, inputs);
  // A grid's probes run to their end whatever a cancel says.
  const CancelFlag grid_probe_cancel;
  const CancelFlag& probe_cancel = args.command == "grid" ? grid_probe_cancel : cancel;
  std::vector<Result<MediaProbe>> first_probes;
  ResolvedOiiotool oiiotool;
  std::thread oiiotool_thread;
  if (plan_runs_oiiotool(args)) {
    try {
      oiiotool_thread = std::thread([&] { oiiotool.emplace(resolve_tool("oiiotool")); });
    } catch (const std::system_error&) {
      // Resolved by the plan itself.
    }
  }
  const auto probe_early = [&](const fs::path& ffprobe) {
    if (early == 0) return;
    const std::vector<fs::path> first(inputs.begin(),
                                      inputs.begin() + static_cast<std::ptrdiff_t>(early));
    first_probes = probe_media_each(MediaTools{{}, ffprobe, find_oiiotool()}, first, probe_cancel,
                                    args.kept.probes.get());
  };
  // A server keeps what it resolved and probed while the files stay the same.
  auto resolved = args.kept.tools ? args.kept.tools->resolve(probe_early, cancel)
                                  : resolve_ffmpeg_pair(probe_early, cancel);
  if (oiiotool_thread.joinable()) oiiotool_thread.join();
  if (!resolved) return std::move(resolved).take_error();
  const MediaTools& tools = *resolved;
  std::optional<BatchCompletion> batch;
  const PlanContext context{args,         inputs,   tools, cancel, progress,
                            first_probes, oiiotool, false, &batch};
  Result<fs::path> produced = run_command_plan(context);
  if (!produced) return std::move(produced).take_error();
  json result = {{"ok", true},
                 {"command", args.command},
                 {"success", true},
                 {"outputPath", utf8_lossy(produced->native())}};
  if (args.command == "download")
    result["action"] =
        option_value(args.options, "output-format") == std::optional<std::string>("gif")
            ? "export-youtube-segment"
            : "download-video";
  return PlanRun{std::move(result), std::move(batch)};
}

Status check_cli_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  std::vector<Result<MediaProbe>> no_probes;
  ResolvedOiiotool no_oiiotool;
  const MediaTools no_tools;
  const CancelFlag cancel;
  const ProgressSender progress;
  const PlanContext context{args, inputs, no_tools, cancel, progress, no_probes, no_oiiotool, true};
  if (auto checked = run_command_plan(context); !checked) return std::move(checked).take_error();
  return {};
}

Result<json> build_cli_plan(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                            const CancelFlag& cancel, const ProgressSender& progress) {
  auto run = run_cli_plan(args, inputs, cancel, progress);
  if (!run) return std::move(run).take_error();
  if (run->batch && !run->batch->complete())
    return fail(batch_partial_text(*run->batch, run->batch->folder));
  return std::move(run->record);
}

}  // namespace vlmr
