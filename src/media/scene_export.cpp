#include "media/scene_export.h"

#include <fmt/format.h>

#include <cmath>

#include "convert/pipeline.h"
#include "foundation/file_publish.h"
#include "foundation/json_io.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

constexpr double kFrameTolerance = 0.000000001;
constexpr double kContiguousTolerance = 0.000001;

}  // namespace

Result<std::vector<Scene>> analyze_scenes(const MediaTools& tools, const MediaProbe& probe,
                                          const CancelFlag& cancel, const ProgressSender& progress,
                                          double threshold, double minimum) {
  auto analysis = run_scene_analysis(tools, probe, cancel, progress, threshold, minimum);
  if (!analysis) return std::move(analysis).take_error();
  return std::move(analysis->scenes);
}

std::string serialize_scenes_json(const std::vector<Scene>& scenes) {
  if (scenes.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    out += fmt::format("  {{\n    \"start\": {},\n    \"end\": {}\n  }}",
                       json_float_text(scenes[i].start), json_float_text(scenes[i].end));
    out += i + 1 < scenes.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

std::string scene_clip_name(std::size_t number) { return fmt::format("scene_{:03}.mp4", number); }

Result<fs::path> run_scenes_job(const MediaTools& tools, const MediaProbe& probe,
                                const std::vector<Scene>& scenes, const fs::path& output_dir,
                                const CancelFlag& cancel, const ProgressSender& progress) {
  if (scenes.empty()) return fail("내보낼 씬이 없습니다.");
  auto stage = prepare_stage_dir(output_dir);
  if (!stage) return std::move(stage).take_error();
  // Every clip keeps the source size and sound; the rest of the request is
  // fixed.
  EncodeSettings settings;
  settings.fps = 24.0;
  settings.first_frame = 1001;
  settings.codec = Codec::H264;
  settings.crf = 18;
  const float total = static_cast<float>(scenes.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const EncodeRequest request = make_encode_request(probe, stage->path() / scene_clip_name(i + 1),
                                                      settings, scenes[i].start, scenes[i].end);
    // The clip's own stages and progress would only repeat the job's.
    auto clip = run_encode_job(tools, request, cancel, ProgressSender{}, "영상 변환");
    if (!clip) return std::move(clip).take_error();  // the staging folder goes with `stage`
    send_progress(progress, static_cast<float>(i + 1) / total);
  }
  if (auto written =
          write_file_atomic(stage->path() / "scenes.json", serialize_scenes_json(scenes), 0644);
      !written)
    return std::move(written).take_error();
  return publish_stage_dir(std::move(*stage), output_dir);
}

Result<std::size_t> split_scene_at(std::vector<Scene>& scenes, double time, double fps) {
  if (!std::isfinite(time) || !std::isfinite(fps) || !(fps > 0)) return fail("분할 위치 오류");
  const double split = std::round(time * fps) / fps;
  const double frame = 1.0 / fps;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene scene = scenes[i];
    if (split >= scene.start + frame - kFrameTolerance &&
        split <= scene.end - frame + kFrameTolerance) {
      scenes[i].end = split;
      scenes.insert(scenes.begin() + static_cast<std::ptrdiff_t>(i) + 1, Scene{split, scene.end});
      return i + 1;
    }
  }
  return fail("씬 내부의 프레임에서 분할해주세요.");
}

Result<std::size_t> merge_scene_with_neighbour(std::vector<Scene>& scenes, std::size_t position) {
  if (scenes.size() < 2 || position >= scenes.size()) return fail("병합할 인접 씬이 없습니다.");
  const std::size_t first = position + 1 < scenes.size() ? position : position - 1;
  Scene& a = scenes[first];
  const Scene& b = scenes[first + 1];
  if (!(std::isfinite(a.end) && std::isfinite(b.start) &&
        std::abs(a.end - b.start) <= kContiguousTolerance))
    return fail("이어지는 씬만 병합할 수 있습니다.");
  a.end = b.end;
  scenes.erase(scenes.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  return first;
}

}  // namespace vlmr
