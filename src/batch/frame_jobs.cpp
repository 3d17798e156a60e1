#include "batch/frame_jobs.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "convert/pipeline_inputs.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "mediain/ffmpeg_args.h"
#include "mediain/still_image.h"
#include "toolrun/pinned_files.h"
#include "tools/tool_resolve.h"

namespace vlmr {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueSettingsError = "작업 큐 설정 오류";

bool valid_queue(std::uint32_t workers, std::uint32_t retries) {
  return retries <= 3 && workers >= 1 && workers <= 16;
}

// The stage of a frame run with its count of finished frames; a stage
// event alone, as a log line per frame would bury the log.
void send_frame_count(const ProgressSender& events, std::size_t finished, std::size_t total) {
  events.send(event::Stage{fmt::format("프레임 변환 · {}/{}", finished, total)});
}

// State of one run_frame_jobs call, lent to its workers. The two locks are
// never held together.
struct FrameRun {
  const std::vector<FrameJob>& jobs;
  std::uint32_t retries;
  const CancelFlag& cancel;
  const ProgressSender& events;
  const fs::path& folder;
  const fs::path& tool;
  const FileOps& ops;

  std::atomic<std::size_t> next{0};
  std::mutex slots_mutex;
  std::vector<std::optional<std::string>> slots;  // empty = success
  std::mutex finished_mutex;
  std::size_t finished = 0;
};

// One attempt of one job in the hidden folder `temp`.
Status attempt_in(const FrameRun& run, const FrameJob& job, const ProgressSender& events,
                  const fs::path& temp) {
  // The attempt has the folder to itself, so a short name with the result's
  // extension serves: oiiotool adds a temporary suffix of its own, which a
  // result name near the file-name limit would not leave room for.
  const fs::path output = temp / ("frame" + fs::path(job.output_name).extension().native());
  std::vector<std::string> args = job.args;
  args.push_back("-o");
  args.push_back(output.native());
  auto ran = run_tool_streaming(run.tool, args, job.env, std::nullopt, run.cancel, events,
                                ToolTask{"이미지 처리", job.input});
  if (!ran) return std::move(ran).take_error();
  struct stat st;
  if (::stat(output.c_str(), &st) != 0) return fail(last_io_error_text());
  if (st.st_size == 0) return fail("이미지 처리 결과가 비었습니다.");
  // A hard link, or a copy where the file system has none (FAT, exFAT).
  return link_or_copy_into_place(output, run.folder / job.output_name, run.cancel, run.ops);
}

// One attempt of one job in its own hidden folder, which is always removed.
// A failure on a full file system is reported as such, checked while the
// attempt's own files still take their space.
Status run_attempt(const FrameRun& run, const FrameJob& job, const ProgressSender& events) {
  auto temp = StageDir::create(run.folder, ".vlmr-frame-");
  if (!temp) return std::move(temp).take_error();
  Status done = attempt_in(run, job, events, temp->path());
  if (!done && !run.cancel.is_set() && run.ops.out_of_space(run.folder.c_str()))
    return fail(io_error_text(ENOSPC));
  return done;
}

// The result of job `index` after up to retries + 1 attempts: nothing on
// success, else the last error.
std::optional<std::string> run_job(const FrameRun& run, std::size_t index,
                                   const ProgressSender& events) {
  std::optional<std::string> last_error = std::string(kCancelledText);
  if (run.cancel.is_set()) return last_error;
  const std::size_t total = run.jobs.size();
  for (std::uint32_t attempt = 1; attempt <= run.retries + 1; ++attempt) {
    send_log(events, fmt::format("[프레임 {}/{}] 시도 {}", index + 1, total, attempt));
    auto done = run_attempt(run, run.jobs[index], events);
    if (done) return std::nullopt;
    last_error = done.error();
    // Another attempt on a full file system could only fail the same way.
    if (run.cancel.is_set() || *last_error == io_error_text(ENOSPC)) break;
  }
  return last_error;
}

void run_frame_worker(FrameRun& run) {
  const ProgressSender events = run.events;
  const std::size_t total = run.jobs.size();
  while (!run.cancel.is_set()) {
    const std::size_t index = run.next.fetch_add(1);
    if (index >= total) return;
    std::optional<std::string> result;
    // A job that throws fails like any other rather than ending the thread
    // with its slot still reading as success.
    try {
      result = run_job(run, index, events);
    } catch (const std::exception& error) {
      result = error.what();
    }
    {
      const std::lock_guard lock(run.slots_mutex);
      run.slots[index] = std::move(result);
    }
    {
      const std::lock_guard lock(run.finished_mutex);
      ++run.finished;
      send_frame_count(events, run.finished, total);
      send_progress(events, static_cast<float>(static_cast<double>(run.finished) /
                                               static_cast<double>(total) * 0.999));
    }
  }
}

// The queue settings and output names of an oiiotool run, checked before
// anything is looked up or created.
Status check_oiiotool_jobs(const std::vector<FrameJob>& jobs, std::uint32_t workers,
                           std::uint32_t retries) {
  if (!valid_queue(workers, retries)) return fail(std::string(kQueueSettingsError));
  std::set<std::string_view> names;
  for (const FrameJob& job : jobs)
    if (!names.insert(job.output_name).second) return fail("중복된 출력 파일 이름입니다.");
  return {};
}

Result<fs::path> run_resolved_oiiotool_jobs(const fs::path& oiiotool,
                                            const std::vector<FrameJob>& jobs,
                                            const fs::path& output_dir, std::uint32_t workers,
                                            std::uint32_t retries, const CancelFlag& cancel,
                                            const ProgressSender& progress) {
  std::vector<FrameJob> literal = jobs;
  for (FrameJob& job : literal) job.args = oiiotool_literal_args(std::move(job.args));
  auto stage = prepare_stage_dir(output_dir);
  if (!stage) return std::move(stage).take_error();
  auto folder = absolute_path(stage->path());
  if (!folder) return std::move(folder).take_error();
  // The staging folder goes with `stage` on every early return.
  auto ran = run_frame_jobs(literal, workers, retries, cancel, progress, *folder, oiiotool);
  if (!ran) return std::move(ran).take_error();
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  return publish_stage_dir(std::move(*stage), output_dir);
}

// The stem of a path's final name (invalid UTF-8 replaced), or nothing when
// the path has no final name. Trailing separators are ignored.
std::optional<std::string> final_name_stem(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return utf8_lossy(split_name(name.native()).stem);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out.append(parts[i]);
  }
  return out;
}

// Runs one step of a multi-step conversion with its own channel, whose
// progress fractions are mapped into [base, base + scale].
template <class Step>
auto run_step(const ProgressSender& progress, float base, float scale, Step&& step)
    -> decltype(step(std::declval<const ProgressSender&>())) {
  auto channel = progress_channel();
  ProgressSender sender = std::move(channel.first);
  std::thread forwarder;
  try {
    forwarder = std::thread(forward_step_events, std::move(channel.second), std::cref(progress),
                            base, scale);
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  auto result = step(sender);
  // The forwarder ends once the last sender of the step's channel is gone.
  sender = ProgressSender();
  forwarder.join();
  return result;
}

// The entries of a folder in byte order of their names; unreadable entries
// are skipped.
Result<std::vector<fs::path>> sorted_entries(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return fail(last_io_error_text());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(folder / name);
  return paths;
}

}  // namespace

Status run_frame_jobs(const std::vector<FrameJob>& jobs, std::uint32_t workers,
                      std::uint32_t retries, const CancelFlag& cancel, const ProgressSender& events,
                      const fs::path& folder, const fs::path& tool, const FileOps& ops) {
  if (!valid_queue(workers, retries) || jobs.empty()) return fail(std::string(kQueueSettingsError));
  // Absolute, so that no path on the tool's command line reads as an option.
  auto target = absolute_path(folder);
  if (!target) return std::move(target).take_error();
  FrameRun run{jobs, retries, cancel, events, *target, tool, ops};
  run.slots.resize(jobs.size());
  send_frame_count(events, 0, jobs.size());

  const std::size_t count = std::min<std::size_t>(jobs.size(), workers);
  std::vector<std::thread> threads;
  std::string start_error;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&run, inputs = current_tool_inputs()] {
        ToolInputsScope scope(inputs);  // the operation's inputs reach its frames
        run_frame_worker(run);
      });
    } catch (const std::system_error& error) {
      // The threads already started take every job between them.
      start_error = error.what();
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (threads.empty()) return fail(start_error);

  if (cancel.is_set()) return fail(std::string(kCancelledText));
  std::size_t failed = 0;
  const std::string* first_error = nullptr;
  for (const auto& slot : run.slots) {
    if (!slot) continue;
    ++failed;
    if (!first_error) first_error = &*slot;
  }
  if (failed > 0)
    return fail(fmt::format("프레임 처리 실패 {}/{}: {}", failed, jobs.size(), *first_error));
  return {};
}

namespace {

Result<fs::path> take_oiiotool(ResolvedOiiotool& resolved) {
  if (resolved) return std::move(*resolved);
  return resolve_tool("oiiotool");
}

Result<fs::path> run_oiiotool_jobs_with(ResolvedOiiotool resolved,
                                        const std::vector<FrameJob>& jobs,
                                        const fs::path& output_dir, std::uint32_t workers,
                                        std::uint32_t retries, const CancelFlag& cancel,
                                        const ProgressSender& progress) {
  if (auto checked = check_oiiotool_jobs(jobs, workers, retries); !checked)
    return std::move(checked).take_error();
  auto oiiotool = take_oiiotool(resolved);
  if (!oiiotool) return std::move(oiiotool).take_error();
  return run_resolved_oiiotool_jobs(*oiiotool, jobs, output_dir, workers, retries, cancel,
                                    progress);
}

}  // namespace

Result<fs::path> run_oiiotool_jobs(const std::vector<FrameJob>& jobs, const fs::path& output_dir,
                                   std::uint32_t workers, std::uint32_t retries,
                                   const CancelFlag& cancel, const ProgressSender& progress) {
  return run_oiiotool_jobs_with({}, jobs, output_dir, workers, retries, cancel, progress);
}

// oiiotool's channel choice before the colour conversion of `input`, from
// an EXR's header; none for any other format.
Result<std::vector<std::string>> picture_channel_args(const fs::path& input) {
  if (ascii_lower(input.extension().native()) != ".exr") return std::vector<std::string>();
  if (auto flat = check_flat_exr(input); !flat) return std::move(flat).take_error();
  auto channels = exr_channels(input);
  if (!channels) return std::move(channels).take_error();
  return exr_picture_channel_args(*channels, input);
}

Result<fs::path> convert_aces_to_png(const std::vector<fs::path>& inputs,
                                     const fs::path& output_dir, ImageFormat format,
                                     const ColorSettings& color, std::uint32_t workers,
                                     std::uint32_t retries, const CancelFlag& cancel,
                                     const ProgressSender& progress, ResolvedOiiotool oiiotool) {
  if (!valid_queue(workers, retries)) return fail(std::string(kQueueSettingsError));
  if (inputs.empty()) return fail("입력 이미지가 없습니다.");
  auto spaces = list_ocio_colorspaces(color.config);
  if (!spaces) return std::move(spaces).take_error();
  for (const std::string* wanted : {&color.input_space, &color.output_space}) {
    const bool listed = std::any_of(spaces->begin(), spaces->end(),
                                    [&](const ColorSpaceInfo& s) { return s.name == *wanted; });
    if (!listed) return fail("OCIO 설정에 선택한 색공간이 없습니다.");
  }

  const std::string depth = format == ImageFormat::Exr ? "float" : "uint8";
  const EnvPairs env = {{"OCIO", utf8_lossy(color.config.native())}};
  std::vector<FrameJob> jobs;
  jobs.reserve(inputs.size());
  for (const fs::path& input : inputs) {
    const auto stem = final_name_stem(input);
    if (!stem) return fail("파일 이름 오류");
    if (auto still = check_still_image_input(input, kFrameImageExtensions); !still)
      return std::move(still).take_error();
    auto path = oiiotool_path(input);
    if (!path) return std::move(path).take_error();
    auto channels = picture_channel_args(input);
    if (!channels) return std::move(channels).take_error();
    std::vector<std::string> args = {path->native()};
    args.insert(args.end(), channels->begin(), channels->end());
    const std::vector<std::string> conversion = color_conversion_args(color, format);
    args.insert(args.end(), conversion.begin(), conversion.end());
    args.insert(args.end(), {"-d", depth});
    jobs.push_back({std::move(args), env,
                    fit_file_name(*stem, fmt::format(".{}", image_format_extension(format))),
                    input});
  }
  return run_oiiotool_jobs_with(std::move(oiiotool), jobs, output_dir, workers, retries, cancel,
                                progress);
}

Result<fs::path> convert_mov_to_aces(const MediaTools& tools, const MediaProbe& source,
                                     const fs::path& output_dir, std::uint32_t first_frame,
                                     const ColorSettings& color, std::uint32_t workers,
                                     std::uint32_t retries, const CancelFlag& cancel,
                                     const ProgressSender& progress) {
  if (!valid_queue(workers, retries)) return fail(std::string(kQueueSettingsError));
  auto last_frame = last_frame_number(source, first_frame);
  if (!last_frame) return std::move(last_frame).take_error();
  fs::path output = output_dir;
  while (!output.has_filename() && output.has_relative_path()) output = output.parent_path();
  if (!output.has_relative_path()) return fail("출력 폴더가 없습니다.");
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";

  auto temp = StageDir::create(parent, ".vlmr-aces-");
  if (!temp) return std::move(temp).take_error();
  auto frames_dir = absolute_path(temp->path());
  if (!frames_dir) return std::move(frames_dir).take_error();
  auto pattern = frame_pattern_in(*frames_dir, "png", output_dir, *last_frame);
  if (!pattern) return std::move(pattern).take_error();
  std::vector<std::string> args =
      ffmpeg_input_args({.level = "warning", .progress = true}, {}, source.path);
  args.insert(args.end(), {"-map", "0:v:0", "-fps_mode", "passthrough", "-start_number",
                           std::to_string(first_frame), "-pix_fmt", "rgba64be", pattern->native()});
  send_stage(progress, std::string_view("프레임 추출"));
  auto extracted = run_step(progress, 0.0f, 0.4f, [&](const ProgressSender& step) -> Status {
    auto ran = run_tool_streaming(tools.ffmpeg, args, {}, source.duration, cancel, step,
                                  ToolTask{"프레임 추출", source.path});
    if (!ran) return std::move(ran).take_error();
    return {};
  });
  if (!extracted) return std::move(extracted).take_error();

  auto frames = sorted_entries(*frames_dir);
  if (!frames) return std::move(frames).take_error();
  return run_step(progress, 0.4f, 0.6f, [&](const ProgressSender& step) {
    return convert_aces_to_png(*frames, output_dir, ImageFormat::Exr, color, workers, retries,
                               cancel, step);
  });
}

Result<fs::path> extract_exr_layers(const std::vector<fs::path>& inputs, const fs::path& output_dir,
                                    const std::optional<std::string>& plane, ImageFormat format,
                                    const std::optional<ColorSettings>& color,
                                    std::uint32_t workers, std::uint32_t retries,
                                    const CancelFlag& cancel, const ProgressSender& progress,
                                    ResolvedOiiotool resolved) {
  if (!valid_queue(workers, retries)) return fail(std::string(kQueueSettingsError));
  if (inputs.empty()) return fail("EXR 파일을 선택해주세요.");
  // Every input is checked before oiiotool lists the first.
  for (const fs::path& input : inputs) {
    if (auto still = check_still_image_input(input, kExrImageExtensions); !still)
      return std::move(still).take_error();
    if (auto flat = check_flat_exr(input); !flat) return std::move(flat).take_error();
  }
  // One lookup serves the listing of every input and the extraction.
  auto oiiotool = take_oiiotool(resolved);
  if (!oiiotool) return std::move(oiiotool).take_error();

  const std::string wanted = plane ? ascii_lower(*plane) : std::string();
  const std::string_view extension = image_format_extension(format);
  std::vector<FrameJob> jobs;
  for (const fs::path& input : inputs) {
    auto path = oiiotool_path(input);
    if (!path) return std::move(path).take_error();
    auto layers = list_exr_subimages(*oiiotool, *path, cancel, progress);
    if (!layers) return std::move(layers).take_error();
    std::vector<const ExrLayer*> selected;
    for (const ExrLayer& layer : *layers) {
      if (!plane || ascii_lower(layer.name) == wanted || (layer.name == "C" && wanted == "beauty"))
        selected.push_back(&layer);
    }
    if (selected.empty())
      return fail(fmt::format("요청한 EXR 레이어가 없습니다: {}", plane.value_or("")));

    for (const ExrLayer* layer : selected) {
      const auto stem = final_name_stem(input);
      if (!stem) return fail("EXR 이름 오류");
      FrameJob job;
      job.input = input;
      // A long layer name is cut with the stem, never the extension.
      job.output_name = fit_file_name(fmt::format("{}_{}", *stem, slugify_name(layer->name)),
                                      fmt::format(".{}", extension));
      job.args.push_back(path->native());
      if (layer->subimage) {
        job.args.insert(job.args.end(), {"--subimage", std::to_string(*layer->subimage)});
      } else {
        std::vector<std::string> short_names;
        for (const std::string& channel : layer->channels) {
          const auto dot = channel.rfind('.');
          short_names.push_back(dot == std::string::npos ? channel : channel.substr(dot + 1));
        }
        job.args.insert(job.args.end(),
                        {"--ch", join(layer->channels), "--chnames", join(short_names)});
      }
      if (color && !is_data_layer(layer->name)) {
        const std::vector<std::string> conversion = color_conversion_args(*color, format);
        job.args.insert(job.args.end(), conversion.begin(), conversion.end());
        job.env.emplace_back("OCIO", utf8_lossy(color->config.native()));
      }
      if (format != ImageFormat::Exr) job.args.insert(job.args.end(), {"-d", "uint8"});
      jobs.push_back(std::move(job));
    }
  }
  if (auto checked = check_oiiotool_jobs(jobs, workers, retries); !checked)
    return std::move(checked).take_error();
  return run_resolved_oiiotool_jobs(*oiiotool, jobs, output_dir, workers, retries, cancel,
                                    progress);
}

}  // namespace vlmr
