#pragma once
// What worker threads send to the GUI thread, one value per fact.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/thumbnails.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/proxy.h"
#include "media/scene_detect.h"
#include "media/scrub.h"
#include "mediain/image_kind.h"
#include "mediain/media_probe.h"
#include "reference/download.h"
#include "tools/tool_health.h"
#include "tools/tool_repair.h"
#include "update/app_update.h"
#include "update/prepared_update.h"
#include "update/updates.h"

namespace vlmr {

// The range whose IN/OUT frames are shown. Two ranges are equal when their
// paths have equal components and both times are bit-for-bit equal.
struct FrameRange {
  std::filesystem::path path;
  double start = 0;
  double last = 0;
  bool operator==(const FrameRange&) const = default;
};
bool same_frame_range(const FrameRange& a, const FrameRange& b);

// A reference link made ready for editing.
struct ReferenceEdit {
  std::optional<ReferenceInfo> metadata;
  MediaProbe source;
  EditAssets assets;
};

// The end of a main job: its output path, or its error text.
struct JobFinished {
  Result<std::filesystem::path> result;
};

// A main job's event as the GUI applies it: the job function's progress in
// its order, with the end that only the desktop's job bodies send.
using JobEvent =
    std::variant<event::Stage, event::Progress, event::Log, JobFinished, event::BatchOutput>;

namespace worker {
struct InputThumbnail {
  std::filesystem::path path;
  Result<Thumbnail> result;
  std::uint64_t generation = 0;
};
struct FeedbackSent {
  Result<std::optional<std::string>> result;
  std::uint64_t generation = 0;
};
struct UpdateCacheCleaned {
  Result<UpdateCacheCleanup> result;
  std::uint64_t generation = 0;
};
struct InstallPlanReady {
  Result<UpdatePlan> result;
  std::uint64_t generation = 0;
};
struct UpdateDownloaded {
  Result<Prepared> result;
  std::uint64_t generation = 0;
};
struct UpdateProgress {
  std::string message;
  std::uint64_t generation = 0;
  float fraction = 0;
};
struct UpdateChecked {
  Result<UpdateStatus> result;
  std::uint64_t generation = 0;
};
struct ToolsRepaired {
  Result<RepairReceipt> result;
  std::uint64_t generation = 0;
};
struct ToolLog {
  std::string line;
  std::uint64_t generation = 0;
};
struct ToolsChecked {
  Result<std::vector<Health>> result;
  std::uint64_t generation = 0;
};
struct LibraryThumbnail {
  std::filesystem::path path;
  Result<Thumbnail> result;
  bool exists = true;
};
struct RangeFrame {
  FrameRange range;
  Result<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> result;
  std::uint64_t generation = 0;  // the worker's start number
};
struct ReferenceEditReady {
  Result<ReferenceEdit> result;
  std::string link;
};
struct EditCacheReady {
  std::filesystem::path source;
  Result<EditAssets> result;
};
struct MediaProbed {
  std::filesystem::path path;
  Result<MediaProbe> result;
  std::uint64_t generation = 0;
};
// What the first input's start says it holds (a picture or an animation).
struct InputContentRead {
  std::filesystem::path path;
  Result<PictureContent> result;
  std::uint64_t generation = 0;  // the probe slot's
};
struct StillFrame {
  Result<std::vector<std::uint8_t>> result;  // JPEG bytes
  std::uint64_t generation = 0;
};
struct ScrubFrame {
  ScrubTile tile;
  std::uint64_t generation = 0;
};
struct Job {
  JobEvent event;
};
struct ScenesDetected {
  Result<std::vector<Scene>> result;
};
}  // namespace worker

// The input workers name their events directly.
using worker::InputContentRead;
using worker::InputThumbnail;
using worker::LibraryThumbnail;
using worker::MediaProbed;

// Every variant at its fixed index.
using WorkerEvent =
    std::variant<worker::InputThumbnail, worker::FeedbackSent, worker::UpdateCacheCleaned,
                 worker::InstallPlanReady, worker::UpdateDownloaded, worker::UpdateProgress,
                 worker::UpdateChecked, worker::ToolsRepaired, worker::ToolLog,
                 worker::ToolsChecked, worker::LibraryThumbnail, worker::RangeFrame,
                 worker::ReferenceEditReady, worker::EditCacheReady, worker::MediaProbed,
                 worker::StillFrame, worker::ScrubFrame, worker::Job, worker::ScenesDetected,
                 worker::InputContentRead>;

}  // namespace vlmr
