#pragma once
// What every command's plan is handed: the parsed command, its inputs, the
// resolved tools and what was probed and resolved beside them. Shared by
// the plan builder and the plans of each command family.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "batch/frame_jobs.h"
#include "batch/queue.h"
#include "cli/cli_parser.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

struct PlanContext {
  const ParsedArgs& args;
  const std::vector<std::filesystem::path>& inputs;
  const MediaTools& tools;
  const CancelFlag& cancel;
  const ProgressSender& progress;
  // Probes of the first inputs (by position), made while the tools were
  // still being resolved; taken at the point where the plan probes.
  std::vector<Result<MediaProbe>>& first_probes;
  // oiiotool, resolved beside ffmpeg when the plan needs it.
  ResolvedOiiotool& oiiotool;
  // Only read and check the options: the plan returns before it creates,
  // probes or runs anything.
  bool check_only = false;
  // How a batch the plan ran ended (a partial completion is published too).
  std::optional<BatchCompletion>* batch = nullptr;

  // The folder of a published batch, its completion kept aside.
  Result<std::filesystem::path> batch_folder(Result<BatchCompletion> run) const {
    if (!run) return std::move(run).take_error();
    if (batch) *batch = *run;
    return run->folder;
  }

  Result<MediaProbe> probe_first_input() const {
    if (!first_probes.empty()) {
      Result<MediaProbe> probe = std::move(first_probes.front());
      first_probes.clear();
      return probe;
    }
    return probe_media_using(tools, inputs.front(), cancel, args.kept.probes.get());
  }
  std::vector<Result<MediaProbe>> take_first_probes() const {
    return std::exchange(first_probes, {});
  }
  ResolvedOiiotool take_oiiotool() const { return std::exchange(oiiotool, std::nullopt); }
};

}  // namespace vlmr
