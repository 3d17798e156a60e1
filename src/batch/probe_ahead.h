#pragma once

#include <filesystem>
#include <optional>
#include <thread>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// A probe of a queued job's input that runs on a thread of its own until
// the worker that takes the job needs it; dropping it waits for the thread.
class ProbeAhead {
 public:
  explicit ProbeAhead(Result<MediaProbe> made) : result_(std::move(made)) {}
  ProbeAhead(const MediaTools& tools, const std::filesystem::path& source, const CancelFlag& cancel,
             MediaProbeMemo* memo);
  ProbeAhead(const ProbeAhead&) = delete;
  ProbeAhead& operator=(const ProbeAhead&) = delete;
  ~ProbeAhead();

  // The probe once it has ended; nothing when it could not run.
  std::optional<Result<MediaProbe>> take();

 private:
  std::optional<Result<MediaProbe>> result_;
  std::thread thread_;
};

}  // namespace vlmr
