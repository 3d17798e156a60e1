#include "app/inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include "app/dialogs.h"
#include "app/job_workers.h"
#include "app/pages/library_index.h"
#include "app/preview_frames.h"
#include "app/status.h"
#include "app/update.h"
#include "app/worker_events.h"
#include "app/workflow_options.h"
#include "app/workspace_views/input_kind.h"
#include "app/workspace_views/start_gate.h"
#include "convert/pipeline_inputs.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/translate.h"
#include "mediain/image_kind.h"
#include "mediain/jpeg.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

constexpr std::size_t kConvertThumbnails = 24;
constexpr std::size_t kLibraryPageSize = 24;
constexpr std::size_t kLibraryThumbnailKeep = 512;
// An image input shown directly is held to the background image's limits.
constexpr std::uint32_t kStillSideLimit = 8192;
constexpr std::uint64_t kStillBytesLimit = 268435456;

bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || same_path_components(a, b);
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& path) {
  return std::any_of(list.begin(), list.end(),
                     [&](const fs::path& p) { return same_path(p, path); });
}

void stop_playback(DesktopState& s) {
  s.playback.reset();
  s.playing = false;
}

// The text after the last "." of the file name (a leading dot starts none),
// as written.
std::string raw_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

const MediaTools* usable_tools(const DesktopState& s) {
  return std::get_if<MediaTools>(&s.media_tools);
}

// The image file itself as the still frame, unless its header says it is
// beyond the background image's limits (or cannot be read).
std::optional<ImageHandle> direct_still_frame(const fs::path& path) {
  const auto size = read_image_header_size(path);
  if (!size || size->width == 0 || size->height == 0 || size->width > kStillSideLimit ||
      size->height > kStillSideLimit ||
      std::uint64_t{size->width} * size->height * 4 > kStillBytesLimit)
    return std::nullopt;
  ImageHandle image;
  image.id = next_image_id();
  image.width = size->width;
  image.height = size->height;
  image.file = path;
  return image;
}

// Whether the first input's content is still to be read before its kind
// is known: a picture's name is only a guess.
bool awaits_content(const Workspace& page) {
  return !page.inputs.empty() && has_frame_image_name(page.inputs.front()) &&
         !page.first_input_content;
}

// Starts the slot thread of the first input: the read of its start when
// its kind waits for its content, else (a video, an animation) its probe.
void spawn_first_input_work(DesktopState& s, const MediaTools* tools) {
  s.page.probe_running = true;
  WorkerSender tx = s.worker_tx;
  const std::uint64_t generation = s.probe_generation;
  const fs::path path = s.page.inputs.front();
  Result<std::thread> thread = fail("");
  if (awaits_content(s.page) || !tools) {
    thread = spawn_slot_thread(
        [tx, path, generation] {
          tx.send(InputContentRead{path, read_picture_content(path), generation});
        },
        [tx, path, generation](std::string text) {
          tx.send(InputContentRead{path, fail(std::move(text)), generation});
        });
  } else {
    thread = spawn_slot_thread(
        [tx, tools = *tools, path, cancel = s.probe_cancel, generation] {
          tx.send(MediaProbed{path, probe_media(tools, path, cancel), generation});
        },
        [tx, path, generation](std::string text) {
          tx.send(MediaProbed{path, fail(std::move(text)), generation});
        });
  }
  if (!thread) {
    s.page.probe_running = false;
    set_status(s, thread.error());
    return;
  }
  s.probe_thread = std::move(*thread);
}

// Starts probing the first input (a video, or a picture whose content is
// to be read) on the probe slot.
void start_probe(DesktopState& s) {
  const MediaTools* tools = usable_tools(s);
  if (s.page.inputs.empty() || (!tools && !awaits_content(s.page))) return;
  stop_playback(s);
  if (!awaits_content(s.page)) s.page.still_frame.reset();
  s.page.media_probe.reset();
  s.page.save_location.reset();
  s.page.custom_save_location = false;
  ++s.frame_preview_generation;
  s.probe_cancel = CancelFlag();
  spawn_first_input_work(s, tools);
}

// Whether the first input asks for work on the probe slot: its content
// read, or its probe when it is no still picture.
bool first_input_needs_work(const Workspace& page) {
  return !page.inputs.empty() && (awaits_content(page) || !first_input_still(page));
}

// The detected kind picks the card unless the user chose one that takes
// these files. While a picture's content is still being read its name is
// only a guess: a chosen card that takes the file either way the content
// turns out stays until the read has said which.
void keep_or_pick_card(DesktopState& s) {
  if (s.page.operation_chosen) {
    const auto takes = [&](std::optional<PictureContent> content) {
      return card_takes_inputs(s.page.operation, s.page.inputs, content);
    };
    if (awaits_content(s.page) ? takes(PictureContent::kAnimation) || takes(PictureContent::kStill)
                               : takes(s.page.first_input_content))
      return;
  }
  s.page.operation_chosen = false;
  s.page.operation =
      static_cast<std::uint8_t>(detect_input_kind(s.page.inputs, s.page.first_input_content));
  s.page.codec_before_clip.reset();
  if (s.page.codec == static_cast<std::uint8_t>(Codec::Gif))
    s.page.codec = static_cast<std::uint8_t>(Codec::H264);
  if (s.page.operation == static_cast<std::uint8_t>(ConvertOperation::AcesPng))
    apply_color_purpose(s);
}

// Stops the probe slot and forgets its late answers.
void stop_probe(DesktopState& s) {
  ++s.probe_generation;
  s.probe_cancel.set();
  join_finished(s.probe_thread);
  s.page.probe_running = false;
}

Task move_input(DesktopState& s, std::int64_t delta) {
  const auto count = static_cast<std::int64_t>(s.page.inputs.size());
  if (s.selected_input >= s.page.inputs.size()) return Task::none();
  const std::int64_t target = static_cast<std::int64_t>(s.selected_input) + delta;
  if (target < 0 || target >= count) return Task::none();
  const auto from = static_cast<std::size_t>(s.selected_input);
  const auto to = static_cast<std::size_t>(target);
  std::swap(s.page.inputs[from], s.page.inputs[to]);
  s.selected_input = to;
  s.input_page = to / input_page_size(s);
  s.page.save_location.reset();
  // The probe answers only for the first input: a new first input is
  // probed anew, or the old probe's answer would be dropped and the page
  // would wait for it for ever.
  if (from != to && (from == 0 || to == 0)) {
    stop_probe(s);
    s.page.media_probe.reset();
    s.page.first_input_content.reset();
    if (first_input_needs_work(s.page)) start_probe(s);
  }
  start_input_thumbnails(s);
  return Task::none();
}

Task change_input_page(DesktopState& s, std::int64_t delta) {
  const std::size_t size = input_page_size(s);
  const std::size_t n = s.page.inputs.size();
  const auto last = static_cast<std::int64_t>(n == 0 ? 0 : (n + size - 1) / size - 1);
  const std::int64_t page =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(s.input_page) + delta, 0, last);
  s.input_page = static_cast<std::uint64_t>(page);
  s.selected_input = s.input_page * size;
  start_input_thumbnails(s);
  return Task::none();
}

Task auto_grid_layout(DesktopState& s) {
  const std::size_t m = std::clamp<std::size_t>(s.page.inputs.size(), 1, 100);
  const auto columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(m))));
  const std::size_t rows = (m + columns - 1) / columns;
  s.page.columns_text = std::to_string(columns);
  s.page.rows_text = std::to_string(rows);
  s.input_page = 0;
  start_input_thumbnails(s);
  return Task::none();
}

Task set_source_kind(DesktopState& s, std::int64_t value) {
  const auto kind = static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 6));
  stop_playback(s);
  s.page.operation_chosen = true;
  constexpr std::uint8_t kClip = 2;
  const bool was_clip = s.page.operation == kClip;
  if (kind == kClip) {
    if (!was_clip && s.page.media_probe) {
      s.page.in_text = "0.000000";
      s.page.out_text = fmt::format("{:.6f}", std::min(s.page.media_probe->duration, 5.0));
      s.page.playhead = 0;
      ++s.frame_preview_generation;
      request_preview_frame(s);
    }
    s.page.operation = kClip;
  } else {
    s.page.operation = kind;
    if (kind > 3) apply_color_purpose(s);
  }
  s.page.save_location.reset();
  s.page.custom_save_location = false;
  constexpr auto kGif = static_cast<std::uint8_t>(Codec::Gif);
  // Leaving Clip / GIF gives back the codec GIF replaced, so the next card
  // does not make a GIF it never names.
  if (kind != kClip && s.page.codec_before_clip) {
    if (s.page.codec == kGif) s.page.codec = *s.page.codec_before_clip;
    s.page.codec_before_clip.reset();
  }
  if (kind == static_cast<std::uint8_t>(ConvertOperation::SequenceVideo) && s.page.codec == kGif)
    s.page.codec = static_cast<std::uint8_t>(Codec::H264);
  if (kind == kClip) {
    if (!was_clip) s.page.codec_before_clip = s.page.codec;
    s.page.codec = kGif;
    if (s.page.media_probe && !s.page.edit_assets)
      return update_app(s, Message(K::PrepareEditCache));
  }
  return Task::none();
}

Task with_added(DesktopState& s, const std::vector<fs::path>& added) {
  std::vector<fs::path> next = s.page.inputs;
  for (const auto& path : added)
    if (!contains_path(next, path)) next.push_back(path);
  return inputs_changed(s, next);
}

}  // namespace

std::size_t input_page_size(const DesktopState& s) {
  return grid_cell_count(s.page.columns_text, s.page.rows_text);
}

Task inputs_changed(DesktopState& s, const PathList& paths) {
  if (!paths) return Task::none();
  if (s.page.dense_preview) cancel_dense_preview(*s.page.dense_preview);
  ++s.probe_generation;
  ++s.frame_preview_generation;
  s.probe_cancel.set();
  s.frame_preview_cancel.set();
  s.range_frames_cancel.set();
  join_finished(s.probe_thread);
  s.page.probe_running = false;
  s.page.media_probe.reset();
  s.page.still_frame.reset();
  s.page.range_frames.reset();
  s.page.range_frames_key.reset();
  s.page.edit_assets.reset();
  s.page.proxy_probe.reset();
  s.page.reference_edit_url.reset();
  s.page.save_location.reset();
  s.page.custom_save_location = false;
  stop_playback(s);
  s.page.filmstrip.clear();
  s.page.waveform.clear();
  s.page.selected_scene.reset();
  s.page.scenes.clear();
  s.page.checked_scenes.clear();
  s.page.scene_mode = "selected_range";
  // The status line told of the inputs that were: it says nothing of these.
  if (*paths != s.page.inputs) s.page.status_line.clear();
  s.page.inputs = *paths;
  s.page.first_input_content.reset();

  if (!s.page.inputs.empty()) {
    const fs::path first = s.page.inputs.front();
    // A picture's name is a first guess; its content, read on the probe
    // slot, may yet make it an animation.
    if (has_frame_image_name(first)) {
      stop_playback(s);
      ++s.frame_preview_generation;
      s.page.media_probe.reset();
      s.page.still_frame.reset();
      if (s.active_workspace != kTabGrid) {
        if (auto sequences = collect_convert_inputs(s.page.inputs)) {
          std::vector<fs::path> files;
          for (const auto& sequence : *sequences)
            files.insert(files.end(), sequence.files.begin(), sequence.files.end());
          s.page.inputs = std::move(files);
          set_page_status(s, s.active_workspace,
                          fmt::format("시퀀스 감지 · {}개 시퀀스 · {} 프레임", sequences->size(),
                                      s.page.inputs.size()));
        } else if (s.page.inputs.size() >= 2) {
          set_page_status(s, s.active_workspace, sequences.error());
        } else {
          set_page_status(s, s.active_workspace, "이미지 입력을 준비했습니다.");
        }
      }
      const std::string ext = raw_extension(first);
      if (ext == "png" || ext == "jpg" || ext == "jpeg")
        s.page.still_frame = direct_still_frame(first);
    }
    start_probe(s);
  }

  keep_or_pick_card(s);

  const std::uint64_t last = s.page.inputs.empty() ? 0 : s.page.inputs.size() - 1;
  s.input_page = std::min<std::uint64_t>(s.input_page, last / input_page_size(s));
  s.selected_input = std::min(s.selected_input, last);
  start_input_thumbnails(s);
  return Task::scroll_all_to_top();
}

Task update_inputs(DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::FileDropped:
      if (s.tab == kTabLibrary) {
        s.hovered_item.reset();
        s.hover_preview = HoverPreview{};
        return Task::none();
      }
      if (!m.path()) return Task::none();
      return with_added(s, {*m.path()});
    case K::AddFilesDialog:
      return Task::open_dialog(pick_files_dialog(s.language));
    case K::FilesAdded:
      if (!m.paths()) return Task::none();
      return with_added(s, *m.paths());
    case K::SelectInput:
      s.selected_input = static_cast<std::uint64_t>(std::max<std::int64_t>(m.number(), 0));
      return Task::none();
    case K::MoveInput:
      return move_input(s, m.number());
    case K::RemoveSelectedInput: {
      std::vector<fs::path> next = s.page.inputs;
      if (s.selected_input < next.size())
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(s.selected_input));
      return inputs_changed(s, next);
    }
    case K::ChangeInputPage:
      return change_input_page(s, m.number());
    case K::AutoGridLayout:
      return auto_grid_layout(s);
    case K::SetSourceKind:
      return set_source_kind(s, m.number());
    case K::OpenMediaDialog:
      return Task::open_dialog(open_media_dialog(s.language));
    case K::InputsChanged:
      return inputs_changed(s, m.paths());
    default:
      return Task::none();
  }
}

void restart_probe(DesktopState& s) {
  stop_probe(s);
  if (first_input_needs_work(s.page)) start_probe(s);
}

void resume_first_input_work(DesktopState& s) {
  if (!s.page.probe_running || s.probe_thread.joinable()) return;
  const MediaTools* tools = usable_tools(s);
  if (s.page.inputs.empty() || (!tools && !awaits_content(s.page))) {
    s.page.probe_running = false;
    return;
  }
  s.probe_cancel = CancelFlag();
  spawn_first_input_work(s, tools);
}

bool first_input_still(const Workspace& page) {
  return !first_still_format(page.inputs, page.first_input_content).empty();
}

// ---- Thumbnails -------------------------------------------------------------

void input_thumbnail_worker(WorkerSender tx, MediaTools tools, fs::path cache,
                            std::vector<fs::path> paths, CancelFlag cancel,
                            std::uint64_t generation) {
  for (const auto& path : paths) {
    if (cancel.is_set()) return;
    Result<Thumbnail> result = fail("");
    try {
      result = make_thumbnail(tools, path, cache, cancel);
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    tx.send(InputThumbnail{path, std::move(result), generation});
  }
}

void library_thumbnail_worker(WorkerSender tx, MediaTools tools, fs::path cache,
                              std::vector<fs::path> paths, CancelFlag cancel) {
  for (const auto& path : paths) {
    if (cancel.is_set()) return;
    // Only a path reported as not found is missing; a failed check counts
    // as present.
    std::error_code error;
    (void)fs::status(path, error);
    const bool missing = error == std::errc::no_such_file_or_directory;
    Result<Thumbnail> result = fail("파일을 찾을 수 없음");
    if (!missing) {
      try {
        result = make_thumbnail(tools, path, cache, cancel);
      } catch (const std::exception& e) {
        result = fail(e.what());
      }
    }
    tx.send(LibraryThumbnail{path, std::move(result), !missing});
  }
}

void start_input_thumbnails(DesktopState& s) {
  if (s.tab != kTabConvert && s.tab != kTabGrid) return;
  const MediaTools* tools = usable_tools(s);
  const StateStore* store = loaded_store(s);
  std::vector<fs::path> chosen;
  if (tools && store) {
    std::size_t begin = 0, take = kConvertThumbnails;
    if (s.tab == kTabGrid) {
      take = input_page_size(s);
      begin = static_cast<std::size_t>(
          std::min<std::uint64_t>(s.input_page * take, s.page.inputs.size()));
    }
    for (std::size_t i = begin; i < s.page.inputs.size() && i < begin + take; ++i)
      if (!s.input_thumbnails.contains(s.page.inputs[i].native()))
        chosen.push_back(s.page.inputs[i]);
  }
  // A batch still answering for every picture asked now goes on, and one
  // for the other workflow page's pictures too when this page has all its
  // own: coming back to a page must not throw that work away and queue the
  // same answers again.
  if (s.input_thumbs_pending > 0 && std::ranges::all_of(chosen, [&](const fs::path& p) {
        return contains_path(s.input_thumbs_asked, p);
      }))
    return;
  s.input_thumbs_cancel.set();
  join_finished(s.input_thumbs_thread);
  ++s.input_thumbs_generation;
  s.input_thumbs_pending = 0;
  s.input_thumbs_asked.clear();
  if (chosen.empty()) return;
  s.input_thumbs_pending = chosen.size();
  s.input_thumbs_asked = chosen;
  s.input_thumbs_cancel = CancelFlag();
  auto thread = spawn_slot_thread(
      [tx = s.worker_tx, tools = *tools, cache = store->folder / "input-thumbnails", chosen,
       cancel = s.input_thumbs_cancel, generation = s.input_thumbs_generation] {
        input_thumbnail_worker(tx, tools, cache, chosen, cancel, generation);
      },
      [](std::string) {});
  if (!thread) {
    s.input_thumbs_pending = 0;
    set_status(s, thread.error());
    return;
  }
  s.input_thumbs_thread = std::move(*thread);
}

std::vector<const LibraryItem*> library_page_items(const DesktopState& s) {
  std::vector<const LibraryItem*> items;
  const StateStore* store = loaded_store(s);
  if (!store) return items;
  const auto& list = s.show_history ? store->state.history : store->state.library;
  const std::string search = unicode_lower(s.library_search);
  for (const auto& item : list)
    if (library_item_matches(item, search, s.library_filter)) items.push_back(&item);
  index_library_items(items);
  return items;
}

void hide_missing_library_items(std::vector<const LibraryItem*>& items, const DesktopState& s) {
  if (s.show_missing || s.library_thumbnails.empty()) return;
  std::erase_if(items, [&](const LibraryItem* item) {
    auto it = s.library_thumbnails.find(item->path.native());
    return it != s.library_thumbnails.end() && !it->second.exists;
  });
}

void start_library_thumbnails(DesktopState& s) {
  const MediaTools* tools = usable_tools(s);
  const StateStore* store = loaded_store(s);
  if (s.tab != kTabLibrary || s.library_thumbs_pending != 0 || !store || !tools) return;
  auto items = library_page_items(s);
  hide_missing_library_items(items, s);
  std::vector<fs::path> paths;
  const std::size_t begin = static_cast<std::size_t>(
      std::min<std::uint64_t>(s.library_page * kLibraryPageSize, items.size()));
  for (std::size_t i = begin; i < items.size() && i < begin + kLibraryPageSize; ++i)
    if (!s.library_thumbnails.contains(items[i]->path.native())) paths.push_back(items[i]->path);
  if (paths.empty()) return;
  s.library_thumbs_pending = paths.size();
  // The previous batch has delivered everything; its thread only returns.
  join_finished(s.library_thumbs_thread);
  s.library_thumbs_cancel = CancelFlag();
  auto thread = spawn_slot_thread(
      [tx = s.worker_tx, tools = *tools, cache = store->folder / "library-thumbnails", paths,
       cancel = s.library_thumbs_cancel] {
        library_thumbnail_worker(tx, tools, cache, paths, cancel);
      },
      [](std::string) {});
  if (!thread) {
    s.library_thumbs_pending = 0;
    set_status(s, thread.error());
    return;
  }
  s.library_thumbs_thread = std::move(*thread);
}

// ---- Events -----------------------------------------------------------------

ThumbnailEntry thumbnail_entry(Result<Thumbnail> result, bool exists) {
  ThumbnailEntry entry;
  entry.exists = exists;
  if (!result) {
    entry.failure = result.error();
    return entry;
  }
  Thumbnail& t = *result;
  entry.caption = std::move(t.caption);
  entry.probe = std::move(t.probe);
  if (t.jpeg) {
    ImageHandle image;
    image.id = next_image_id();
    std::string_view bytes(reinterpret_cast<const char*>(t.jpeg->data()), t.jpeg->size());
    if (auto size = read_jpeg_size(bytes)) {
      image.width = size->width;
      image.height = size->height;
    }
    image.jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::move(*t.jpeg));
    entry.image = std::move(image);
  }
  return entry;
}

namespace {

// Whether a probe slot's answer about `path` is for the first input of the
// current list; if so the slot is free again.
bool ends_first_input_look(DesktopState& s, std::uint64_t generation, const fs::path& path) {
  if (generation != s.probe_generation || s.page.inputs.empty() ||
      !same_path(path, s.page.inputs.front()))
    return false;
  s.page.probe_running = false;
  join_finished(s.probe_thread);
  return true;
}

}  // namespace

void apply_media_probed(DesktopState& s, MediaProbed e) {
  if (!ends_first_input_look(s, e.generation, e.path)) return;
  if (!e.result) {
    set_failure_context(s, e.result.error());
    set_page_status(s, s.active_workspace, e.result.error());
    return;
  }
  MediaProbe& probe = *e.result;
  s.page.scenes = {SceneSpan{0, probe.duration}};
  s.page.playhead = 0;
  s.page.in_text = "0.000";
  s.page.out_text =
      fmt::format("{:.6f}", s.page.operation == 2 ? std::min(probe.duration, 5.0) : probe.duration);
  set_page_status(s, s.active_workspace,
                  fmt::format("{} · {}×{} · {:.3f} fps · {:.3f}초", probe.codec_name, probe.width,
                              probe.height, probe.fps, probe.duration));
  s.page.media_probe = std::move(probe);
  request_preview_frame(s);
}

void apply_input_content_read(DesktopState& s, InputContentRead e) {
  if (!ends_first_input_look(s, e.generation, e.path)) return;
  if (!e.result) {
    // The name's guess stands; the image tool's own check says the rest.
    s.page.first_input_content = PictureContent::kOther;
    set_page_status(s, s.active_workspace, e.result.error());
  } else {
    s.page.first_input_content = *e.result;
  }
  if (s.page.first_input_content == PictureContent::kAnimation) {
    // An animation is converted as a video: probed, on a card that takes it.
    s.page.still_frame.reset();
    start_probe(s);
  } else if (!s.page.operation_chosen) {
    // The name's guess picked the card already.
    return;
  }
  // The card the user chose is weighed now that the content is known.
  keep_or_pick_card(s);
}

namespace {

// The frames at the front of the list that belong to the first input's
// sequence: same folder and extension, names equal but for their digits.
std::size_t first_sequence_frames(const std::vector<fs::path>& inputs) {
  const auto key = [](const fs::path& p) {
    std::string name = p.filename().native();
    std::erase_if(name, [](char c) { return c >= '0' && c <= '9'; });
    return std::pair(p.parent_path(), std::move(name));
  };
  const auto first = key(inputs.front());
  std::size_t n = 1;
  while (n < inputs.size() && key(inputs[n]) == first) ++n;
  return n;
}

}  // namespace

std::string first_input_media_line(const DesktopState& s) {
  if (s.page.inputs.empty()) return "";
  // Seconds are written one way on every card and page: three decimals in
  // the language's own unit.
  if (const auto& m = s.page.media_probe)
    return translate_message(
        s.language, fmt::format("{}×{} · {:.3f} fps · {:.3f}초 · {}", m->width, m->height, m->fps,
                                m->duration, m->has_audio ? "오디오 있음" : "오디오 없음"));
  const auto it = s.input_thumbnails.find(s.page.inputs.front().string());
  if (it == s.input_thumbnails.end()) return "";
  const ThumbnailEntry& entry = it->second;
  // Without a picture the line says so in the program's words; the tool's
  // own, with its paths, are in the log.
  if (!entry.failure.empty()) return translate(s.language, "미리보기를 만들지 못했습니다");
  if (!entry.image && !entry.probe) return translate(s.language, "미디어 파일이 아닙니다");
  const auto fps = parse_f64(trim_unicode_whitespace(s.page.fps_text));
  // A sequence lasts its frames at the frame rate, whatever the card; the
  // probe of its first still says one second.
  if (entry.probe && first_input_still(s.page) && first_sequence_frames(s.page.inputs) > 1 && fps &&
      *fps > 0 && std::isfinite(*fps)) {
    const double length = static_cast<double>(first_sequence_frames(s.page.inputs)) / *fps;
    return translate_message(
        s.language, fmt::format("{}×{} · {:.3f}초 · {}", entry.probe->width, entry.probe->height,
                                length, entry.probe->codec_name));
  }
  return translate_message(s.language, entry.caption);
}

void apply_input_thumbnail(DesktopState& s, InputThumbnail e) {
  if (e.generation != s.input_thumbs_generation) return;
  if (s.input_thumbs_pending > 0) --s.input_thumbs_pending;
  ThumbnailEntry entry = thumbnail_entry(std::move(e.result), true);
  if (!entry.failure.empty())
    append_log_line(s, fmt::format("미리보기를 만들지 못했습니다: {}", entry.failure));
  s.input_thumbnails.insert_or_assign(e.path.native(), std::move(entry));
}

void apply_library_thumbnail(DesktopState& s, LibraryThumbnail e) {
  if (s.library_thumbs_pending > 0) --s.library_thumbs_pending;
  if (!e.result && e.exists)
    append_log_line(s, fmt::format("Library preview: {}", e.result.error()));
  ThumbnailEntry entry = e.result ? thumbnail_entry(std::move(e.result), e.exists)
                                  : ThumbnailEntry{std::nullopt, "", std::nullopt, e.exists};
  auto items = library_page_items(s);
  if (s.library_thumbnails.size() > kLibraryThumbnailKeep) {
    std::map<std::string, ThumbnailEntry> kept;
    const std::size_t begin = static_cast<std::size_t>(
        std::min<std::uint64_t>(s.library_page * kLibraryPageSize, items.size()));
    for (std::size_t i = begin; i < items.size() && i < begin + kLibraryPageSize; ++i)
      if (auto it = s.library_thumbnails.find(items[i]->path.native());
          it != s.library_thumbnails.end())
        kept.insert(std::move(*it));
    s.library_thumbnails = std::move(kept);
  }
  // An item hovered before its facts were known starts its preview now.
  if (entry.probe && s.hovered_item && same_path(fs::path(*s.hovered_item), e.path)) {
    set_hovered_media(s.hover_preview, std::nullopt, Clock::now());
    set_hovered_media(s.hover_preview, *s.hovered_item, Clock::now());
  }
  s.library_thumbnails.insert_or_assign(e.path.native(), std::move(entry));
  const std::uint64_t count = std::max<std::uint64_t>(items.size(), 1);
  s.library_page = std::min<std::uint64_t>(s.library_page, (count - 1) / kLibraryPageSize);
  start_library_thumbnails(s);
}

}  // namespace vlmr
