/*
 * Starts, labels and cancels the app's long jobs: encoding, batch conversion, download, scene
 * detection, scene export and reference clips. A start checks the tools and the page's texts,
 * builds a request that holds its own values, sets the shared job fields and hands the request to
 * a thread through launch_main_thread. The thread works on copies and answers through the
 * WorkerSender, while a copy of the state's CancelFlag lets cancel_main_job reach it. Exports of a
 * prepared reference link may first be parked in source_range_phase, with no thread, until the
 * source cache is ready.
 */
#include "app/job_start.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "app/job_workers.h"
#include "app/options.h"
#include "app/pages/job_title.h"
#include "app/status.h"
#include "app/update.h"
#include "app/worker_events.h"
#include "app/workspace_views/workflow_layout.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "media/scene_export.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

// Indexed by the page's operation number, so the order is tied to the constants below;
// start_conversion also turns the chosen label into the job folder's name.
constexpr std::string_view kOperationLabels[] = {
    "Video → Video",      "Video → Sequence", "Clip / GIF",       "Sequence → Video",
    "Video → ACEScg EXR", "ACEScg → sRGB",    "EXR Layer Extract"};
// Positions in kOperationLabels. start_conversion tests kMovAces to kExrExtract (4, 5, 6) as one
// range, so the operations that depend on OCIO have to stay adjacent.
constexpr std::uint8_t kClip = 2, kMovAces = 4, kExrExtract = 6;
// Values of source_range_phase that tell which export is parked. Both must differ from
// kSourceRangeIdle, because cancel_main_job and refresh_source_cache_state take every other value
// as a wait in progress.
constexpr std::uint8_t kWaitClip = 0, kWaitScenes = 1;

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// An optional size: none for blank text, else a whole 32-bit number.
Result<std::optional<std::uint32_t>> optional_size(std::string_view text, std::string error) {
  // Blank is a success without a value, which callers can tell from a failure: "" gives none,
  // "1920" gives 1920 and "abc" gives the error.
  if (blank(text)) return std::optional<std::uint32_t>();
  if (auto value = parse_whole_number<std::uint32_t>(text)) return std::optional(*value);
  return fail(std::move(error));
}

// Turns a missing number into a failed Result, so that conversion_request can store the error in a
// field instead of stopping at it.
template <class T>
Result<T> parsed(std::optional<T> value, std::string_view error) {
  if (value) return *value;
  return fail(std::string(error));
}

// Null when media_tools holds its error text instead. The pointer looks into the state, so the
// starts copy the tools before a thread uses them.
const MediaTools* usable_tools(const DesktopState& s) {
  return std::get_if<MediaTools>(&s.media_tools);
}

// A start needs the tools first: their error is shown and nothing else
// happens (no folder is made, no save location is kept).
const MediaTools* tools_or_status(DesktopState& s) {
  const MediaTools* tools = usable_tools(s);
  // Without tools the variant has to hold the error text, since std::get throws for any other
  // alternative.
  if (!tools) set_status(s, std::get<std::string>(s.media_tools));
  return tools;
}

void stop_playback(DesktopState& s) {
  s.playing = false;
  s.playback.reset();
}

// Wraps a thread's error text as a failed JobFinished, so it reaches the state as an event like a
// job's normal end. The sender is captured by value and the callback holds no reference to the
// state.
std::function<void(std::string)> finished_on_error(const WorkerSender& tx) {
  return [tx](std::string text) { tx.send(worker::Job{JobFinished{fail(std::move(text))}}); };
}

// Common launch for the workers that take sender, request, tools and flag. It marks the job as
// running at once, so callers finish all their checks first; a thread that cannot be started is
// undone in launch_main_thread.
template <class Request>
void start_main_job(DesktopState& s, const MediaTools& tools, Request request,
                    void (*body)(WorkerSender, Request, MediaTools, CancelFlag)) {
  s.job_started_at = Clock::now();
  s.job_label = "작업 준비";
  s.stage_fraction.reset();
  s.job_running = true;
  s.page.batch_output.reset();
  stop_playback(s);
  s.page.job_progress = 0;
  // Each job gets a new flag, as one set by an earlier cancel would stop this job at its first
  // check. The copy for the worker is taken after this line so that both refer to the same flag.
  s.job_cancel = CancelFlag();
  set_status(s, "작업을 실행하는 중입니다.");
  WorkerSender tx = s.worker_tx;
  CancelFlag cancel = s.job_cancel;
  // Set before the launch: a failed launch puts kNoWorkspace here, and a later assignment would
  // overwrite that.
  s.job_workspace = s.active_workspace;
  launch_main_thread(
      s,
      [tx, request = std::move(request), tools, cancel, body]() mutable {
        // The request is moved out of the closure, which is why the lambda is mutable and its body
        // can serve one run only.
        body(tx, std::move(request), tools, cancel);
      },
      finished_on_error(tx));
}

// A start that needs the high-quality source waits while it is prepared.
bool waits_for_source(DesktopState& s, std::uint8_t phase) {
  // Has to run before job_running and the phase are set below: with a job running the refresh
  // would drop the request, and with a phase set it would return without doing anything.
  refresh_source_cache_state(s);
  const SourceCacheState& cache = *s.source_range_cache;
  // Without a request there is nothing to wait for, and the caller goes on to its own checks. A
  // ready cache counts only if it equals the current request, so one made for an earlier IN–OUT
  // range does not end the wait.
  if (!cache.request || (cache.ready && source_cache_request_eq(*cache.ready, *cache.request)))
    return false;
  // The start is parked here without a thread. The phase records which export waits, and
  // job_running keeps the app busy meanwhile.
  s.source_range_phase = phase;
  s.job_running = true;
  set_job_status(s, "편집 중 준비한 고화질 캐시를 기다리는 중");
  return true;
}

// Compares the link the preview was prepared for with the one the text field gives now, so editing
// the field to another link makes this false until that link is prepared.
bool reference_prepared(const DesktopState& s) {
  return s.page.reference_edit_url &&
         *s.page.reference_edit_url == reference_link(s.page.reference_url);
}

// The mode is chosen by the label's exact text, and any other text means Source. Only the total
// resolution needs the width and height fields here; cell sizes travel in the request's own
// cell_width and cell_height.
Result<GridSizing> grid_sizing(const DesktopState& s) {
  if (s.page.grid_sizing == "전체 해상도 지정") {
    auto w = parse_whole_number<std::uint32_t>(s.page.width_text);
    auto h = parse_whole_number<std::uint32_t>(s.page.height_text);
    if (!w || !h) return fail("전체 해상도 너비·높이를 입력해주세요.");
    return GridSizing{GridSizingMode::TotalResolution, *w, *h};
  }
  if (s.page.grid_sizing == "셀 크기 지정") return GridSizing{GridSizingMode::CellSize};
  return GridSizing{GridSizingMode::Source};
}

// Refuses nothing itself: a number that cannot be read is stored as a failed Result in its field,
// and the worker receives the error with the request.
ConversionRequest conversion_request(const DesktopState& s, fs::path job_folder) {
  ConversionRequest r;
  r.inputs = s.page.inputs;
  r.job_folder = std::move(job_folder);
  r.grid_background = s.page.grid_background_text;
  r.grid_sizing = grid_sizing(s);
  r.width = optional_size(s.page.width_text, "너비 오류");
  if (s.ocio_config)
    r.ocio = ColorSettings{*s.ocio_config, s.page.input_space, s.page.output_space};
  // An unset plane stands for all planes.
  if (!s.page.all_planes) r.plane = s.page.plane_text;
  r.render = read_render_settings(s);
  constexpr std::string_view kNotNumber = "숫자가 아닙니다.";
  r.columns = parsed(parse_whole_number<std::uint32_t>(s.page.columns_text), kNotNumber);
  r.rows = parsed(parse_whole_number<std::uint32_t>(s.page.rows_text), kNotNumber);
  r.cell_width = parsed(parse_whole_number<std::uint32_t>(s.page.cell_width_text), kNotNumber);
  r.cell_height = parsed(parse_whole_number<std::uint32_t>(s.page.cell_height_text), kNotNumber);
  r.workers = parsed(parse_whole_number<std::uint64_t>(s.workers_text), "동시 작업 수 오류");
  r.retries = parsed(parse_whole_number<std::uint64_t>(s.retries_text), "재시도 횟수 오류");
  r.start_frame =
      parsed(parse_whole_number<std::uint32_t>(s.page.start_frame_text), "시작 프레임 오류");
  r.fps = parsed(parse_f64(s.page.fps_text), "FPS 오류");
  r.jpeg_quality =
      parsed(parse_whole_number<std::uint8_t>(s.page.jpeg_quality_text), "JPEG 품질 오류");
  r.grid_filename = s.page.grid_filename;
  // An index outside the enum falls back to entry 0 before the cast: an image format of 3 becomes
  // 0, and so does a codec of 5.
  r.image_format = static_cast<ImageFormat>(s.page.image_format < 3 ? s.page.image_format : 0);
  r.codec = static_cast<Codec>(s.page.codec < 5 ? s.page.codec : 0);
  r.operation = s.page.operation;
  r.grid = s.tab == kTabGrid;
  r.crf = s.page.crf;
  return r;
}

// The first failing check gives the message, in the order link, start, end, output path, width,
// render settings. The link's duration is left unset for export_reference_clip to fill in.
Result<ReferenceClipRequest> build_reference_clip_request(const DesktopState& s) {
  if (!reference_prepared(s)) return fail("현재 링크의 프리뷰를 먼저 준비해주세요.");
  const auto in = parse_f64(s.page.in_text);
  if (!in) return fail("시작 시간 오류");
  const auto out = parse_f64(s.page.out_text);
  if (!out) return fail("끝 시간 오류");
  auto output =
      single_output_path(s, resolve_output_parent(output_folder_query(s)), unix_seconds_now());
  if (!output) return std::move(output).take_error();
  // Here a width of only blanks is refused as well.
  std::optional<std::uint32_t> width;
  if (!s.page.width_text.empty()) {
    auto value = parse_whole_number<std::uint32_t>(s.page.width_text);
    if (!value) return fail("너비 오류");
    width = *value;
  }
  auto render = read_render_settings(s);
  if (!render) return std::move(render).take_error();
  ReferenceClipRequest request;
  // reference_prepared above has established that this optional holds a link and that it matches
  // the text field.
  request.link = *s.page.reference_edit_url;
  request.output = std::move(*output);
  request.start = *in;
  request.end = *out;
  request.settings = *render;
  // read_render_settings leaves width, codec and CRF alone, so they are filled in after its
  // settings are copied.
  request.settings.width = width;
  request.settings.codec = static_cast<Codec>(s.page.codec < 5 ? s.page.codec : 0);
  request.settings.crf = s.page.crf;
  return request;
}

}  // namespace

// Callers set job_running and job_workspace beforehand; if no thread can be started, both are
// taken back here and the reason is shown.
void launch_main_thread(DesktopState& s, std::function<void()> body,
                        std::function<void(std::string)> on_error) {
  auto thread = spawn_slot_thread(std::move(body), std::move(on_error));
  if (!thread) {
    s.job_running = false;
    s.job_workspace = kNoWorkspace;
    set_status(s, fmt::format("작업을 시작하지 못했습니다: {}", thread.error()));
    return;
  }
  // A start never waits for an earlier thread; its end event joined it.
  if (s.job_thread.joinable()) s.job_thread.detach();
  // Assigning over a joinable std::thread would terminate the program, which the detach above
  // rules out.
  s.job_thread = std::move(*thread);
}

// Root of the scene-cut and reference source caches. The cache request and the exports both build
// their path from it, so they have to agree on this folder for a prepared source to be found.
fs::path app_data_folder(const DesktopState& s) {
  if (const StateStore* store = loaded_store(s)) return store->folder;
  return state_dir();
}

OutputFolderQuery output_folder_query(const DesktopState& s) {
  OutputFolderQuery q;
  // A pointer into the state, not a copy: use the query at once and do not keep it past a change
  // of the state.
  q.output_dir = &s.default_output_dir;
  q.tab = s.tab;
  q.inputs = s.page.inputs;
  q.operation = s.page.operation;
  q.all_planes = s.page.all_planes;
  q.plane = s.page.plane_text;
  q.home = env_value("HOME");
  return q;
}

Result<fs::path> prepare_output_parent(const DesktopState& s) {
  auto parent = resolve_output_parent(output_folder_query(s));
  if (!parent) return parent;
  std::error_code error;
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
  fs::create_directories(*parent, error);
  if (error) return fail(io_error_text(error));
  return parent;
}

fs::path new_job_folder(const fs::path& parent, std::string_view word) {
  // The words are fixed labels; every character outside ASCII letters,
  // digits and "-" in them is a symbol.
  std::string name;
  // Steps by whole code points, so a multi-byte sign becomes one underscore: "Video → Sequence"
  // gives "Video___Sequence", from space, arrow and space. "Grid_Output" comes out unchanged.
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t begin = pos;
    const char32_t c = next_code_point(word, pos);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      name.append(word.substr(begin, pos - begin));
    } else {
      name.push_back('_');
    }
  }
  // The nanosecond count keeps the folders of successive jobs apart. Only the path is built here;
  // no folder is made.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return parent / fmt::format("{}_{}", name, ns);
}

// Restarts the clock with each label, so the time shown by job_status_label is that of the stage,
// not of the whole job. The fraction belonged to the previous stage and is cleared.
void set_job_status(DesktopState& s, std::string text) {
  s.job_label = std::move(text);
  s.job_started_at = Clock::now();
  s.stage_fraction.reset();
}

std::string job_status_label(const DesktopState& s, bool cancelling, Clock::time_point now) {
  std::chrono::nanoseconds elapsed{0};
  // No start time, or one later than `now`, counts as zero, so the time shown is never negative.
  if (s.job_started_at && *s.job_started_at <= now) elapsed = now - *s.job_started_at;
  const float t = static_cast<float>(elapsed.count()) / 1e9f;
  const float cycle = t * 0.7f;
  // The fractional part of the cycle picks one to three dots, repeating about every 1.43 seconds.
  // At 65 seconds the cycle is 45.5, 0.5 * 3 floors to 1, and two dots are shown with "1:05".
  const int dots = static_cast<int>(std::floor((cycle - std::floor(cycle)) * 3.0f)) + 1;
  // Minutes are not carried into hours: 3700 seconds shows as 61:40.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return fmt::format("{}{} · {}:{:02}", cancelling ? std::string("취소 처리 중") : s.job_label,
                     std::string(static_cast<std::size_t>(dots), '.'), seconds / 60, seconds % 60);
}

// Shared by the encode, clip, conversion and scene exports. A blank height stays unset, but FPS,
// start frame and GIF FPS must be readable whichever codec is chosen. Width is left to the
// callers, since they differ in what they accept.
Result<RenderSettings> read_render_settings(const DesktopState& s) {
  RenderSettings r;
  if (!blank(s.page.height_text)) {
    auto height = parse_whole_number<std::uint32_t>(s.page.height_text);
    if (!height) return fail("높이를 숫자로 입력해주세요.");
    r.height = *height;
  }
  auto fps = parse_f64(s.page.fps_text);
  if (!fps) return fail("FPS 오류");
  r.fps = *fps;
  auto start = parse_whole_number<std::uint32_t>(s.page.start_frame_text);
  if (!start) return fail("시작 프레임 오류");
  r.first_frame = *start;
  auto gif_fps = parse_whole_number<std::uint32_t>(s.page.gif_fps_text);
  if (!gif_fps) return fail("GIF FPS 오류");
  r.gif_fps = *gif_fps;
  r.show_timecode = s.page.burn_timecode;
  r.show_frame_number = s.page.burn_frame_number;
  r.gif_loop = s.page.gif_loop;
  r.gif_quality = static_cast<GifQuality>(s.page.gif_quality < 3 ? s.page.gif_quality : 0);
  r.prores_profile = s.page.prores_profile;
  return r;
}

Result<EncodeRequest> build_encode_request(const DesktopState& s) {
  if (s.page.operation == kClip && s.page.inputs.size() > 1)
    return fail("클립 편집은 영상 1개를 선택해주세요.");
  if (!s.page.media_probe) return fail("입력 파일을 선택해주세요.");
  auto output =
      single_output_path(s, resolve_output_parent(output_folder_query(s)), unix_seconds_now());
  if (!output) return std::move(output).take_error();
  // The IN–OUT range counts only where the editor shows it; every other
  // card converts the whole file.
  const bool ranged = timeline_mode(s.page.operation, s.convert_section);
  // The whole file is the default: a 12.5 second input gives 0 to 12.5 unless the editor's range
  // replaces both ends.
  double start = 0.0, end = s.page.media_probe->duration;
  if (ranged) {
    const auto in = parse_f64(s.page.in_text);
    if (!in) return fail("시작 시간이 올바르지 않습니다.");
    const auto out = parse_f64(s.page.out_text);
    if (!out) return fail("끝 시간이 올바르지 않습니다.");
    start = *in;
    end = *out;
  }
  auto render = read_render_settings(s);
  if (!render) return std::move(render).take_error();
  auto width = optional_size(s.page.width_text, "너비를 숫자로 입력해주세요.");
  if (!width) return std::move(width).take_error();
  EncodeSettings settings = *render;
  settings.width = *width;
  settings.codec = static_cast<Codec>(s.page.codec < 5 ? s.page.codec : 0);
  settings.crf = s.page.crf;
  EncodeRequest request = make_encode_request(*s.page.media_probe, *output, settings, start, end);
  // Checks the assembled request as a whole, while start_encode has not yet touched any job field.
  if (auto valid = validate_encode_request(request); !valid) return std::move(valid).take_error();
  return request;
}

// Returns no task on any path, because the work runs on its own thread and its outcome arrives as
// worker events.
Task start_encode(DesktopState& s) {
  if (s.job_running) return Task::none();
  const MediaTools* tools = tools_or_status(s);
  if (!tools) return Task::none();
  auto request = build_encode_request(s);
  if (!request) {
    set_status(s, request.error());
    return Task::none();
  }
  // Kept only once the request is accepted, so a refused start leaves the previous save location
  // in place.
  s.page.save_location = request->output.string();
  set_job_status(s, "변환 준비");
  stop_playback(s);
  s.job_running = true;
  s.page.job_progress = 0;
  s.job_cancel = CancelFlag();
  s.page.batch_output.reset();
  // Reads the request before the launch below moves it away. A range of 1.5 to 4 shows as
  // 1.500–4.000.
  set_status(s, fmt::format("변환 시작 · {:.3f}–{:.3f}초 · {}", request->start, request->end,
                            codec_choice_label(s.page.codec)));
  WorkerSender tx = s.worker_tx;
  CancelFlag cancel = s.job_cancel;
  s.job_workspace = s.active_workspace;
  launch_main_thread(
      s,
      [tx, request = std::move(*request), tools = *tools, cancel]() mutable {
        encode_worker(tx, std::move(request), tools, cancel);
      },
      finished_on_error(tx));
  return Task::none();
}

Task start_conversion(DesktopState& s) {
  const MediaTools* tools = tools_or_status(s);
  if (!tools) return Task::none();
  // An OCIO error stops only the operations in this range; the others go on, and
  // conversion_request then adds color settings only if a config is present.
  if (s.page.operation >= kMovAces && s.page.operation <= kExrExtract && s.ocio_error) {
    set_status(s, *s.ocio_error);
    return Task::none();
  }
  auto parent = prepare_output_parent(s);
  if (!parent) {
    set_status(s, parent.error());
    return Task::none();
  }
  const std::string_view word = s.tab == kTabGrid
                                    ? "Grid_Output"
                                    : kOperationLabels[s.page.operation < 7 ? s.page.operation : 0];
  ConversionRequest request = conversion_request(s, new_job_folder(*parent, word));
  // Taken from the request before it is moved into the job.
  s.page.save_location = request.job_folder.string();
  start_main_job(s, *tools, std::move(request), conversion_worker);
  return Task::none();
}

Task start_download(DesktopState& s) {
  const MediaTools* tools = tools_or_status(s);
  if (!tools) return Task::none();
  auto parent = prepare_output_parent(s);
  if (!parent) {
    set_status(s, parent.error());
    return Task::none();
  }
  // Uses the link in the text field rather than the prepared one, so a download needs no preview
  // first.
  DownloadRequest request{reference_link(s.page.reference_url), s.page.download_quality,
                          new_job_folder(*parent, "Reference")};
  start_main_job(s, *tools, std::move(request), download_worker);
  return Task::none();
}

Task detect_scenes(DesktopState& s) {
  stop_playback(s);
  // Reads the tools without showing their error, because one message below covers missing tools, a
  // missing probe and unreadable settings alike.
  const MediaTools* tools = usable_tools(s);
  const auto threshold = parse_f64(s.page.threshold_text);
  const auto minimum = parse_f64(s.page.min_scene_text);
  if (!s.page.media_probe || !tools || !threshold || !minimum) {
    set_status(s, "영상 또는 씬 분석 설정을 확인해주세요.");
    return Task::none();
  }
  // Sets the job fields itself instead of using start_main_job, since this worker takes a single
  // request that carries the tools and the flag.
  set_job_status(s, "씬 경계 분석");
  s.page.job_progress = 0;
  s.job_running = true;
  s.job_cancel = CancelFlag();
  set_status(s, "씬 경계를 분석하는 중입니다.");
  // Built after the new flag is assigned, so that the request's copy is the one cancel_main_job
  // will set.
  SceneDetectRequest request{
      *tools,       *s.page.media_probe, app_data_folder(s) / "scene-cut-cache",
      s.job_cancel, *threshold,          *minimum};
  WorkerSender tx = s.worker_tx;
  s.job_workspace = s.active_workspace;
  // A thread error is sent as ScenesDetected, this job's own event, not as JobFinished.
  launch_main_thread(
      s,
      [tx, request = std::move(request)]() mutable { scene_detect_worker(tx, std::move(request)); },
      [tx](std::string text) { tx.send(worker::ScenesDetected{fail(std::move(text))}); });
  return Task::none();
}

Task export_scenes(DesktopState& s) {
  const MediaTools* tools = tools_or_status(s);
  if (!tools) return Task::none();
  const bool reference = s.tab == kTabReference && reference_prepared(s);
  // A Convert card whose result is not clips of its video never cuts scenes.
  if (s.tab == kTabConvert && !card_exports_scenes(s.page.operation)) return Task::none();
  // The wait comes before the output folder is made, so a parked export leaves nothing on disk.
  if (reference && waits_for_source(s, kWaitScenes)) return Task::none();
  auto parent = prepare_output_parent(s);
  if (!parent) {
    set_status(s, parent.error());
    return Task::none();
  }
  if (!s.page.media_probe) {
    set_status(s, "입력과 출력 폴더를 선택해주세요.");
    return Task::none();
  }
  nlohmann::json selection = scene_selection_json(s);
  // The parsed result serves only as a check against the video's length; the worker gets the JSON
  // itself.
  if (auto checked = parse_scene_selection(selection, s.page.media_probe->duration); !checked) {
    set_status(s, checked.error());
    return Task::none();
  }
  auto render = read_render_settings(s);
  if (!render) {
    set_status(s, render.error());
    return Task::none();
  }
  // Read here rather than with optional_size because a width of 0 is refused too, while
  // optional_size would accept it.
  std::optional<std::uint32_t> width;
  if (!blank(s.page.width_text)) {
    auto value = parse_whole_number<std::uint32_t>(s.page.width_text);
    if (!value || *value == 0) {
      set_status(s, "너비를 양수로 입력해주세요.");
      return Task::none();
    }
    width = *value;
  }
  SceneExportRequest request;
  request.source = *s.page.media_probe;
  request.job_folder = new_job_folder(*parent, "Scenes");
  request.source_cache_root = app_data_folder(s) / "reference-source-cache";
  if (reference) {
    request.reference_link = s.page.reference_edit_url;
    const auto& info = s.page.reference_preview->info;
    // The edit media stand for the link's length when the facts lack it.
    request.reference_duration =
        info && info->duration ? *info->duration : s.page.media_probe->duration;
    // The title names the export, and an empty title gives way to the link's id. Without facts the
    // name stays unset.
    if (info) request.reference_name = info->title.empty() ? info->id : info->title;
  }
  request.width = width;
  request.render = *render;
  // The codec chosen on the page plays no part: scenes become either GIF or H.264.
  request.codec = s.page.export_scenes_gif ? Codec::Gif : Codec::H264;
  request.selection = std::move(selection);
  start_main_job(s, *tools, std::move(request), scene_export_worker);
  return Task::none();
}

Task export_reference_clip(DesktopState& s) {
  const MediaTools* tools = tools_or_status(s);
  if (!tools) return Task::none();
  // Waiting comes before the texts are checked. Unreadable IN or OUT text yields no cache request,
  // so nothing is waited for and the builder below reports the error.
  if (waits_for_source(s, kWaitClip)) return Task::none();
  auto request = build_reference_clip_request(s);
  if (!request) {
    set_status(s, request.error());
    return Task::none();
  }
  const auto& info = s.page.reference_preview->info;
  // An unknown length stays unset here; the probe's duration does not replace it as it does in
  // export_scenes.
  request->duration = info ? info->duration : std::nullopt;
  start_main_job(
      s, *tools,
      ReferenceClipJob{std::move(*request), app_data_folder(s) / "reference-source-cache"},
      reference_clip_worker);
  return Task::none();
}

// Three cases in order: update work is handed to update_app, a parked export is ended right here
// as no thread will report back, and a running job is only asked to stop. In the last case
// job_running stays set until the worker's end event.
Task cancel_main_job(DesktopState& s) {
  if (s.pending_install_step || s.install_running)
    return update_app(s, Message(K::CancelUpdateWork));
  if (s.source_range_phase != kSourceRangeIdle) {
    s.source_range_phase = kSourceRangeIdle;
    reset_source_cache_state(*s.source_range_cache);
    s.job_running = false;
    set_status(s, "고화질 캐시 대기를 취소했습니다.");
    return Task::none();
  }
  // The worker notices the flag at its next check and still sends its end.
  s.job_cancel.set();
  route_job_status(s, "취소 중 · 임시 파일을 정리합니다.");
  return Task::none();
}

void refresh_source_cache_state(DesktopState& s) {
  // During a wait the request has to stay as it is: job_running is set then, so going on would
  // reach the reset at the end and drop the very cache being waited for.
  if (s.source_range_phase != kSourceRangeIdle) return;
  const auto& info = s.page.reference_preview->info;
  const auto in = parse_f64(s.page.in_text);
  const auto out = parse_f64(s.page.out_text);
  // Every condition has to hold for a request: the Reference tab, no job or probe running, a
  // prepared link of known length and a readable range. Otherwise the cache state is reset, so no
  // request for an outdated page remains.
  if (s.tab == kTabReference && !s.job_running && !s.page.probe_running && reference_prepared(s) &&
      info && info->duration && in && out) {
    request_source_cache(*s.source_range_cache, reference_link(s.page.reference_url),
                         app_data_folder(s) / "reference-source-cache", *info->duration, *in, *out);
    return;
  }
  reset_source_cache_state(*s.source_range_cache);
}

nlohmann::json scene_selection_json(const DesktopState& s) {
  // JSON has no infinity or NaN, so these and unreadable texts become null: an IN of "1.5" with an
  // OUT of "abc" gives a range of 1.5 to null.
  auto number = [](std::optional<double> v) -> nlohmann::json {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
  };
  nlohmann::json scenes = nlohmann::json::array();
  for (const SceneSpan& scene : s.page.scenes)
    scenes.push_back({{"start", scene.start}, {"end", scene.end}});
  nlohmann::json checked = nlohmann::json::array();
  // These are positions in the scenes array, so that array has to keep the order of the page's
  // list.
  for (std::size_t index : s.page.checked_scenes) checked.push_back(index);
  // nlohmann reads a braced list of pairs that each begin with a string as an object; an entry of
  // another shape would turn the whole into an array.
  return {
      {"mode", s.page.scene_mode},
      {"range",
       {{"start", number(parse_f64(s.page.in_text))}, {"end", number(parse_f64(s.page.out_text))}}},
      {"currentTime", number(s.page.playhead)},
      {"scenes", std::move(scenes)},
      {"selectedIndices", std::move(checked)}};
}

}  // namespace vlmr
