/*
 * Carries out the app's long jobs and reports each outcome to the GUI through a WorkerSender. The
 * conversion, encode, download, clip and scene export bodies hand a lambda to run_main_job, which
 * runs it beside a relay thread and sends JobFinished after the last relayed event. Scene
 * detection uses no relay and ends with its own ScenesDetected event. Requests carry parse results
 * that may hold errors, so run_conversion checks the ones a mode needs before it reads them.
 * Failures travel as Result values; exceptions are turned into error text at the thread or relay
 * boundary.
 */
#include "app/job_workers.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "app/worker_events.h"
#include "batch/frame_jobs.h"
#include "batch/queue.h"
#include "batch/sequence_batch.h"
#include "convert/pipeline_inputs.h"
#include "foundation/text.h"
#include "media/scene_export.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

// Values of ConversionRequest::operation. Any number not listed here, such as 6, falls to the
// default case of run_conversion, the EXR layer extraction.
constexpr std::uint8_t kVideo = 0, kVideoSequence = 1, kClip = 2, kSequenceVideo = 3, kMovAces = 4,
                       kAcesPng = 5;

// Batch functions check the ranges of workers and retries; a typed number
// too large for them stays too large.
std::uint32_t narrow(std::uint64_t value) {
  // A plain cast would wrap: 4294967297 would become 1 and pass a later range check. Clamped, it
  // becomes 4294967295 and stays too large.
  return value > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(value);
}

EncodeSettings encode_settings(const RenderSettings& render, std::optional<std::uint32_t> width,
                               Codec codec, std::uint8_t crf) {
  // The render settings come first, then the three encode fields are set over them.
  EncodeSettings settings = render;
  settings.width = width;
  settings.codec = codec;
  settings.crf = crf;
  return settings;
}

// The first error among the carried parse results, in the order given.
template <class... T>
Status first_error(const Result<T>&... parsed) {
  // The fold runs left to right, and the status.ok() guard stops a later error from replacing the
  // first. With no failed argument the status stays ok.
  Status status;
  ((status.ok() && !parsed.ok() ? (status = fail(parsed.error()), 0) : 0), ...);
  return status;
}

// Reports a failed count with a fixed text instead of the parser's own. Callers run it just before
// the counts are read, so a path that uses no counts is not stopped by a bad one.
Status workers_retries(const ConversionRequest& r) {
  if (!r.workers) return fail("동시 작업 수 오류");
  if (!r.retries) return fail("재시도 횟수 오류");
  return {};
}

// A batch that ran but did not complete counts as a failure here; its error text is built with the
// folder, since the returned error has no path of its own.
Result<fs::path> folder_of(Result<BatchCompletion> completion) {
  if (!completion) return std::move(completion).take_error();
  if (completion->complete()) return completion->folder;
  return fail(batch_partial_text(*completion, completion->folder));
}

Result<fs::path> run_grid(const ConversionRequest& r, const MediaTools& tools,
                          const CancelFlag& cancel, const ProgressSender& progress) {
  // Every parse result must be checked before the dereferences below. The four numbers share one
  // message, while sizing and render pass on their own errors.
  if (!r.columns || !r.rows || !r.cell_width || !r.cell_height)
    return fail("그리드 설정은 정수로 입력해주세요.");
  if (!r.grid_sizing) return fail(r.grid_sizing.error());
  if (!r.render) return fail(r.render.error());
  const GridJob job{r.inputs, r.job_folder, *r.columns, *r.rows, *r.cell_width, *r.cell_height};
  GridSettings settings;
  settings.background = r.grid_background;
  settings.sizing = *r.grid_sizing;
  settings.fps = r.render->fps;
  settings.start_frame = r.render->first_frame;
  settings.timecode = r.render->show_timecode;
  settings.frame_number = r.render->show_frame_number;
  settings.file_name_label = r.grid_filename;
  settings.crf = r.crf;
  return build_grid_videos(tools, job, settings, cancel, progress);
}

}  // namespace

// Rethrowing is what recovers the exception's type from the pointer. The pointer must not be null,
// as std::rethrow_exception requires; a thrown value not derived from std::exception gives the
// bare text.
std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return fmt::format("작업 오류: {}", e.what());
  } catch (...) {
    return "작업 오류";
  }
}

// Blocks until the body has returned. The joinable test covers a slot that never started or was
// already joined, where join() would throw.
void join_finished(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

Result<std::thread> spawn_slot_thread(std::function<void()> body,
                                      std::function<void(std::string)> on_error) {
  // The test hook answers before a thread is tried, and its refusal takes the same route as a real
  // one: an error with a system_error's text.
  if (slot_testing::refuse_thread && slot_testing::refuse_thread())
    return fail(
        std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
  try {
    // Both callables move into the new thread, so they outlive this call. The inner catch is
    // needed because an exception leaving a thread's function ends the process; on_error itself
    // must therefore not throw.
    return std::thread([body = std::move(body), on_error = std::move(on_error)] {
      try {
        body();
      } catch (...) {
        on_error(exception_text(std::current_exception()));
      }
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

Status run_with_progress_relay(const WorkerSender& sender,
                               const std::function<void(const ProgressSender&)>& body) {
  // The relay takes the receiving end, while this function keeps the sender until the body is
  // done.
  auto [progress, events] = progress_channel();
  std::thread relay;
  try {
    relay = std::thread(relay_job_progress, std::move(events), sender);
  } catch (const std::system_error& e) {
    return fail(fmt::format("작업 오류: {}", e.what()));
  }
  // A throw here would unwind past a relay that is still joinable, and destroying such a
  // std::thread terminates the process. with_progress_relay catches inside its body for this
  // reason.
  body(progress);
  // Once the body's sender is gone the relay drains the channel and ends;
  // joining it puts every relayed event before the caller's next one.
  { ProgressSender done = std::move(progress); }
  relay.join();
  return {};
}

void run_main_job(const WorkerSender& sender,
                  const std::function<Result<fs::path>(const ProgressSender&)>& job) {
  // Without its relay the job does not start; its end still arrives.
  sender.send(worker::Job{JobFinished{with_progress_relay(sender, job)}});
}

Result<fs::path> run_conversion(const ConversionRequest& r, const MediaTools& tools,
                                const CancelFlag& cancel, const ProgressSender& progress) {
  // The grid flag wins over the operation number, which is then not looked at.
  if (r.grid) return run_grid(r, tools, cancel, progress);
  switch (r.operation) {
    case kVideo: {
      // The Status converts to false on failure. Width is listed first, so its error is the one
      // shown when both fields are bad.
      if (auto error = first_error(r.width, r.render); !error) return fail(error.error());
      if (auto error = workers_retries(r); !error) return fail(error.error());
      return run_conversion_queue(tools, r.inputs, r.job_folder,
                                  encode_settings(*r.render, *r.width, r.codec, r.crf),
                                  narrow(*r.workers), narrow(*r.retries), cancel, progress);
    }
    case kVideoSequence: {
      if (auto error = first_error(r.width, r.render); !error) return fail(error.error());
      if (!r.jpeg_quality) return fail("JPEG 품질 오류");
      if (!r.start_frame) return fail("시작 프레임 오류");
      const EncodeSettings settings = encode_settings(*r.render, *r.width, r.codec, r.crf);
      // One input is converted directly and needs no worker or retry counts, so those are checked
      // only on the batch path below.
      if (r.inputs.size() == 1) {
        auto probe = probe_media(tools, r.inputs.front(), CancelFlag());
        if (!probe) return std::move(probe).take_error();
        return convert_video_to_sequence(tools, *probe, r.job_folder, r.image_format,
                                         *r.start_frame, settings, *r.jpeg_quality, cancel,
                                         progress);
      }
      if (auto error = workers_retries(r); !error) return fail(error.error());
      const VideoToSequenceContext context{tools,    r.image_format,  *r.start_frame,
                                           settings, *r.jpeg_quality, true};
      return run_batch(r.inputs, r.job_folder, std::nullopt, narrow(*r.workers), narrow(*r.retries),
                       cancel, progress, JobContext(context));
    }
    // Clips are refused here, with a text pointing to the range export.
    case kClip:
      return fail("클립은 구간 출력으로 실행해주세요.");
    case kSequenceVideo: {
      auto sequences = collect_convert_inputs(r.inputs);
      if (!sequences) return std::move(sequences).take_error();
      if (auto error = first_error(r.width, r.render); !error) return fail(error.error());
      if (!r.fps) return fail("FPS 오류");
      const EncodeSettings settings = encode_settings(*r.render, *r.width, r.codec, r.crf);
      // The choice goes by the number of sequences collected, not by the number of input paths.
      if (sequences->size() == 1) {
        fs::path output = r.job_folder;
        // += appends to the name without a separator: folder "out/job_1" with extension "mp4"
        // gives the file "out/job_1.mp4". Using /= would put it inside a folder instead.
        output += fmt::format(".{}", codec_extension(r.codec));
        return convert_sequence_to_mp4(tools, sequences->front(), output, settings, *r.fps, cancel,
                                       progress);
      }
      if (auto error = workers_retries(r); !error) return fail(error.error());
      // The batch is given the original inputs, not the collected sequences, and folder_of turns a
      // partial result into an error.
      return folder_of(convert_sequences_to_videos(tools, r.inputs, r.job_folder, *r.fps, settings,
                                                   narrow(*r.workers), narrow(*r.retries), cancel,
                                                   progress));
    }
    case kMovAces: {
      if (!r.ocio) return fail("OCIO를 선택해주세요.");
      if (!r.start_frame) return fail("시작 프레임 오류");
      if (r.inputs.size() == 1) {
        auto probe = probe_media(tools, r.inputs.front(), CancelFlag());
        if (!probe) return std::move(probe).take_error();
        // Unlike the video to sequence case, a single input uses the counts too, so both paths
        // check them.
        if (auto error = workers_retries(r); !error) return fail(error.error());
        return convert_mov_to_aces(tools, *probe, r.job_folder, *r.start_frame, *r.ocio,
                                   narrow(*r.workers), narrow(*r.retries), cancel, progress);
      }
      if (auto error = workers_retries(r); !error) return fail(error.error());
      const AcesContext context{tools, *r.start_frame, *r.ocio, true};
      return run_batch(r.inputs, r.job_folder, std::nullopt, narrow(*r.workers), narrow(*r.retries),
                       cancel, progress, JobContext(context));
    }
    case kAcesPng: {
      if (!r.ocio) return fail("OCIO를 선택해주세요.");
      if (auto error = workers_retries(r); !error) return fail(error.error());
      return convert_aces_to_png(r.inputs, r.job_folder, r.image_format, *r.ocio,
                                 narrow(*r.workers), narrow(*r.retries), cancel, progress);
    }
    default: {
      if (auto error = workers_retries(r); !error) return fail(error.error());
      // OCIO is handed on as an optional: its absence is no error here, unlike in the two ACES
      // cases.
      return extract_exr_layers(r.inputs, r.job_folder, r.plane, r.image_format, r.ocio,
                                narrow(*r.workers), narrow(*r.retries), cancel, progress);
    }
  }
}

void conversion_worker(WorkerSender sender, ConversionRequest request, MediaTools tools,
                       CancelFlag cancel) {
  // Capturing by reference works because run_main_job returns only after the job has ended, and
  // the parameters are this thread's own copies.
  run_main_job(sender, [&](const ProgressSender& progress) {
    return run_conversion(request, tools, cancel, progress);
  });
}

void encode_worker(WorkerSender sender, EncodeRequest request, MediaTools tools,
                   CancelFlag cancel) {
  const std::string stage = encode_stage_label(request.codec);
  run_main_job(sender, [&](const ProgressSender& progress) {
    return run_encode_job(tools, request, cancel, progress, stage);
  });
}

void download_worker(WorkerSender sender, DownloadRequest request, MediaTools tools,
                     CancelFlag cancel) {
  run_main_job(sender, [&](const ProgressSender& progress) {
    return download_reference_video(tools, request.link, request.quality, request.job_folder,
                                    std::nullopt, false, cancel, progress);
  });
}

void reference_clip_worker(WorkerSender sender, ReferenceClipJob request, MediaTools tools,
                           CancelFlag cancel) {
  run_main_job(sender, [&](const ProgressSender& progress) {
    return export_with_reference_source(tools, request.request, request.source_cache_root, cancel,
                                        progress);
  });
}

void scene_export_worker(WorkerSender sender, SceneExportRequest request, MediaTools tools,
                         CancelFlag cancel) {
  run_main_job(sender, [&](const ProgressSender& progress) -> Result<fs::path> {
    // Scene settings begin as the render settings, with width and codec set over them.
    SceneExportSettings settings = request.render;
    settings.width = request.width;
    settings.codec = request.codec;
    // The prepared edit media of a link are a small stand-in; its clips
    // come from the link's own source.
    const SceneExportSource source =
        request.reference_link ? SceneExportSource(reference_scene_source(
                                     tools, *request.reference_link, request.reference_name,
                                     request.reference_duration, request.source_cache_root))
                               : SceneExportSource(request.source);
    auto report = run_scene_export(tools, source, request.selection, settings, request.job_folder,
                                   cancel, progress);
    if (!report) return std::move(report).take_error();
    // Only a "success" entry equal to true counts; a missing entry or another value goes on to the
    // failure text.
    if (const auto it = report->find("success"); it != report->end() && *it == true)
      return request.job_folder;
    std::size_t n = 0;
    if (const auto it = report->find("results"); it != report->end() && it->is_array())
      n = it->size();
    // The error returned below carries no path, so a partial export announces its folder through
    // the progress channel first.
    if (n > 0) progress.send(event::BatchOutput{request.job_folder});
    // The cancelled text stands unless the report has a "failure" object with a string "error".
    // Three results and the error "disk full" give "씬 내보내기 · 완료 3 / disk full".
    std::string error(kCancelledText);
    if (const auto failure = report->find("failure");
        failure != report->end() && failure->is_object())
      if (const auto text = failure->find("error"); text != failure->end() && text->is_string())
        error = text->get<std::string>();
    return fail(fmt::format("씬 내보내기 · 완료 {} / {}", n, error));
  });
}

void scene_detect_worker(WorkerSender sender, SceneDetectRequest request) {
  // The analysis' own progress is not shown.
  auto [progress, unused] = progress_channel();
  { ProgressReceiver dropped = std::move(unused); }
  // Nothing is caught here: an exception leaves this body and is reported by the on_error of
  // spawn_slot_thread.
  auto detected =
      detect_scene_cuts_cached(request.tools, request.source, request.cache_folder, request.cancel,
                               request.threshold, request.minimum, progress);
  if (!detected) {
    // The same event carries either the error or the scenes, so each return from this body sends
    // exactly one ScenesDetected.
    sender.send(worker::ScenesDetected{std::move(detected).take_error()});
    return;
  }
  // The log line goes out before the scenes, keeping ScenesDetected the last event.
  if (detected->cached) sender.send(worker::Job{event::Log{"저장된 씬 분석 결과 재사용"}});
  sender.send(worker::ScenesDetected{std::move(detected->scenes)});
}

}  // namespace vlmr
