#pragma once
// The thread bodies of the main jobs, the one way every slot's body is run
// on a thread of its own, and the one relay of a job's progress to the GUI.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/worker_channel.h"
#include "convert/codec.h"
#include "convert/pipeline.h"
#include "convert/pipeline_color.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "media/grid.h"
#include "mediain/media_probe.h"
#include "reference/download.h"
#include "reference/source_cache.h"

namespace vlmr {

// Runs `body` on a new thread. An exception escaping the body becomes
// `on_error` with its text, so every slot still reports an end. When the
// system refuses the thread, nothing runs and the error text is returned.
Result<std::thread> spawn_slot_thread(std::function<void()> body,
                                      std::function<void(std::string)> on_error);

// Joins a slot's thread if it still has one. A body that threw has already
// reported its end, so joining is all that is left to do.
void join_finished(std::thread& thread);

// "작업 오류: {}" with the exception's text, for a body that threw.
std::string exception_text(std::exception_ptr error);

// Runs `body` with a relay thread beside it that forwards the progress the
// body sends to the GUI as `Job` events. The relay is joined before this
// returns, so every relayed event comes before what the caller sends next.
// When the system refuses the relay thread, the body does not run and the
// error is returned. `body` must not throw.
Status run_with_progress_relay(const WorkerSender& sender,
                               const std::function<void(const ProgressSender&)>& body);

// `job`'s result with its progress relayed as above; an exception escaping
// the job becomes its error, and a refused relay thread the error of a job
// that never ran.
template <class Job>
auto with_progress_relay(const WorkerSender& sender, const Job& job)
    -> decltype(job(std::declval<const ProgressSender&>())) {
  decltype(job(std::declval<const ProgressSender&>())) result = fail("");
  const Status relayed = run_with_progress_relay(sender, [&](const ProgressSender& progress) {
    try {
      result = job(progress);
    } catch (...) {
      result = fail(exception_text(std::current_exception()));
    }
  });
  if (!relayed) return fail(relayed.error());
  return result;
}

namespace slot_testing {
// When set and answering true, the next thread is refused as the system
// would refuse it.
inline std::function<bool()> refuse_thread;
}  // namespace slot_testing

// A parse result carried into the worker, which reports its error.
template <class T>
using Parsed = Result<T>;

struct ConversionRequest {
  std::vector<std::filesystem::path> inputs;
  std::filesystem::path job_folder;
  std::string grid_background;
  Parsed<GridSizing> grid_sizing = GridSizing{};
  Parsed<std::optional<std::uint32_t>> width = std::optional<std::uint32_t>();
  std::optional<ColorSettings> ocio;
  std::optional<std::string> plane;
  Parsed<RenderSettings> render = RenderSettings{};
  Parsed<std::uint32_t> columns = 4u, rows = 5u, cell_width = 640u, cell_height = 360u;
  Parsed<std::uint64_t> workers = std::uint64_t{2}, retries = std::uint64_t{1};
  Parsed<std::uint32_t> start_frame = 1001u;
  Parsed<double> fps = 24.0;
  Parsed<std::uint8_t> jpeg_quality = std::uint8_t{90};
  bool grid_filename = false;
  ImageFormat image_format = ImageFormat::Png;
  Codec codec = Codec::H264;
  std::uint8_t operation = 0;
  bool grid = false;
  std::uint8_t crf = 18;
};

struct SceneExportRequest {
  MediaProbe source;
  std::filesystem::path job_folder;
  std::filesystem::path source_cache_root;
  // A reference link's clips are cut from its cached whole video, which
  // is known by the link's length and named after its title.
  std::optional<std::string> reference_link;
  double reference_duration = 0;
  std::string reference_name;
  std::optional<std::uint32_t> width;
  RenderSettings render;
  Codec codec = Codec::H264;
  nlohmann::json selection;
};

// The engine's clip request with the cache it cuts from.
struct ReferenceClipJob {
  ReferenceClipRequest request;
  std::filesystem::path source_cache_root;
};

struct DownloadRequest {
  std::string link;
  std::string quality;
  std::filesystem::path job_folder;
};

struct SceneDetectRequest {
  MediaTools tools;
  MediaProbe source;
  std::filesystem::path cache_folder;
  CancelFlag cancel;
  double threshold = 0.32;
  double minimum = 0.5;
};

// The common frame of the bodies with a relay: the job's progress goes to
// the GUI as `Job` events, and `Finished` with the result is always the last
// event.
void run_main_job(const WorkerSender& sender,
                  const std::function<Result<std::filesystem::path>(const ProgressSender&)>& job);

void conversion_worker(WorkerSender sender, ConversionRequest request, MediaTools tools,
                       CancelFlag cancel);
void encode_worker(WorkerSender sender, EncodeRequest request, MediaTools tools, CancelFlag cancel);
void scene_detect_worker(WorkerSender sender, SceneDetectRequest request);
void scene_export_worker(WorkerSender sender, SceneExportRequest request, MediaTools tools,
                         CancelFlag cancel);
void reference_clip_worker(WorkerSender sender, ReferenceClipJob request, MediaTools tools,
                           CancelFlag cancel);
void download_worker(WorkerSender sender, DownloadRequest request, MediaTools tools,
                     CancelFlag cancel);

// The conversion itself, for the body and its tests.
Result<std::filesystem::path> run_conversion(const ConversionRequest& request,
                                             const MediaTools& tools, const CancelFlag& cancel,
                                             const ProgressSender& progress);

}  // namespace vlmr
