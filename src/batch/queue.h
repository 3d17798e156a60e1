#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/batch_report.h"
#include "convert/codec.h"
#include "convert/pipeline.h"
#include "convert/pipeline_color.h"
#include "foundation/progress.h"
#include "foundation/result.h"
#include "mediain/media_probe.h"

namespace vlmr {

// ---- Batch runner ------------------------------------------------------------

// One job of a batch run.
struct BatchJob {
  std::filesystem::path source;  // the input as the caller gave it
  std::size_t index = 0;         // position in the caller's list
  std::filesystem::path output;  // staging folder / "{:03}_{stem}[.{extension}]"
};

// The jobs of `inputs` in order, each with its numbered output name inside
// `stage_dir`; without an extension each job makes a folder.
std::vector<BatchJob> name_batch_outputs(const std::vector<std::filesystem::path>& inputs,
                                         const std::filesystem::path& stage_dir,
                                         const std::optional<std::string>& extension);

// The outcomes in slot order, or "작업 큐 결과 누락" for an empty slot.
Result<std::vector<Outcome>> collect_outcomes(std::vector<std::optional<Outcome>> slots);

// Job kinds of a batch: the parameters every worker receives.

// video-to-mp4 and clip-to-gif: one encode of each input from `start` to
// `end` (the whole input when none).
struct EncodeContext {
  MediaTools tools;
  EncodeSettings settings;
  double start = 0.0;
  std::optional<double> end;
};

// video-to-seq: every frame of each input into a folder.
struct VideoToSequenceContext {
  MediaTools tools;
  ImageFormat format = ImageFormat::Png;
  std::uint32_t start_number = 1001;
  EncodeSettings settings;
  std::uint8_t jpeg_quality = 90;
  // The desktop's instance: a cancel never cuts the probe short.
  bool desktop = false;
};

// mov-to-aces: each input into a folder of ACES EXR frames. Each job's
// stages reach the caller numbered with its input ("입력 2/3 · 프레임 변환 ·
// 40/120"); the other kinds' jobs tell none.
struct AcesContext {
  MediaTools tools;
  std::uint32_t first_frame = 1001;
  ColorSettings color;
  bool desktop = false;
};

// seq-to-mp4 of several sequences: each input is a sequence's first frame.
struct SequenceToVideoContext {
  MediaTools tools;
  double frame_rate = 24.0;
  EncodeSettings settings;
};

using JobContext =
    std::variant<EncodeContext, VideoToSequenceContext, AcesContext, SequenceToVideoContext>;

// One attempt of one job: makes the job's result at `job.output`, reporting
// through `job_events`.
using BatchJobStep = std::function<Status(const BatchJob& job, const CancelFlag& cancel,
                                          const ProgressSender& job_events)>;

// How a published batch ended. A batch with failed jobs, or a cancelled
// one, is still published with its report.
struct BatchCompletion {
  std::filesystem::path folder;  // as the caller named it
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  bool cancelled = false;

  bool complete() const { return failed == 0 && !cancelled; }
  bool operator==(const BatchCompletion&) const = default;
};

// "부분 완료 · 성공 {} / 실패 {} · 취소 {} · 결과와 보고서: {}", naming
// `folder` (which may differ from where the batch was first published).
std::string batch_partial_text(const BatchCompletion& completion,
                               const std::filesystem::path& folder);

// Runs every input as one job on min(inputs, workers) threads (workers 1..16,
// retries 0..3), builds the results in a hidden staging folder, writes
// "batch-report.json" there and publishes the folder as `out_dir`, which must
// not exist. An error is a batch that published nothing.
//
// Kinds that probe their input first probe the next queued job's input while
// a worker's job encodes; that probe serves the job's first attempt, every
// later attempt probes again. `first_probes` are probes of the first inputs
// (by position) that the caller made before the run, used the same way; with
// `probes`, a caller's memo answers for inputs it already probed. At most
// `workers` jobs encode at once; an encode job's result is checked while the
// next job already encodes.
Result<BatchCompletion> run_batch_to_completion(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& out_dir,
    const std::optional<std::string>& extension, std::uint32_t workers, std::uint32_t retries,
    const CancelFlag& cancel, const ProgressSender& events, const JobContext& context,
    std::vector<Result<MediaProbe>> first_probes = {}, MediaProbeMemo* probes = nullptr);

Result<BatchCompletion> run_batch_to_completion(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& out_dir,
    const std::optional<std::string>& extension, std::uint32_t workers, std::uint32_t retries,
    const CancelFlag& cancel, const ProgressSender& events, const BatchJobStep& step);

// The same run for callers that take a partial completion as a failure:
// `out_dir` when every job succeeded without a cancel, else the folder is
// still published and the error is its batch_partial_text.
Result<std::filesystem::path> run_batch(const std::vector<std::filesystem::path>& inputs,
                                        const std::filesystem::path& out_dir,
                                        const std::optional<std::string>& extension,
                                        std::uint32_t workers, std::uint32_t retries,
                                        const CancelFlag& cancel, const ProgressSender& events,
                                        const JobContext& context);

// The same run with the attempt given as a function.
Result<std::filesystem::path> run_batch(const std::vector<std::filesystem::path>& inputs,
                                        const std::filesystem::path& out_dir,
                                        const std::optional<std::string>& extension,
                                        std::uint32_t workers, std::uint32_t retries,
                                        const CancelFlag& cancel, const ProgressSender& events,
                                        const BatchJobStep& step);

// ---- Desktop conversion queue ------------------------------------------------

// Probes every input once, encodes each probed one whole into
// "{:03}_{stem}.{codec extension}", lists the inputs whose probe failed after
// the others in the report, and publishes the folder like run_batch. Its
// overall progress ends at exactly 1.0.
Result<std::filesystem::path> run_conversion_queue(
    const MediaTools& tools, const std::vector<std::filesystem::path>& inputs,
    const std::filesystem::path& out_dir, const EncodeSettings& settings, std::uint32_t workers,
    std::uint32_t retries, const CancelFlag& cancel, const ProgressSender& progress);

struct ConversionJobsResult {
  std::vector<Outcome> outcomes;  // in request order
  bool cancelled = false;         // the flag, read after the last worker ended
};

// Runs prepared encode requests on the queue's workers.
Result<ConversionJobsResult> run_conversion_jobs(const MediaTools& tools,
                                                 const std::vector<EncodeRequest>& requests,
                                                 std::uint32_t workers, std::uint32_t retries,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress);

}  // namespace vlmr
