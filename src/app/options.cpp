/*
 * Turns control messages into changes of the desktop state and works out where a single-file
 * result is written. update_options picks a case by message kind: plain setters store the value
 * and finish, while presets, the reference link and colour configurations go through helpers that
 * may fail or hand back a Task for the caller to run. Typed text is stored as it comes, without
 * parsing. Helpers that fail put their error in the status line instead of returning it. The
 * output path functions only read the state and take the time as an argument, so the same state,
 * folder contents and `now` give the same name.
 */
#include "app/options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "app/dialogs.h"
#include "app/inputs.h"
#include "app/status.h"
#include "app/update.h"
#include "app/workflow_options.h"
#include "app/workspace/presets.h"
#include "convert/output_names.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

// Clamps before narrowing, so an out-of-range number lands on the nearest end instead of wrapping:
// 256 becomes 255, not 0, and -1 becomes 0.
std::uint8_t small_number(const Message& m) {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(m.number(), 0, 255));
}

// The two fields are cleared together because the path functions read them differently:
// default_reference_output_path needs both the flag and the path, while single_output_path looks
// at the flag alone. A flag left set without a path would make it skip creating the output folder.
void forget_save_location(DesktopState& s) {
  s.page.save_location.reset();
  s.page.custom_save_location = false;
}

// "custom" only raises the flag and leaves the typed size as it was. A listed key lowers the flag
// and fills both fields; an unlisted key lowers the flag but keeps the texts.
void resolution_preset(DesktopState& s, const std::string& key) {
  if (key == "custom") {
    s.page.custom_size = true;
    return;
  }
  s.page.custom_size = false;
  struct Size {
    std::string_view key, width, height;
  };
  // A side given as -2 in the key is stored as empty text, so "-2:720" clears the width and sets
  // the height to "720". "original" clears both.
  static constexpr Size kSizes[] = {{"original", "", ""},         {"1920:-2", "1920", ""},
                                    {"1280:-2", "1280", ""},      {"-2:1080", "", "1080"},
                                    {"-2:720", "", "720"},        {"3840:2160", "3840", "2160"},
                                    {"1920:1080", "1920", "1080"}};
  for (const auto& size : kSizes) {
    if (size.key != key) continue;
    s.page.width_text = std::string(size.width);
    s.page.height_text = std::string(size.height);
  }
}

// A label from the table switches the sizing to a whole resolution and fills in both sides. Any
// other label is itself taken as the sizing mode, and the width and height texts stay untouched.
void grid_resolution_preset(DesktopState& s, const std::string& label) {
  struct Preset {
    std::string_view label, width, height;
  };
  static constexpr Preset kPresets[] = {{"HD · 1280×720", "1280", "720"},
                                        {"Full HD · 1920×1080", "1920", "1080"},
                                        {"4K · 3840×2160", "3840", "2160"}};
  for (const auto& p : kPresets) {
    if (p.label != label) continue;
    s.page.grid_sizing = "전체 해상도 지정";
    s.page.width_text = std::string(p.width);
    s.page.height_text = std::string(p.height);
    return;
  }
  s.page.grid_sizing = label;
}

// ResetOcioConfig and an answered OcioConfigChosen.
void use_ocio_config(DesktopState& s, const fs::path& config) {
  apply_ocio_config(s, config);
  // The settings are saved only after the configuration was taken over, so one whose colour spaces
  // could not be listed is not persisted.
  if (s.ocio_error) return;
  if (auto saved = persist_settings(s); !saved) set_status(s, saved.error());
}

Task reference_url_changed(DesktopState& s, const std::string& text) {
  // The field keeps the text as typed (a blank between two words is typed
  // before the second); only a change of the link itself starts anew.
  const std::string link = reference_link(text);
  // Has to be compared before the next line overwrites the old text; afterwards both sides would
  // be equal and a new link would never reset the preview.
  const bool same_link = link == reference_link(s.page.reference_url);
  s.page.reference_url = text;
  if (same_link) return Task::none();
  set_reference_url(*s.page.reference_preview, link);
  s.page.status_line.clear();
  s.page.job_progress = 0;
  s.playback.reset();
  s.playing = false;
  // Without a reference_edit_url there are no edit media to drop, so the page's inputs are left
  // alone.
  if (!s.page.reference_edit_url) return Task::none();
  // The edit media of the old link go; the page keeps its format.
  const std::uint8_t codec = s.page.codec, operation = s.page.operation;
  // The empty list clears the inputs. Codec and operation were copied beforehand and are put back
  // afterwards, so whatever this call makes of them does not last; its task is still handed to the
  // caller.
  Task task = inputs_changed(s, std::vector<fs::path>{});
  s.page.codec = codec;
  s.page.operation = operation;
  s.page.playhead = 0;
  s.page.in_text = "0.000000";
  s.page.out_text = "0.000000";
  return task;
}

// Both ways of applying a preset ask this first, so neither replaces the page's options under a
// running job or probe. Saving a preset does not ask, as it only reads the options.
bool preset_blocked(const DesktopState& s) { return s.job_running || s.page.probe_running; }

// The preset is laid over a snapshot of the current options, and the page is touched only once
// that has succeeded. On failure the status shows the error and the options stay as they were.
Task apply_builtin(DesktopState& s, const std::string& name) {
  if (preset_blocked(s)) return Task::none();
  auto options = apply_builtin_preset(snapshot_workflow_options(s), name);
  if (!options) {
    set_status(s, options.error());
    return Task::none();
  }
  return apply_workflow_options(s, *options, name);
}

// Works like apply_builtin, with the preset looked up by exact name in the loaded store; the first
// match counts. A store that is not loaded or a name that is gone ends without a task or a
// message.
Task apply_saved(DesktopState& s, const std::string& name) {
  const StateStore* store = loaded_store(s);
  if (preset_blocked(s) || !store) return Task::none();
  const auto& presets = store->state.presets;
  auto it =
      std::find_if(presets.begin(), presets.end(), [&](const Preset& p) { return p.name == name; });
  if (it == presets.end()) return Task::none();
  auto options = merge_preset_options(snapshot_workflow_options(s), it->options);
  if (!options) {
    set_status(s, options.error());
    return Task::none();
  }
  // Copied because `it` points into the store reached through the same state that the next call is
  // free to change.
  const std::string preset_name = it->name;
  return apply_workflow_options(s, *options, preset_name);
}

// Validates, serializes and then stores, stopping at the first error. The name editor closes only
// at the end, so after an error it is still open with the name in place.
void save_current_preset(DesktopState& s) {
  const Options options = snapshot_workflow_options(s);
  if (auto valid = validate_preset_options(options); !valid) {
    set_status(s, valid.error());
    return;
  }
  auto value = serialize_preset_options(options);
  if (!value) {
    set_status(s, value.error());
    return;
  }
  StateStore* store = loaded_store(s);
  if (!store) return;
  if (auto saved = save_preset(*store, s.page.preset_name, std::move(*value)); !saved) {
    set_status(s, saved.error());
    return;
  }
  s.page.preset_editing = false;
  set_status(s, "프리셋 저장 완료");
}

}  // namespace

// Values above 4 fall through to "mp4" as well.
std::string_view codec_file_extension(std::uint8_t codec) {
  return codec == 2 || codec == 3 ? "mov" : codec == 4 ? "gif" : "mp4";
}

void apply_ocio_config(DesktopState& s, const fs::path& config) {
  auto spaces = list_ocio_colorspaces(config);
  if (!spaces) {
    s.ocio_error = spaces.error();
    set_status(s, spaces.error());
    return;
  }
  const auto& list = *spaces;
  // Data spaces hold non-colour values, so the first space that is not one is preferred as the
  // replacement. If all are data spaces, the first entry is used.
  auto plain =
      std::find_if(list.begin(), list.end(), [](const ColorSpaceInfo& c) { return !c.isData; });
  const std::string fallback = plain != list.end() ? plain->name : list.front().name;
  auto known = [&](const std::string& name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ColorSpaceInfo& c) { return c.name == name; });
  };
  // These checks have to stay ahead of the move below: `list` refers to the contents of `spaces`,
  // which the move hands over to the state. `fallback` is a copy and does not depend on it.
  if (!known(s.page.input_space)) s.page.input_space = fallback;
  if (!known(s.page.output_space)) s.page.output_space = fallback;
  s.ocio_config = config;
  s.color_spaces = std::move(*spaces);
  s.page.color_space_search.clear();
  // Runs after the new configuration and its spaces are in the state, so the purpose is worked out
  // against them and not the old ones. An error present afterwards keeps the success message from
  // being shown.
  apply_color_purpose(s);
  if (!s.ocio_error) set_status(s, fmt::format("OCIO · {} 색공간", s.color_spaces.size()));
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<fs::path> default_reference_output_path(const DesktopState& s,
                                               const Result<fs::path>& output_parent,
                                               std::int64_t now) {
  if (s.page.custom_save_location && s.page.save_location) {
    std::string error;
    // A check that itself fails counts as taken: the chosen file is accepted only when it is known
    // that nothing stands there.
    if (output_path_taken(*s.page.save_location, false, &error) || !error.empty())
      return fail("출력 파일이 이미 있습니다. 다른 이름을 선택해주세요.");
    return fs::path(*s.page.save_location);
  }
  // Looked at only now, so a failing output folder does not get in the way of a file the user
  // chose.
  if (!output_parent) return fail(output_parent.error());
  // "output" stays for a page without inputs or a first input with an empty stem. With several
  // inputs only the first one gives the name.
  std::string base = "output";
  if (s.tab == kTabReference) {
    base = "Reference";
  } else if (!s.page.inputs.empty()) {
    if (std::string stem = utf8_lossy(s.page.inputs.front().stem().native()); !stem.empty())
      base = std::move(stem);
  }
  // The second modulo keeps times before 1970 in range: for -1 the first gives -1, adding 86400
  // gives 86399, and the name gets 235959. For 3725 it gets 010205, so base "clip" with codec 2
  // asks for "clip_conv_010205.mov".
  const std::int64_t day = ((now % 86400) + 86400) % 86400;
  const std::string name =
      fmt::format("{}_conv_{:02}{:02}{:02}.{}", sanitized_file_name(base), day / 3600,
                  day / 60 % 60, day % 60, codec_file_extension(s.page.codec));
  return next_free_output_path(*output_parent, name);
}

// A chosen file is returned as it is, without creating its folder. For a built name the missing
// folders are created, parents included, and an existing folder is no error. The error_code
// overload turns a file system failure into a returned message instead of an exception.
Result<fs::path> single_output_path(const DesktopState& s, const Result<fs::path>& output_parent,
                                    std::int64_t now) {
  auto path = default_reference_output_path(s, output_parent, now);
  if (!path || s.page.custom_save_location) return path;
  if (!path->has_parent_path() || path->parent_path().empty()) return fail("출력 폴더가 없습니다.");
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  if (error) return fail(io_error_text(error));
  return path;
}

Task update_options(DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::SetCrf:
      s.page.crf = small_number(m);
      return Task::none();
    case K::SetBurnTimecode:
      s.page.burn_timecode = m.flag();
      return Task::none();
    case K::SetBurnFrameNumber:
      s.page.burn_frame_number = m.flag();
      return Task::none();
    case K::GifFpsTextChanged:
      s.page.gif_fps_text = m.text();
      return Task::none();
    case K::SetGifLoop:
      s.page.gif_loop = m.flag();
      return Task::none();
    case K::SetGifQuality:
      s.page.gif_quality = small_number(m);
      return Task::none();
    case K::SetProResProfile:
      s.page.prores_profile = small_number(m);
      return Task::none();
    case K::WorkersTextChanged:
      s.workers_text = m.text();
      return Task::none();
    case K::RetriesTextChanged:
      s.retries_text = m.text();
      return Task::none();
    case K::FpsTextChanged:
      s.page.fps_text = m.text();
      return Task::none();
    case K::StartFrameTextChanged:
      s.page.start_frame_text = m.text();
      return Task::none();
    case K::SetImageFormat:
      s.page.image_format = small_number(m);
      return Task::none();
    case K::JpegQualityTextChanged:
      s.page.jpeg_quality_text = m.text();
      return Task::none();
    case K::GridBackgroundTextChanged:
      s.page.grid_background_text = m.text();
      return Task::none();
    case K::SetGridFilename:
      s.page.grid_filename = m.flag();
      return Task::none();
    case K::CellWidthTextChanged:
      s.page.cell_width_text = m.text();
      return Task::none();
    case K::CellHeightTextChanged:
      s.page.cell_height_text = m.text();
      return Task::none();
    case K::ColorSpaceSearchChanged:
      s.page.color_space_search = m.text();
      return Task::none();
    case K::ThresholdTextChanged:
      s.page.threshold_text = m.text();
      return Task::none();
    case K::MinSceneLengthTextChanged:
      s.page.min_scene_text = m.text();
      return Task::none();
    case K::SetSceneExportGif:
      s.page.export_scenes_gif = m.flag();
      return Task::none();
    case K::PlaneTextChanged:
      s.page.plane_text = m.text();
      return Task::none();
    case K::SetAllPlanes:
      s.page.all_planes = m.flag();
      return Task::none();
    case K::DownloadQualityChanged:
      s.page.download_quality = m.text();
      return Task::none();
    case K::SetShowToolDetails:
      s.show_tool_details = m.flag();
      return Task::none();
    case K::PresetNameChanged:
      s.page.preset_name = m.text();
      return Task::none();
    case K::SetPresetEditing:
      s.page.preset_editing = m.flag();
      return Task::none();
    case K::SetOutputFormat:
      // 4 is the highest codec, so 200 ends up as GIF.
      s.page.codec = static_cast<std::uint8_t>(std::min<std::uint8_t>(small_number(m), 4));
      s.page.codec_before_clip.reset();
      // With the chosen file forgotten, the next path is built afresh and gets the extension of
      // the new codec.
      forget_save_location(s);
      return Task::none();
    case K::WidthTextChanged:
      s.page.width_text = m.text();
      // Typing a side marks the size as custom, just as the "custom" preset does; picking another
      // preset lowers the flag again.
      s.page.custom_size = true;
      return Task::none();
    case K::HeightTextChanged:
      s.page.height_text = m.text();
      s.page.custom_size = true;
      return Task::none();
    case K::ResolutionPresetChosen:
      resolution_preset(s, m.text());
      return Task::none();
    case K::GridResolutionPreset:
      grid_resolution_preset(s, m.text());
      return Task::none();
    case K::ColumnsTextChanged:
    case K::RowsTextChanged:
      (m.kind == K::ColumnsTextChanged ? s.page.columns_text : s.page.rows_text) = m.text();
      // Another grid shape can leave the old page number past the end, so the view returns to the
      // first page before thumbnails are started.
      s.input_page = 0;
      start_input_thumbnails(s);
      return Task::none();
    case K::SetColorPurpose:
      // 5 is the highest purpose and stands for spaces picked by hand; the cases below switch to
      // it.
      s.page.color_purpose = std::min<std::uint8_t>(small_number(m), 5);
      apply_color_purpose(s);
      return Task::none();
    case K::InputColorSpaceChosen:
      s.page.input_space = m.text();
      // Under purpose 4 the output follows the input, so the purpose still holds after the choice.
      // Under any other, picking an input by hand makes it 5.
      if (s.page.color_purpose == 4) {
        s.page.output_space = m.text();
      } else {
        s.page.color_purpose = 5;
      }
      s.ocio_error.reset();
      return Task::none();
    case K::OutputColorSpaceChosen:
      // Switches to 5 even from purpose 4, since the output may now differ from the input.
      s.page.output_space = m.text();
      s.page.color_purpose = 5;
      s.ocio_error.reset();
      return Task::none();
    case K::ResetOcioConfig:
      use_ocio_config(s, resolve_ocio_config());
      return Task::none();
    case K::ChooseOcioConfig:
      return Task::open_dialog(ocio_config_dialog());
    case K::OcioConfigChosen:
      // An answer without a path keeps the current configuration.
      if (m.path()) use_ocio_config(s, *m.path());
      return Task::none();
    case K::ReferenceUrlChanged:
      return reference_url_changed(s, m.text());
    case K::RetryReferencePreview:
      set_reference_url_text(*s.page.reference_preview);
      return Task::none();
    case K::ApplyBuiltinPreset:
      return apply_builtin(s, m.text());
    case K::ApplySavedPreset:
      return apply_saved(s, m.text());
    case K::SavePreset:
      save_current_preset(s);
      return Task::none();
    default:
      return Task::none();
  }
}

}  // namespace vlmr
