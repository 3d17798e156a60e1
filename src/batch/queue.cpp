#include "batch/queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "batch/frame_jobs.h"
#include "batch/probe_ahead.h"
#include "convert/pipeline_inputs.h"
#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "toolrun/pinned_files.h"

namespace vlmr {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kBatchSettingsError = "작업 큐 설정 오류";
constexpr std::string_view kThreadEnded = "작업 큐 스레드가 종료되었습니다.";
constexpr std::string_view kPartialText =
    "부분 완료 · 성공 {} / 실패 {} · 취소 {} · 결과와 보고서: {}";

template <class T>
Status as_status(Result<T> result) {
  if (!result) return std::move(result).take_error();
  return {};
}

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ---- Naming ------------------------------------------------------------------

// The last normal component of a path: repeated separators and "."
// components are passed over; "", "/", "." and a path ending in ".." have
// none.
std::optional<std::string> last_name(const fs::path& path) {
  std::string_view rest = path.native();
  while (!rest.empty()) {
    const auto slash = rest.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    return std::string(part);
  }
  return std::nullopt;
}

// "{:03}_{stem}" with ".{extension}" when there is one; the stem's invalid
// UTF-8 becomes U+FFFD.
std::string batch_output_name(std::size_t index, const fs::path& input,
                              std::optional<std::string_view> extension) {
  const std::optional<std::string> name = last_name(input);
  const std::string stem = name ? utf8_lossy(split_name(*name).stem) : std::string();
  // A long input name is cut so that the numbered name still fits.
  const std::string number = fmt::format("{:03}_", index + 1);
  const std::string rest = extension ? fmt::format(".{}", *extension) : std::string();
  return number + fit_file_name(stem, rest, kMaxFileNameBytes - number.size());
}

// ---- Progress folding --------------------------------------------------------

// Each job's largest fraction under one lock; every overall fraction is
// computed and sent while that lock is held, so they never decrease.
class JobProgress {
 public:
  // `scale` 0.999 keeps a batch below its end; 1.0 lets it reach 1.0.
  JobProgress(std::size_t jobs, float scale) : slots_(jobs, 0.0f), scale_(scale) {}

  void raise(std::size_t index, float fraction, const ProgressSender& events) {
    std::lock_guard lock(mutex_);
    // A fraction above 1 would let the closing 1.0 step back.
    if (!std::isnan(fraction)) slots_[index] = std::max(slots_[index], std::min(fraction, 1.0f));
    send_progress(events, overall());
  }

  void finish(std::size_t index, const ProgressSender& events) {
    std::lock_guard lock(mutex_);
    slots_[index] = 1.0f;
    send_progress(events, overall());
  }

 private:
  float overall() const {
    float sum = 0.0f;
    for (float slot : slots_) sum += slot;
    return sum / static_cast<float>(slots_.size()) * scale_;
  }

  std::mutex mutex_;
  std::vector<float> slots_;
  float scale_;
};

// How one job is attempted.
struct AttemptPlan {
  std::function<std::string(std::uint32_t attempt)> attempt_line;
  std::function<Status(const ProgressSender& job_events)> step;
  // A failed attempt that left something here is not repeated; null: always
  // repeated.
  const fs::path* keep_when_exists = nullptr;
  // The batch's stage for one of the job's own stages; null: the job's
  // stages are dropped.
  std::function<std::string(std::string_view stage)> stage_text;
};

// Turns one job's own events into the batch's: fractions are folded into the
// overall progress, stages go on as the plan words them, the rest is
// dropped. Lines went on as they passed the job channel's filter
// (forward_job_lines).
void forward_job_events(ProgressReceiver& job_events, JobProgress& progress,
                        const ProgressSender& events, std::size_t index, const AttemptPlan& plan) {
  while (auto event = job_events.recv()) {
    if (const auto* p = std::get_if<event::Progress>(&*event)) {
      progress.raise(index, p->fraction, events);
    } else if (const auto* stage = std::get_if<event::Stage>(&*event); stage && plan.stage_text) {
      // Only the stage: the log line a stage comes with is a Log of its own.
      events.send(event::Stage{plan.stage_text(stage->text)});
    }
  }
}

// Every line of the job goes on to the batch's channel with the job's
// number, in the order sent, also one the job channel drops for its
// forwarder falling behind: a filter on the batch's channel (a redaction
// that carries from one line to the next) sees each one. The batch's
// channel drops by its own bound; nothing here grows.
void forward_job_lines(ProgressReceiver& job_events, const ProgressSender& events,
                       std::size_t index) {
  job_events.filter_logs([&events, index](std::string line) {
    send_log(events, fmt::format("[{}] {}", index + 1, line));
    return std::string();
  });
}

// Runs one job's attempts with a job channel and its forwarding thread;
// returns nothing on success, else the last error.
std::optional<std::string> run_job_attempts(std::size_t index, std::uint32_t retries,
                                            const CancelFlag& cancel, const ProgressSender& events,
                                            JobProgress& progress, const AttemptPlan& plan) {
  auto channel = progress_channel();
  ProgressSender job_sender = std::move(channel.first);
  ProgressReceiver job_receiver = std::move(channel.second);
  forward_job_lines(job_receiver, events, index);
  std::thread forwarder;
  try {
    forwarder = std::thread(
        [&] { forward_job_events(job_receiver, progress, ProgressSender(events), index, plan); });
  } catch (const std::system_error&) {
    // No thread: the job's events wait in the channel and are forwarded
    // below, once the job is over.
  }

  std::string last_error(kCancelledText);
  bool succeeded = false;
  for (std::uint32_t attempt = 1; attempt <= retries + 1; ++attempt) {
    if (cancel.is_set()) break;
    send_log(events, plan.attempt_line(attempt));
    Status result;
    try {
      result = plan.step(job_sender);
    } catch (const std::exception& e) {
      // A step that throws fails its attempt instead of ending the process.
      result = fail(e.what());
    }
    if (result) {
      succeeded = true;
      break;
    }
    last_error = result.error();
    if (plan.keep_when_exists && exists_following_links(*plan.keep_when_exists)) break;
  }

  job_sender = ProgressSender();
  if (forwarder.joinable()) {
    forwarder.join();
  } else {
    forward_job_events(job_receiver, progress, events, index, plan);
  }
  if (succeeded) return std::nullopt;
  return last_error;
}

template <class T>
std::optional<T> take_front(std::mutex& mutex, std::deque<T>& queue) {
  std::lock_guard lock(mutex);
  if (queue.empty()) return std::nullopt;
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

// Starts `count` threads running `body`; a thread that cannot be started is
// left out (the jobs it would have taken then stay without an outcome), and
// a body that throws marks `abnormal`.
template <class Body>
std::vector<std::thread> start_workers(std::size_t count, std::atomic<bool>& abnormal, Body body) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&abnormal, body, inputs = current_tool_inputs()] {
        ToolInputsScope scope(inputs);  // the operation's inputs reach its jobs
        try {
          body();
        } catch (...) {
          abnormal = true;
        }
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  return threads;
}

// What the workers of one run share: the jobs still queued, one result slot
// per job and the overall progress.
template <class Job>
struct JobQueue {
  std::mutex pending_mutex;
  std::deque<Job> pending_jobs;
  std::mutex slots_mutex;
  std::vector<std::optional<Outcome>> result_slots;
  JobProgress job_progress;
  const CancelFlag& cancel;
  std::uint32_t retries;
};

// What one kind of queue does around the steps every job goes through.
template <class Job>
struct WorkerSteps {
  // Before each job is taken (a batch worker waits for an encode seat).
  std::function<void()> before_take = [] {};
  std::function<std::size_t(const Job&)> index;
  // The input every tool of the job reads.
  std::function<const fs::path&(const Job&)> source;
  std::function<AttemptPlan(Job&)> plan;
  // Once the attempts have ended, before the job's slot is filled.
  std::function<void(Job&, const std::optional<std::string>& error)> attempted =
      [](Job&, const std::optional<std::string>&) {};
  std::function<Outcome(const Job&, std::optional<std::string> error)> outcome;
  // Once the job's progress is at its end.
  std::function<void()> finished = [] {};
};

// One worker of a run: takes a job, holds its input, runs its attempts,
// fills its slot and finishes it, until the queue is empty.
template <class Job>
void run_queue_worker(JobQueue<Job>& queue, const ProgressSender& events,
                      const WorkerSteps<Job>& steps) {
  while (true) {
    steps.before_take();
    auto job = take_front(queue.pending_mutex, queue.pending_jobs);
    if (!job) return;
    const std::size_t index = steps.index(*job);
    // Every tool of the job reads the one file opened as it starts (an
    // input beyond the operation's held few is checked again here, and
    // must still be the file that was checked and probed).
    const auto held = hold_tool_input(steps.source(*job));
    AttemptPlan plan = steps.plan(*job);
    if (held && !*held)
      plan.step = [error = held->error()](const ProgressSender&) -> Status { return fail(error); };
    auto error =
        run_job_attempts(index, queue.retries, queue.cancel, events, queue.job_progress, plan);
    steps.attempted(*job, error);
    {
      std::lock_guard lock(queue.slots_mutex);
      queue.result_slots[index] = steps.outcome(*job, std::move(error));
    }
    queue.job_progress.finish(index, events);
    steps.finished();
  }
}

// ---- Publishing --------------------------------------------------------------

// A report that could not describe a path would throw away every finished
// result; such paths are refused before any work starts.
Status check_paths_reportable(const std::vector<fs::path>& inputs, const fs::path& out_dir,
                              std::optional<std::string_view> extension) {
  if (!is_valid_utf8(out_dir.native()) || (extension && !is_valid_utf8(*extension)))
    return fail(std::string(kInvalidUtf8PathText));
  for (const fs::path& input : inputs)
    if (!is_valid_utf8(input.native())) return fail(std::string(kInvalidUtf8PathText));
  return {};
}

// Points the outcomes into the final folder, writes the report into the
// staging folder, publishes it as `out_dir` and tells the result.
Result<BatchCompletion> publish_batch(StageDir stage, const fs::path& out_dir,
                                      std::vector<Outcome> outcomes, bool cancelled,
                                      const ProgressSender& events) {
  for (Outcome& outcome : outcomes) {
    const std::optional<std::string> name = last_name(outcome.output);
    if (!name) return fail("결과 이름 오류");
    outcome.output = out_dir / *name;
  }
  const std::size_t total = outcomes.size();
  std::size_t succeeded = 0;
  for (const Outcome& outcome : outcomes)
    if (!outcome.error) ++succeeded;

  auto bytes = write_batch_report(BatchReport{std::move(outcomes), cancelled});
  if (!bytes) return std::move(bytes).take_error();
  if (auto written = write_new_file(stage.path() / kBatchReportFileName, *bytes, 0666); !written)
    return std::move(written).take_error();
  auto published = publish_stage_dir(std::move(stage), out_dir);
  if (!published) return std::move(published).take_error();
  events.send(event::BatchOutput{out_dir});
  return BatchCompletion{out_dir, succeeded, total - succeeded, cancelled};
}

Result<fs::path> partial_as_error(Result<BatchCompletion> run) {
  if (!run) return std::move(run).take_error();
  if (!run->complete()) return fail(batch_partial_text(*run, run->folder));
  return std::move(run->folder);
}

// ---- Job steps ---------------------------------------------------------------

// A job kind whose attempts start with a probe of the job's input, so that
// the probe can run ahead of the attempt while other jobs encode.
struct ProbedStep {
  MediaTools tools;
  // The desktop's instances: a cancel never cuts the attempt's own probe
  // short.
  bool desktop = false;
  // Kinds whose work calls `encoded` once its one encode has ended, before
  // its result is checked: the job then lets another job encode beside
  // that check.
  bool frees_seat_when_encoded = false;
  std::function<Status(const BatchJob& job, const MediaProbe& probe, const CancelFlag& cancel,
                       const ProgressSender& events, const std::function<void()>& encoded)>
      work;
  // Kinds whose long work says what it does: each of a job's stages goes on
  // as "입력 {job}/{jobs} · {stage}".
  bool numbered_stages = false;
};

ProbedStep make_probed_step(const EncodeContext& c) {
  return {c.tools, false, true,
          [&c](const BatchJob& job, const MediaProbe& probe, const CancelFlag& cancel,
               const ProgressSender& events, const std::function<void()>& encoded) {
            const EncodeRequest request = make_encode_request(
                probe, job.output, c.settings, c.start, c.end.value_or(probe.duration));
            return as_status(run_encode_job(c.tools, request, cancel, events,
                                            encode_stage_label(c.settings.codec), encoded));
          }};
}

ProbedStep make_probed_step(const VideoToSequenceContext& c) {
  return {c.tools, c.desktop, false,
          [&c](const BatchJob& job, const MediaProbe& probe, const CancelFlag& cancel,
               const ProgressSender& events, const std::function<void()>&) {
            return as_status(convert_video_to_sequence(c.tools, probe, job.output, c.format,
                                                       c.start_number, c.settings, c.jpeg_quality,
                                                       cancel, events));
          }};
}

ProbedStep make_probed_step(const AcesContext& c) {
  return {.tools = c.tools,
          .desktop = c.desktop,
          .work =
              [&c](const BatchJob& job, const MediaProbe& probe, const CancelFlag& cancel,
                   const ProgressSender& events, const std::function<void()>&) {
                // Each job's frames run one after another; the batch's workers
                // already fill the machine.
                return as_status(convert_mov_to_aces(c.tools, probe, job.output, c.first_frame,
                                                     c.color, 1, 0, cancel, events));
              },
          .numbered_stages = true};
}

// The step of a job kind without a probe.
BatchJobStep make_step(const SequenceToVideoContext& c) {
  return [&c](const BatchJob& job, const CancelFlag& cancel, const ProgressSender& events) {
    // Frames may have gone missing since the inputs were collected.
    auto sequence = resolve_sequence_input(job.source);
    if (!sequence) return Status(std::move(sequence).take_error());
    return as_status(convert_sequence_to_mp4(c.tools, *sequence, job.output, c.settings,
                                             c.frame_rate, cancel, events));
  };
}

// ---- Shared state of the runs ------------------------------------------------

struct QueuedJob {
  BatchJob job;
  // The probe of the job's input, started while earlier jobs ran; serves
  // the job's first attempt only.
  std::unique_ptr<ProbeAhead> ahead;
};

// How many jobs may encode at once: one seat per worker (at most 16). A job
// that frees its seat once its encode has ended lets the next job start
// beside the check of its result; a later attempt of that job takes a seat
// again.
using Seats = std::counting_semaphore<16>;

// The seat one worker thread holds, given back at most once per take.
class Seat {
 public:
  explicit Seat(Seats& seats) : seats_(seats) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() { give(); }

  void take() {
    if (held_) return;
    seats_.acquire();
    held_ = true;
  }
  void give() {
    if (!held_) return;
    held_ = false;
    seats_.release();
  }

 private:
  Seats& seats_;
  bool held_ = false;
};

struct BatchRun {
  JobQueue<QueuedJob> queue;
  const ProgressSender& events;
  const BatchJobStep* step = nullptr;  // kinds without a probe
  const ProbedStep* probed = nullptr;  // kinds that probe first
  Seats& seats;
  MediaProbeMemo* memo = nullptr;  // probes kept by a long-running caller
};

// Starts the probe of the first queued job that has none yet, so that it
// runs while the calling worker's job encodes.
void probe_next_ahead(BatchRun& run) {
  if (run.queue.cancel.is_set()) return;
  std::lock_guard lock(run.queue.pending_mutex);
  for (QueuedJob& queued : run.queue.pending_jobs) {
    if (queued.ahead) continue;
    // Cancel stops it like any probe in flight; a job taken after a cancel
    // is never attempted, so its cut-short probe is never read.
    queued.ahead = std::make_unique<ProbeAhead>(run.probed->tools, queued.job.source,
                                                run.queue.cancel, run.memo);
    return;
  }
}

// One attempt of a job that probes first: the probe made ahead on the first
// attempt, a fresh one on every later attempt.
Status run_probed_attempt(BatchRun& run, QueuedJob& queued, const ProgressSender& job_events,
                          Seat& seat) {
  std::optional<Result<MediaProbe>> probe;
  if (queued.ahead) {
    probe = queued.ahead->take();
    queued.ahead.reset();
  }
  if (!probe)
    probe.emplace(probe_media_using(run.probed->tools, queued.job.source,
                                    run.probed->desktop ? CancelFlag() : run.queue.cancel,
                                    run.memo));
  if (!*probe) return std::move(*probe).take_error();
  probe_next_ahead(run);
  return run.probed->work(queued.job, **probe, run.queue.cancel, job_events,
                          [&seat] { seat.give(); });
}

// A job's stage as the batch tells it: which input of how many, then the
// job's own words ("입력 2/3 · 프레임 변환 · 40/120").
std::function<std::string(std::string_view)> numbered_stage(std::size_t index, std::size_t jobs) {
  return [index, jobs](std::string_view stage) {
    return fmt::format("입력 {}/{} · {}", index + 1, jobs, stage);
  };
}

void run_batch_worker(BatchRun& run) {
  const ProgressSender events = run.events;
  Seat seat(run.seats);
  run_queue_worker(
      run.queue, events,
      WorkerSteps<QueuedJob>{
          .before_take = [&seat] { seat.take(); },
          .index = [](const QueuedJob& queued) { return queued.job.index; },
          .source = [](const QueuedJob& queued) -> const fs::path& { return queued.job.source; },
          .plan =
              [&run, &seat](QueuedJob& queued) {
                const BatchJob& job = queued.job;
                return AttemptPlan{
                    .attempt_line =
                        [&job](std::uint32_t attempt) {
                          return fmt::format("[큐 {}] {} · 시도 {}", job.index + 1,
                                             utf8_lossy(job.source.native()), attempt);
                        },
                    .step =
                        [&run, &seat, &queued, &job](const ProgressSender& job_events) {
                          // A repeated attempt of a job whose encode freed its seat.
                          seat.take();
                          if (run.probed) return run_probed_attempt(run, queued, job_events, seat);
                          return (*run.step)(job, run.queue.cancel, job_events);
                        },
                    .keep_when_exists = &job.output,
                    .stage_text = run.probed && run.probed->numbered_stages
                                      ? numbered_stage(job.index, run.queue.result_slots.size())
                                      : nullptr,
                };
              },
          .attempted = [](QueuedJob& queued,
                          const std::optional<std::string>&) { queued.ahead.reset(); },
          .outcome =
              [](const QueuedJob& queued, std::optional<std::string> error) {
                return Outcome{queued.job.source, queued.job.output, std::move(error)};
              },
          .finished = [&seat] { seat.give(); },
      });
}

struct ConversionJob {
  std::size_t index = 0;
  EncodeRequest request;
};

struct ConversionRun {
  JobQueue<ConversionJob> queue;
  const MediaTools& tools;
  std::size_t total;
};

void run_conversion_worker(ConversionRun& run, const ProgressSender& events) {
  run_queue_worker(
      run.queue, events,
      WorkerSteps<ConversionJob>{
          .index = [](const ConversionJob& job) { return job.index; },
          .source = [](const ConversionJob& job) -> const fs::path& {
            return job.request.source.path;
          },
          .plan =
              [&run](ConversionJob& job) {
                const EncodeRequest& request = job.request;
                return AttemptPlan{
                    .attempt_line =
                        [&run, &job, &request](std::uint32_t attempt) {
                          return fmt::format("[큐 {}/{}] {} · 시도 {}", job.index + 1, run.total,
                                             utf8_lossy(request.source.path.native()), attempt);
                        },
                    .step =
                        [&run, &request](const ProgressSender& job_events) {
                          return as_status(run_encode_job(run.tools, request, run.queue.cancel,
                                                          job_events,
                                                          encode_stage_label(request.codec)));
                        },
                };
              },
          .attempted =
              [&events](ConversionJob& job, const std::optional<std::string>& error) {
                send_log(events, fmt::format("[큐 {}] {}", job.index + 1, error ? *error : "완료"));
              },
          .outcome =
              [](const ConversionJob& job, std::optional<std::string> error) {
                return Outcome{job.request.source.path, job.request.output, std::move(error)};
              },
      });
}

}  // namespace

// ---- Batch runner ----------------------------------------------------------------

std::vector<BatchJob> name_batch_outputs(const std::vector<fs::path>& inputs,
                                         const fs::path& stage_dir,
                                         const std::optional<std::string>& extension) {
  std::vector<BatchJob> jobs;
  jobs.reserve(inputs.size());
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    const std::optional<std::string_view> ext =
        extension ? std::optional<std::string_view>(*extension) : std::nullopt;
    jobs.push_back(
        {inputs[index], index, stage_dir / batch_output_name(index, inputs[index], ext)});
  }
  return jobs;
}

Result<std::vector<Outcome>> collect_outcomes(std::vector<std::optional<Outcome>> slots) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) return fail("작업 큐 결과 누락");
    outcomes.push_back(std::move(*slot));
  }
  return outcomes;
}

std::string batch_partial_text(const BatchCompletion& completion, const fs::path& folder) {
  return fmt::format(kPartialText, completion.succeeded, completion.failed,
                     completion.cancelled ? "true" : "false", utf8_lossy(folder.native()));
}

namespace {

// The runner behind every batch: exactly one of `step` and `probed` is set.
// `first_probes` are probes of the first jobs' inputs made before the run.
Result<BatchCompletion> run_batch_jobs(const std::vector<fs::path>& inputs, const fs::path& out_dir,
                                       const std::optional<std::string>& extension,
                                       std::uint32_t workers, std::uint32_t retries,
                                       const CancelFlag& cancel, const ProgressSender& events,
                                       const BatchJobStep* step, const ProbedStep* probed,
                                       std::vector<Result<MediaProbe>> first_probes,
                                       MediaProbeMemo* memo) {
  if (retries > 3 || inputs.empty() || workers < 1 || workers > 16)
    return fail(std::string(kBatchSettingsError));
  const std::optional<std::string_view> ext =
      extension ? std::optional<std::string_view>(*extension) : std::nullopt;
  if (auto reportable = check_paths_reportable(inputs, out_dir, ext); !reportable)
    return std::move(reportable).take_error();
  auto stage = prepare_stage_dir(out_dir);
  if (!stage) return std::move(stage).take_error();

  Seats seats(static_cast<std::ptrdiff_t>(workers));
  BatchRun run{.queue = {.result_slots = std::vector<std::optional<Outcome>>(inputs.size()),
                         .job_progress = JobProgress(inputs.size(), 0.999f),
                         .cancel = cancel,
                         .retries = retries},
               .events = events,
               .step = step,
               .probed = probed,
               .seats = seats,
               .memo = memo};
  for (BatchJob& job : name_batch_outputs(inputs, stage->path(), extension)) {
    QueuedJob queued{std::move(job), nullptr};
    if (probed && queued.job.index < first_probes.size())
      queued.ahead = std::make_unique<ProbeAhead>(std::move(first_probes[queued.job.index]));
    run.queue.pending_jobs.push_back(std::move(queued));
  }
  std::atomic<bool> abnormal = false;
  // Where a job's seat frees before its result check, as many threads again
  // run those checks while the seats' jobs encode.
  const std::size_t threads_per_seat = probed && probed->frees_seat_when_encoded ? 2 : 1;
  auto threads = start_workers(std::min<std::size_t>(inputs.size(), workers * threads_per_seat),
                               abnormal, [&run] { run_batch_worker(run); });
  for (std::thread& thread : threads) thread.join();
  if (abnormal) return fail(std::string(kThreadEnded));

  auto outcomes = collect_outcomes(std::move(run.queue.result_slots));
  if (!outcomes) return std::move(outcomes).take_error();
  const bool cancelled = cancel.is_set();
  return publish_batch(std::move(*stage), out_dir, std::move(*outcomes), cancelled, events);
}

}  // namespace

Result<fs::path> run_batch(const std::vector<fs::path>& inputs, const fs::path& out_dir,
                           const std::optional<std::string>& extension, std::uint32_t workers,
                           std::uint32_t retries, const CancelFlag& cancel,
                           const ProgressSender& events, const JobContext& context) {
  return partial_as_error(run_batch_to_completion(inputs, out_dir, extension, workers, retries,
                                                  cancel, events, context));
}

Result<fs::path> run_batch(const std::vector<fs::path>& inputs, const fs::path& out_dir,
                           const std::optional<std::string>& extension, std::uint32_t workers,
                           std::uint32_t retries, const CancelFlag& cancel,
                           const ProgressSender& events, const BatchJobStep& step) {
  return partial_as_error(
      run_batch_to_completion(inputs, out_dir, extension, workers, retries, cancel, events, step));
}

Result<BatchCompletion> run_batch_to_completion(
    const std::vector<fs::path>& inputs, const fs::path& out_dir,
    const std::optional<std::string>& extension, std::uint32_t workers, std::uint32_t retries,
    const CancelFlag& cancel, const ProgressSender& events, const JobContext& context,
    std::vector<Result<MediaProbe>> first_probes, MediaProbeMemo* probes) {
  if (const auto* sequences = std::get_if<SequenceToVideoContext>(&context)) {
    const BatchJobStep step = make_step(*sequences);
    return run_batch_jobs(inputs, out_dir, extension, workers, retries, cancel, events, &step,
                          nullptr, {}, nullptr);
  }
  const ProbedStep probed = std::visit(
      [](const auto& c) -> ProbedStep {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, SequenceToVideoContext>) {
          return {};
        } else {
          return make_probed_step(c);
        }
      },
      context);
  return run_batch_jobs(inputs, out_dir, extension, workers, retries, cancel, events, nullptr,
                        &probed, std::move(first_probes), probes);
}

Result<BatchCompletion> run_batch_to_completion(
    const std::vector<fs::path>& inputs, const fs::path& out_dir,
    const std::optional<std::string>& extension, std::uint32_t workers, std::uint32_t retries,
    const CancelFlag& cancel, const ProgressSender& events, const BatchJobStep& step) {
  return run_batch_jobs(inputs, out_dir, extension, workers, retries, cancel, events, &step,
                        nullptr, {}, nullptr);
}

// ---- Desktop conversion queue ------------------------------------------------------

Result<ConversionJobsResult> run_conversion_jobs(const MediaTools& tools,
                                                 const std::vector<EncodeRequest>& requests,
                                                 std::uint32_t workers, std::uint32_t retries,
                                                 const CancelFlag& cancel,
                                                 const ProgressSender& progress) {
  if (retries > 3 || workers == 0 || workers > 16 || requests.empty())
    return fail("작업 큐 설정이 올바르지 않습니다.");
  ConversionRun run{.queue = {.result_slots = std::vector<std::optional<Outcome>>(requests.size()),
                              .job_progress = JobProgress(requests.size(), 1.0f),
                              .cancel = cancel,
                              .retries = retries},
                    .tools = tools,
                    .total = requests.size()};
  for (std::size_t index = 0; index < requests.size(); ++index)
    run.queue.pending_jobs.push_back({index, requests[index]});

  std::atomic<bool> abnormal = false;
  // Every thread is waited for, also after one ended abnormally: none may
  // outlive the staging folder it writes into.
  auto threads = start_workers(std::min<std::size_t>(requests.size(), workers), abnormal,
                               [&run, progress] { run_conversion_worker(run, progress); });
  for (std::thread& thread : threads) thread.join();
  if (abnormal) return fail(std::string(kThreadEnded));

  ConversionJobsResult result;
  std::lock_guard lock(run.queue.slots_mutex);
  for (auto& slot : run.queue.result_slots) {
    if (!slot) return fail("작업 큐 결과가 누락되었습니다.");
    result.outcomes.push_back(std::move(*slot));
  }
  result.cancelled = cancel.is_set();
  return result;
}

Result<fs::path> run_conversion_queue(const MediaTools& tools, const std::vector<fs::path>& inputs,
                                      const fs::path& out_dir, const EncodeSettings& settings,
                                      std::uint32_t workers, std::uint32_t retries,
                                      const CancelFlag& cancel, const ProgressSender& progress) {
  if (inputs.empty()) return fail("입력 파일이 없습니다.");
  const std::string_view extension = codec_extension(settings.codec);
  if (auto reportable = check_paths_reportable(inputs, out_dir, extension); !reportable)
    return std::move(reportable).take_error();
  auto stage = prepare_stage_dir(out_dir);
  if (!stage) return std::move(stage).take_error();

  std::vector<EncodeRequest> requests;
  std::vector<Outcome> probe_failures;
  for (std::size_t p = 0; p < inputs.size(); ++p) {
    const fs::path output = stage->path() / batch_output_name(p, inputs[p], extension);
    // A probe always runs to its end: its own flag is never set.
    auto probe = probe_media(tools, inputs[p], CancelFlag());
    if (!probe) {
      probe_failures.push_back({inputs[p], output, probe.error()});
      continue;
    }
    // The report names the resolved path; one the report cannot hold is
    // refused before any encode starts.
    if (!is_valid_utf8(probe->path.native())) return fail(std::string(kInvalidUtf8PathText));
    requests.push_back(make_encode_request(*probe, output, settings, 0.0, probe->duration));
  }

  ConversionJobsResult jobs;
  if (!requests.empty()) {
    auto ran = run_conversion_jobs(tools, requests, workers, retries, cancel, progress);
    if (!ran) return std::move(ran).take_error();
    jobs = std::move(*ran);
  } else {
    jobs.cancelled = cancel.is_set();
  }
  for (Outcome& failure : probe_failures) jobs.outcomes.push_back(std::move(failure));
  return partial_as_error(publish_batch(std::move(*stage), out_dir, std::move(jobs.outcomes),
                                        jobs.cancelled, progress));
}

}  // namespace vlmr
