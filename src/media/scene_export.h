#pragma once

// The scenes command's two steps (find the scenes of one input, export one
// clip per scene with "scenes.json"), the two edits of a scene list that
// the timeline offers, and the scene batch export of chosen ranges.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "convert/pipeline.h"
#include "files/file_lock.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/scene_detect.h"
#include "mediain/media_probe.h"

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

// ---- Scene selection ------------------------------------------------------------

// One chosen range of a source, in seconds.
struct SceneRange {
  std::optional<std::uint64_t> scene_index;  // absent for the manual range
  double start = 0.0;
  double end = 0.0;  // never clamped to the duration
  double duration = 0.0;
  bool operator==(const SceneRange&) const = default;
};

inline constexpr std::size_t kMaxSceneSelection = 120;

// 1 to 120 ranges in selection order.
using SceneSelection = std::vector<SceneRange>;

// Reads the selection object ("mode" "selected_range", "current_scene",
// "checked_scenes" or "all_scenes") against the probed duration. Its
// messages are English and reach the user unchanged.
Result<SceneSelection> parse_scene_selection(const nlohmann::json& selection, double duration);

// "start" and "end" of one range or scene object.
Result<SceneRange> parse_scene_range(const nlohmann::json& object,
                                     std::optional<std::uint64_t> scene_index, double duration);

// A JSON number, or a string holding a decimal number.
Result<double> read_number_field(const nlohmann::json& object, std::string_view key);

// One element of "selectedIndices": a position below `scene_count`.
Result<std::uint64_t> parse_selected_index(const nlohmann::json& element, std::size_t scene_count);

// The range of the scene at `position` with its scene index.
Result<SceneRange> selected_scene_range(const nlohmann::json& scenes, std::size_t position,
                                        double duration);

// The first scene holding `time`; the last one also holds its end.
std::optional<std::pair<std::size_t, const nlohmann::json*>> find_scene_at_time(
    const nlohmann::json& scenes, double time);

// ---- Scene batch export -----------------------------------------------------------

// The encode settings every clip shares; the CRF is always 18, whatever
// `crf` holds.
using SceneExportSettings = EncodeSettings;

inline constexpr std::uint8_t kSceneExportCrf = 18;
inline constexpr std::string_view kSceneExportReportName = "scene-export-report.json";

// The character rule of a clip stem: its first 80 characters, everything but
// ASCII letters, digits, ".", "_" and "-" becoming "_".
std::string sanitize_scene_stem(std::string_view name);

// The cleaned stem of a name: sanitised, "_" trimmed, "clip" when empty.
std::string clean_scene_stem(std::string_view name);

// The stem of a local source: its file stem, or "clip" when it has none or
// it is not UTF-8; then cleaned.
std::string local_scene_stem(const std::filesystem::path& source);

// "{stem}_shot_{:03}_{:09}-{:09}.{ext}" with start and end in milliseconds.
std::string scene_export_file_name(std::string_view stem, std::uint64_t number, double start,
                                   double end, Codec codec);

// One planned clip as its JSON object (keys in byte order).
nlohmann::json make_scene_export_item(std::size_t position, const SceneRange& range,
                                      const std::filesystem::path& output_dir,
                                      std::string_view stem, Codec codec);

// The local file a reference's clips are cut from, with the lock that keeps
// it in place until the export returns.
struct PreparedSceneSource {
  MediaProbe probe;
  FileLock hold;
};

// A public video reference as a scene export source: the link as the user
// gave it, the name the clip names start from, its length in seconds, and
// how its one local source file is made ready (called once, after the
// output folder exists).
struct ReferenceSceneSource {
  std::string link;
  std::string name;
  double duration = 0.0;
  std::function<Result<PreparedSceneSource>(const CancelFlag&, const ProgressSender&)> prepare;
};

// A probed local file, or a reference.
using SceneExportSource = std::variant<MediaProbe, ReferenceSceneSource>;

// Cuts the source into one clip per selected range in the new folder
// `output_dir` and writes "scene-export-report.json" there. A reference is
// prepared once and every clip is cut from that one file. Returns the report
// object (also when a clip failed, the source could not be prepared or the
// batch was cancelled), or an error when nothing could be started or the
// report was not written.
Result<nlohmann::json> run_scene_export(const MediaTools& tools, const SceneExportSource& source,
                                        const nlohmann::json& selection,
                                        const SceneExportSettings& settings,
                                        const std::filesystem::path& output_dir,
                                        const CancelFlag& cancel, const ProgressSender& progress);

}  // namespace vlmr
