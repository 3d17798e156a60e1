#pragma once

// The scenes command's two steps (find the scenes of one input, export one
// clip per scene with "scenes.json") and the two edits of a scene list that
// the timeline offers.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/media_probe.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/scene_detect.h"

namespace vlmr {

// The scene list of one analysis; the cuts are not needed here.
Result<std::vector<Scene>> analyze_scenes(const MediaTools& tools, const MediaProbe& probe,
                                          const CancelFlag& cancel, const ProgressSender& progress,
                                          double threshold, double minimum);

// "scenes.json": the list pretty-printed with two-space indentation, no
// newline at the end.
std::string serialize_scenes_json(const std::vector<Scene>& scenes);

// "scene_{:03}.mp4" of a 1-based scene number.
std::string scene_clip_name(std::size_t number);

// Exports every scene as its own H.264 clip plus "scenes.json" into the new
// folder `output_dir`, which appears only complete.
Result<std::filesystem::path> run_scenes_job(const MediaTools& tools, const MediaProbe& probe,
                                             const std::vector<Scene>& scenes,
                                             const std::filesystem::path& output_dir,
                                             const CancelFlag& cancel,
                                             const ProgressSender& progress);

// Splits the scene under `time` at the nearest frame boundary of `fps`, each
// half keeping at least one frame; returns the position of the second half.
Result<std::size_t> split_scene_at(std::vector<Scene>& scenes, double time, double fps);

// Joins the scene at `position` with the next one (the last with the one
// before); returns the position of the joined scene.
Result<std::size_t> merge_scene_with_neighbour(std::vector<Scene>& scenes, std::size_t position);

}  // namespace vlmr
