#pragma once

// The scene and edit operations of POST /api/{name}: scene-cut analysis,
// the scrub atlas of a local video, and the scene batch exports of a local
// video or a video link, with the option readers and reply shapes they use.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "api/api_dispatch.h"
#include "api/api_state.h"
#include "convert/pipeline.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/atlas.h"
#include "media/scene_detect.h"

namespace vlmr {

inline constexpr std::string_view kSceneDetectorVersion = "ffmpeg-scene-v1";

// A JSON value as a number the way script languages convert values: null
// and false 0, true 1, a trimmed decimal text (empty 0), [] 0, a one-element
// array its element unless that is a boolean or an object; nothing else.
std::optional<double> json_to_number(const nlohmann::json& value);

// The member converted by json_to_number when it is finite, else `fallback`.
double number_option_or(const nlohmann::json& options, std::string_view key, double fallback);

// {"duration", "end", "index", "start"} per scene; the duration rounded to
// six decimal places.
nlohmann::json scene_rows_to_json(const std::vector<Scene>& scenes);

// The reply of an atlas: every segment's "url", "proxyUrl" and "spriteUrl"
// (the first segment's, "" without segments) under the served folders, ""
// for a file outside them.
Result<nlohmann::json> decorate_atlas_urls(const ApiState& state, Assets atlas);

// The encode settings of a clip exported with these segment settings.
EncodeSettings segment_encode_settings(const SegmentSettings& segment);

Result<nlohmann::json> analyze_scene_cuts(const ApiState& state, const nlohmann::json& body,
                                          const nlohmann::json& options, const CancelFlag& cancel,
                                          const ProgressSender& progress);

Result<nlohmann::json> prepare_edit_proxy(const ApiState& state, const nlohmann::json& body,
                                          const nlohmann::json& options, const CancelFlag& cancel,
                                          const ProgressSender& progress);

// "export-scene-batch" (`link` false: the source is options "sourcePath")
// and "export-youtube-scene-batch" (`link` true: the body's "url").
Result<nlohmann::json> export_scene_batch(const ApiState& state, const nlohmann::json& body,
                                          const nlohmann::json& options, bool link,
                                          const CancelFlag& cancel, const ProgressSender& progress);

}  // namespace vlmr
