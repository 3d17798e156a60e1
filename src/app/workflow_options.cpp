/*
 * Copies workflow choices between the desktop state and an Options value, and turns a color
 * purpose into a pair of OCIO color space names. snapshot_workflow_options reads the state;
 * apply_workflow_options is the way back and needs its order. The page is switched first, because
 * the fields are written to the loaded page, and the color space list is read before
 * apply_color_purpose searches it. Failures of the color steps end up in `ocio_error`, while the
 * rest of the preset is still applied.
 */
#include "app/workflow_options.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/status.h"
#include "app/update.h"
#include "app/workspace_views/output_summary.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// An index past the end becomes `last`, so a stray stored number still gives a valid choice. This
// needs `last` to be the enum's highest value.
template <class E>
E enum_at(std::uint8_t index, E last) {
  return static_cast<E>(std::min<int>(index, static_cast<int>(last)));
}

// The text after the last "." of the file name; a leading dot alone is no
// extension.
std::string file_name_extension(std::string_view path) {
  // "shot.v2.mov" gives "mov", while ".mov" and "clip." both give an empty text. Taking the file
  // name first keeps a dot in a folder name from counting.
  const std::string name = fs::path(std::string(path)).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

// The two names find_color_space tries for one space, the full one first.
struct SpacePair {
  std::string_view full, short_name;
};
constexpr SpacePair kAces{"ACES - ACEScg", "ACEScg"};
constexpr SpacePair kRec709{"Output - Rec.709", "Rec.709"};
constexpr SpacePair kSrgb{"Output - sRGB", "sRGB"};

}  // namespace

Options snapshot_workflow_options(const DesktopState& s) {
  Options o;
  o.version = 1;
  o.tool = s.workflow_page == kTabGrid ? "Grid" : "Convert";
  // Numbers above 6 are read as 6, which keeps the lookup inside the name table.
  o.operation = std::string(kOperationNames[std::min<std::size_t>(s.page.operation, 6)]);
  o.codec = enum_at(s.page.codec, Codec::Gif);
  o.crf = s.page.crf;
  o.width = s.page.width_text;
  o.height = s.page.height_text;
  o.fps = s.page.fps_text;
  o.first = s.page.start_frame_text;
  o.timecode = s.page.burn_timecode;
  o.frame_number = s.page.burn_frame_number;
  o.gif_fps = s.page.gif_fps_text;
  o.gif_loop = s.page.gif_loop;
  o.gif_quality = enum_at(s.page.gif_quality, GifQuality::Small);
  o.prores_profile = s.page.prores_profile;
  o.image_format = enum_at(s.page.image_format, ImageFormat::Exr);
  o.jpeg_quality = s.page.jpeg_quality_text;
  o.columns = s.page.columns_text;
  o.rows = s.page.rows_text;
  o.cell_width = s.page.cell_width_text;
  o.cell_height = s.page.cell_height_text;
  o.grid_sizing = s.page.grid_sizing;
  o.grid_background = s.page.grid_background_text;
  o.grid_filename = s.page.grid_filename;
  o.color_purpose = enum_at(s.page.color_purpose, Purpose::Custom);
  // The config, like the worker and retry texts below, belongs to the whole app and not to the
  // page.
  o.config = s.ocio_config;
  o.input_space = s.page.input_space;
  o.output_space = s.page.output_space;
  o.plane = s.page.plane_text;
  o.all_planes = s.page.all_planes;
  o.threshold = s.page.threshold_text;
  o.minimum = s.page.min_scene_text;
  o.workers = s.workers_text;
  o.retries = s.retries_text;
  o.quality = s.page.download_quality;
  return o;
}

Result<std::string> find_color_space(const std::vector<ColorSpaceInfo>& spaces,
                                     std::string_view full, std::string_view short_name) {
  // Each name gets an exact pass, then a pass for a part of the name in any case, so even a loose
  // match of the full name beats an exact match of the short one. "Utility - sRGB - Texture" is
  // found for "Output - sRGB" only in the second round, through "sRGB". Within a pass the first
  // entry of the list wins, and its own spelling is returned.
  for (std::string_view wanted : {full, short_name}) {
    for (const auto& space : spaces)
      if (space.name == wanted) return space.name;
    const std::string lower = ascii_lower(wanted);
    for (const auto& space : spaces)
      if (ascii_lower(space.name).find(lower) != std::string::npos) return space.name;
  }
  return fail(fmt::format("OCIO 설정에 필요한 색공간이 없습니다: {} / {}", full, short_name));
}

Result<std::pair<std::string, std::string>> color_spaces_for_purpose(
    std::uint8_t purpose, const std::vector<ColorSpaceInfo>& spaces, bool mov_aces,
    const std::string& input_space, const std::string& output_space) {
  const auto p = enum_at(purpose, Purpose::Custom);
  // Preserve and Custom return before any search, so they work with an empty list and can't fail.
  if (p == Purpose::Preserve) return std::pair{input_space, input_space};
  if (p == Purpose::Custom) return std::pair{input_space, output_space};
  // `mov_aces` turns the usual direction round: Auto then goes from Rec.709 to ACEScg instead of
  // from ACEScg to sRGB. Review and Vfx change only in their input, so Review with `mov_aces` has
  // Rec.709 on both sides.
  const SpacePair in_pair = mov_aces ? kRec709 : kAces;
  auto input = find_color_space(spaces, in_pair.full, in_pair.short_name);
  if (!input) return std::move(input).take_error();
  SpacePair out_pair = kSrgb;
  if (p == Purpose::Auto) out_pair = mov_aces ? kAces : kSrgb;
  if (p == Purpose::Review) out_pair = kRec709;
  if (p == Purpose::Vfx) out_pair = kAces;
  auto output = find_color_space(spaces, out_pair.full, out_pair.short_name);
  if (!output) return std::move(output).take_error();
  return std::pair{std::move(*input), std::move(*output)};
}

void apply_color_purpose(DesktopState& state) {
  auto spaces = color_spaces_for_purpose(state.page.color_purpose, state.color_spaces,
                                         state.page.operation == 4, state.page.input_space,
                                         state.page.output_space);
  // The page keeps its former names when a space isn't found; both are replaced together or not at
  // all.
  if (!spaces) {
    state.ocio_error = spaces.error();
    set_status(state, spaces.error());
    return;
  }
  state.page.input_space = std::move(spaces->first);
  state.page.output_space = std::move(spaces->second);
  state.ocio_error.reset();
}

// Writes only fields of the page. The operation, the config and the worker and retry texts are
// left to apply_workflow_options.
void set_page_option_fields(Workspace& page, const Options& o) {
  page.codec = static_cast<std::uint8_t>(o.codec);
  page.crf = o.crf;
  page.width_text = o.width;
  page.height_text = o.height;
  page.fps_text = o.fps;
  page.start_frame_text = o.first;
  page.burn_timecode = o.timecode;
  page.burn_frame_number = o.frame_number;
  page.gif_fps_text = o.gif_fps;
  page.gif_loop = o.gif_loop;
  page.gif_quality = static_cast<std::uint8_t>(o.gif_quality);
  page.prores_profile = o.prores_profile;
  page.image_format = static_cast<std::uint8_t>(o.image_format);
  page.jpeg_quality_text = o.jpeg_quality;
  page.columns_text = o.columns;
  page.rows_text = o.rows;
  page.cell_width_text = o.cell_width;
  page.cell_height_text = o.cell_height;
  page.grid_sizing = o.grid_sizing;
  page.grid_background_text = o.grid_background;
  page.grid_filename = o.grid_filename;
  page.color_purpose = static_cast<std::uint8_t>(o.color_purpose);
  page.input_space = o.input_space;
  page.output_space = o.output_space;
  page.plane_text = o.plane;
  page.all_planes = o.all_planes;
  page.threshold_text = o.threshold;
  page.min_scene_text = o.minimum;
  page.download_quality = o.quality;
}

Task apply_workflow_options(DesktopState& state, const Options& o, std::string_view name) {
  state.playing = false;
  state.playback.reset();
  const std::uint8_t target = o.tool == "Grid" ? kTabGrid : kTabConvert;
  if (target != state.active_workspace) {
    switch_workspace(state, target);
    state.page.reference_edit_url.reset();
    state.page.reference_url.clear();
    state.page.edit_mode = false;
  }
  // A path picked by hand survives only if its extension fits the preset's codec: "out.mov" stays
  // for a codec that writes "mov" and is dropped for one that writes "gif".
  const bool keep_save_location =
      state.page.custom_save_location && (o.operation == "Clip" || o.operation == "Video") &&
      state.page.save_location &&
      file_name_extension(*state.page.save_location) == codec_extension(o.codec);
  // A name that is not in the table leaves the page's operation as it was.
  for (std::size_t i = 0; i < std::size(kOperationNames); ++i)
    if (kOperationNames[i] == o.operation) state.page.operation = static_cast<std::uint8_t>(i);
  // A preset's card is one the user picked.
  state.page.operation_chosen = target == kTabConvert;
  state.tab = target;
  state.workflow_page = target;
  set_page_option_fields(state.page, o);
  // The preset's codec is the one picked now.
  state.page.codec_before_clip.reset();
  // A size no preset of the list names is shown as "Custom…" with its fields.
  state.page.custom_size =
      resolution_key(false, state.page.width_text, state.page.height_text) == "custom";
  state.ocio_config = o.config ? *o.config : resolve_ocio_config();
  if (auto spaces = list_ocio_colorspaces(*state.ocio_config)) {
    state.color_spaces = std::move(*spaces);
    state.ocio_error.reset();
  } else {
    // Emptied so that no search runs against the spaces of another config. The error set next
    // makes the purpose step below be skipped, and the preset's own space names stay on the page.
    state.color_spaces.clear();
    state.ocio_error = spaces.error();
  }
  state.page.color_space_search.clear();
  state.workers_text = o.workers;
  state.retries_text = o.retries;
  // Has to follow set_page_option_fields: it reads the purpose written there and, for purposes
  // other than Custom, may replace the space names that came with it.
  if (!state.ocio_error) apply_color_purpose(state);
  if (!keep_save_location) {
    state.page.save_location.reset();
    state.page.custom_save_location = false;
  }
  set_status(state, fmt::format("프리셋 적용 · {}", name));
  Task task = Task::scroll_all_to_top();
  // The same condition under which a newly probed clip prepares its edit media, here without the
  // test for a running job. Both tasks are joined, so the scroll to the top isn't lost.
  if (state.page.operation == 2 && !state.page.edit_assets && state.page.media_probe)
    task = Task::both(std::move(task), update_app(state, Message(MessageKind::PrepareEditCache)));
  return task;
}

}  // namespace vlmr
