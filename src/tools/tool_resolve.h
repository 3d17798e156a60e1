#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// One place a media tool may be found, with where that place came from:
// "override", "repaired", "bundled", "development", "PATH", "system",
// "legacy", or "explicit" for a path a caller names directly.
struct ToolCandidate {
  std::filesystem::path path;
  std::string origin;

  bool operator==(const ToolCandidate&) const = default;
};

// "VLMR_" and the name in ASCII upper case ("VLMR_YT-DLP" keeps the hyphen).
std::string tool_override_variable(std::string_view name);

// Every place to try for a tool, best first, without repeated paths. Reads
// the environment and the repaired tool store anew on every call; does not
// check the name.
std::vector<ToolCandidate> tool_candidates(std::string_view name);

// The first candidate that answers its version probe. Probes again on every
// call (a tool replaced meanwhile is noticed) and cannot be cancelled.
Result<std::filesystem::path> resolve_tool(std::string_view name);

// A resolved tool with the version line its probe printed.
struct ResolvedTool {
  std::filesystem::path path;
  std::string version;
};

// resolve_tool, keeping the version its probe already read, so a caller
// that judges the version need not run the tool a second time.
Result<ResolvedTool> resolve_tool_version(std::string_view name);
// The same for a job that can be cancelled: a hanging version probe is
// stopped as soon as `cancel` is set ("취소됨").
Result<ResolvedTool> resolve_tool_version(std::string_view name, const CancelFlag& cancel);

// The oiiotool a MediaTools names: the first candidate that is a file, found
// without starting it; empty where there is none.
std::filesystem::path find_oiiotool();

// ffmpeg, then ffprobe; the first failure is the result. `beside_resolution`
// runs, on a thread of its own while both version probes run, with the
// ffprobe that resolution tries first; when resolution settles on another
// ffprobe it runs again with that one once both are resolved. A failed
// resolution may leave it run with an unresolved ffprobe. Both version
// probes stop as soon as `cancel` is set.
Result<MediaTools> resolve_ffmpeg_pair(
    const std::function<void(const std::filesystem::path& ffprobe)>& beside_resolution = {},
    const CancelFlag& cancel = CancelFlag{});

// The ffmpeg pair kept between requests by a long-running process (the HTTP
// server), so that a request runs no version probe while nothing resolution
// looks at has changed: each tool's candidate list (environment, repaired
// store) is the same, its first candidate that is a file is the same one,
// and that file is the very file it was (file_identity). Only a pair whose
// tools were each that first file is kept, so no failed version probe ever
// decided it; anything else resolves afresh, as resolve_ffmpeg_pair. Safe to
// share between threads.
class FfmpegPairMemo {
 public:
  // As resolve_ffmpeg_pair; `beside_resolution` runs once with the ffprobe
  // of the pair when the kept pair answers.
  Result<MediaTools> resolve(
      const std::function<void(const std::filesystem::path& ffprobe)>& beside_resolution = {},
      const CancelFlag& cancel = CancelFlag{});

 private:
  struct Look;
  struct Kept;
  std::mutex mutex_;
  std::shared_ptr<const Kept> kept_;
};

}  // namespace vlmr
