#include "cli/cli_media_run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "batch/queue.h"
#include "cli/cli_conversion_options.h"
#include "cli/cli_inputs.h"
#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "cli/cli_plan.h"
#include "cli/cli_plan_media.h"
#include "cli/cli_results.h"
#include "convert/codec.h"
#include "convert/output_names.h"
#include "convert/pipeline_inputs.h"
#include "files/file_publish.h"
#include "files/record_file.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace vlmr {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kIconvertNote =
    "--iconvert는 이전 CLI와의 옵션 호환용입니다. 원본 v1.1.11도 이 경로를 실행하지 않으며 "
    "OCIO/OIIO를 사용합니다.";

// Runs the plan on this thread while one thread forwards its events,
// holding progress below the end until the results are published. Batch
// folders inside the staging area are announced again once published.
Result<PlanRun> run_cli_plan_scoped(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                                    const CancelFlag& cancel, const ProgressSender& progress) {
  auto [tx, rx] = progress_channel();
  std::thread forwarder([rx = std::move(rx), progress]() mutable {
    while (auto e = rx.recv()) {
      if (auto* p = std::get_if<event::Progress>(&*e)) {
        float f = std::isnan(p->fraction) ? 0.999f : std::min(p->fraction, 0.999f);
        progress.send(event::Progress{f});
      } else if (!std::holds_alternative<event::BatchOutput>(*e)) {
        progress.send(std::move(*e));
      }
    }
  });
  auto result = run_cli_plan(args, inputs, cancel, tx);
  tx = ProgressSender();
  forwarder.join();
  return result;
}

// The extension a one-file plan would give its output, so that the staged
// "result" keeps it (the encoders refuse an output without it).
Result<std::optional<std::string>> staged_file_extension(const ParsedArgs& args,
                                                         const std::vector<fs::path>& inputs) {
  const OptionMap& o = args.options;
  if (args.command == "download") {
    if (option_value(o, "output-format") == std::optional<std::string>("gif"))
      return std::optional<std::string>("gif");
    return std::optional<std::string>();
  }
  if (args.command != "convert") return std::optional<std::string>();
  const std::string type = conversion_type(o);
  bool one_file = false;
  std::string container = "mp4";
  if ((type == "video-to-mp4" || type == "clip-to-gif") && inputs.size() == 1) {
    one_file = true;
    if (type == "clip-to-gif") container = "gif";
  } else if (type == "seq-to-mp4") {
    auto sequences = collect_convert_inputs(inputs);
    one_file = sequences && sequences->size() == 1;
  }
  if (!one_file) return std::optional<std::string>();
  auto settings = build_output_options(args, container);
  if (!settings) return std::move(settings).take_error();
  return std::optional<std::string>(codec_extension(settings->codec));
}

// "2026-12-17T19-40-00-000Z": the UTC time with ":" and "." made safe.
std::string utc_stamp() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string stamp = format_utc_iso(static_cast<std::uint64_t>(std::max<long long>(seconds, 0)));
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), '.', '-');
  return stamp;
}

// The input's name in published names: its stem; for an image sequence the
// stem without its frame number, dots made "_".
std::string input_label(const ParsedArgs& args, const std::vector<fs::path>& inputs) {
  if (inputs.empty()) return "converted";
  std::string stem = inputs.front().stem().native();
  if (option_value(args.options, "type") == std::optional<std::string>("seq-to-mp4")) {
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '_')) stem.pop_back();
    std::replace(stem.begin(), stem.end(), '.', '_');
  }
  return sanitized_file_name(stem);
}

std::vector<fs::path> regular_files_in(const fs::path& folder, std::string* error) {
  std::vector<fs::path> files;
  auto listed = list_produced_files(folder);
  if (!listed) {
    *error = listed.error();
    return files;
  }
  for (const auto& p : *listed) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(p);
  }
  return files;
}

struct PublishedBatch {
  fs::path folder;
  BatchReport report;  // as written into the published folder
};

// Moves a batch folder into `parent` under the first free variant of
// `name`, never replacing anything. Its report is first rewritten so that
// every output names where it lies in the published folder.
Result<PublishedBatch> publish_batch_folder(const fs::path& folder, const fs::path& parent,
                                            const std::string& name) {
  const fs::path report_file = folder / kBatchReportFileName;
  auto bytes = read_batch_report_file(report_file);
  if (!bytes) return std::move(bytes).take_error();
  auto report = parse_batch_report(*bytes);
  if (!report) return std::move(report).take_error();
  for (std::uint32_t n = 1; n <= 10000; ++n) {
    fs::path target = parent / unique_output_name(name, n);
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) continue;
    for (Outcome& job : report->jobs) job.output = target / job.output.filename();
    auto rewritten = write_batch_report(*report);
    if (!rewritten) return std::move(rewritten).take_error();
    if (auto written = write_file_atomic(report_file, *rewritten, 0666); !written)
      return std::move(written).take_error();
    if (system_file_ops().rename_noreplace(folder.c_str(), target.c_str()) == 0)
      return PublishedBatch{std::move(target), std::move(*report)};
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(last_io_error_text(target));
  }
  return fail("출력 파일 이름 충돌이 너무 많습니다.");
}

// An exact output that exists in any form, a dangling link included, is
// refused before any work.
Status refuse_existing_output(const fs::path& output, bool one_file) {
  struct stat st;
  if (::lstat(output.c_str(), &st) != 0) return {};
  return fail(one_file ? "출력 파일이 이미 있습니다."
                       : "출력 폴더가 이미 있습니다. 새 폴더를 선택해주세요.");
}

// Frames that ffmpeg writes go below the output folder through up to three
// staging folders (the run's, a batch's and the job's; each "/" and a hidden
// name of up to 18 bytes), and their paths must fit its image writer.
Status check_frame_writer_room(const ParsedArgs& args, const fs::path& output_folder) {
  const std::string type = option_value_or(args.options, "type", "video-to-mp4");
  if (args.command != "convert" || (type != "video-to-seq" && type != "mov-to-aces")) return {};
  constexpr std::size_t kStagingBytes = 3 * (1 + 18);
  return check_path_room(
      output_folder,
      output_folder.native().size() + kStagingBytes + 1 + frame_file_name_bytes("png"),
      kFrameWriterPathBytes);
}

// Download without "--output-format gif": the one result lands at an exact
// path.
bool is_single_file_mode(const ParsedArgs& args) {
  return args.command == "download" &&
         option_value(args.options, "output-format") != std::optional<std::string>("gif");
}

Result<json> run_staged(const ParsedArgs& args, const std::vector<fs::path>& inputs,
                        const CancelFlag& cancel, const ProgressSender& progress) {
  const OptionMap& o = args.options;
  std::optional<fs::path> exact_output;
  fs::path output_folder;
  if (is_single_file_mode(args) && option_given(o, "output")) {
    // Its absence was checked before the run.
    auto exact = absolute_path(*option_value(o, "output"));
    if (!exact) return std::move(exact).take_error();
    exact_output = *exact;
    output_folder = exact->parent_path();
  } else if (auto out_dir = option_value(o, "out-dir")) {
    auto absolute = absolute_path(*out_dir);
    if (!absolute) return std::move(absolute).take_error();
    output_folder = *absolute;
  } else {
    auto folder = default_output_folder(args);
    if (!folder) return std::move(folder).take_error();
    output_folder = *folder;
  }
  auto extension = staged_file_extension(args, inputs);
  if (!extension) return std::move(extension).take_error();
  // A plan that makes one file needs room for its name; any other for a
  // result folder and the names inside it. Both before any work.
  const std::string label = input_label(args, inputs);
  if (auto room = check_output_path_room(
          output_folder, *extension ? 1 + kMaxFileNameBytes : result_path_room(label));
      !room)
    return std::move(room).take_error();
  if (auto room = check_frame_writer_room(args, output_folder); !room)
    return std::move(room).take_error();
  // Needed now for the staging, which must sit beside the result; gone
  // again (when this run made it) if the run is refused or fails.
  auto made = MadeFolders::create(output_folder);
  if (!made) return std::move(made).take_error();
  // Staging that killed runs left here goes before this run stages its own.
  sweep_stale_staging(output_folder);
  auto guard = StageDir::create(output_folder, ".vlmr-cli-");
  // A run beside this one that made the folder and was refused removes it
  // while it is empty: made again, now with this run's staging in it.
  for (int again = 0; !guard && again < 3 && !fs::exists(output_folder); ++again) {
    auto remade = MadeFolders::create(output_folder);
    if (!remade) return std::move(remade).take_error();
    made->take(std::move(*remade));
    guard = StageDir::create(output_folder, ".vlmr-cli-");
  }
  if (!guard) return std::move(guard).take_error();
  const fs::path staging = guard->path();

  const fs::path staged = staging / (*extension ? "result." + **extension : std::string("result"));
  ParsedArgs staged_args = args;
  staged_args.options["output"] = {staged.native()};

  auto plan = run_cli_plan_scoped(staged_args, inputs, cancel, progress);
  if (!plan) return std::move(plan).take_error();
  const std::optional<BatchCompletion>& batch = plan->batch;
  const bool partial = batch && !batch->complete();

  struct stat st;
  if (::stat(staged.c_str(), &st) != 0) return fail(last_io_error_text(staged));
  if (cancel.is_set() && !partial) return fail(std::string(kCancelledText));

  const std::string stamp = utc_stamp();
  std::vector<fs::path> published;
  fs::path output_path = output_folder;
  fs::path output_directory = output_folder;
  if (S_ISREG(st.st_mode)) {
    fs::path destination;
    if (exact_output) {
      destination = *exact_output;
      if (auto placed = move_into_place(staged, destination, cancel); !placed)
        return std::move(placed).take_error();
    } else {
      // A reference GIF is named from the plan's base name, a conversion
      // from its input; a long name is cut to fit.
      const std::string base = args.command == "download" ? std::string(kReferenceName) : label;
      auto placed = place_under_free_name(
          staged, output_folder,
          fit_file_name(base, fmt::format("_conv_{}.{}", stamp, extension->value_or("mp4")),
                        kPublishedNameBytes),
          cancel);
      if (!placed) return std::move(placed).take_error();
      destination = std::move(*placed);
    }
    published.push_back(destination);
    output_path = destination;
    output_directory = destination.parent_path();
  } else if (batch) {
    // A batch folder holds job outputs that may be folders themselves and
    // a report that names them: it is published whole.
    auto done = publish_batch_folder(staged, output_folder,
                                     fit_file_name(label, "_conv_" + stamp, kPublishedNameBytes));
    if (!done) return std::move(done).take_error();
    for (const Outcome& job : done->report.jobs)
      if (!job.error) published.push_back(job.output);
    published.push_back(done->folder / kBatchReportFileName);
    output_path = done->folder;
    progress.send(event::BatchOutput{done->folder});
  } else {
    std::string list_error;
    std::vector<fs::path> files = regular_files_in(staged, &list_error);
    if (!list_error.empty()) return fail(list_error);
    if (exact_output) {
      if (files.size() != 1)
        return fail("정확한 다운로드 출력 경로에는 결과 파일 1개가 필요합니다.");
      if (auto placed = move_into_place(files.front(), *exact_output, cancel); !placed)
        return std::move(placed).take_error();
      published.push_back(*exact_output);
      output_path = *exact_output;
      output_directory = exact_output->parent_path();
      files.clear();
    }
    std::vector<ResultItem> items;
    const std::string type = option_value_or(o, "type", "video-to-mp4");
    for (const auto& file : files) {
      auto named = args.command == "download"
                       ? Result<ResultName>(ResultName{utf8_lossy(file.filename().native())})
                       : name_cli_result(file, args.command, type, o, label, stamp);
      if (!named) return std::move(named).take_error();
      items.push_back({file, named->final_name});
    }
    if (!exact_output) {
      auto placed = publish_cli_results(
          staged, output_folder, items, cancel,
          {.folder_name = fit_file_name(label, "_conv_" + stamp, kPublishedNameBytes)});
      if (!placed) return std::move(placed).take_error();
      published = std::move(*placed);
      // One published file is named itself, whatever shape the plan made;
      // several are named by the folder they went into together.
      if (published.size() == 1) {
        output_path = published.front();
      } else if (!published.empty()) {
        output_path = output_directory = published.front().parent_path();
      }
    }
  }

  made->keep();
  if (partial) return fail(batch_partial_text(*batch, output_path));
  json record = std::move(plan->record);
  json files = json::array();
  for (const auto& p : published) files.push_back(utf8_lossy(p.native()));
  record["outputPath"] = utf8_lossy(output_path.native());
  record["path"] = record["outputPath"];
  record["outputFiles"] = std::move(files);
  record["outputDirectory"] = utf8_lossy(output_directory.native());
  progress.send(event::Progress{1.0f});
  return record;
}

}  // namespace

Result<json> run_media_command(const ParsedArgs& args, const CancelFlag& cancel,
                               const ProgressSender& progress) {
  const bool dry_run = has_option(args.options, "dry-run");
  auto inputs = resolve_cli_inputs(args, dry_run);
  if (!inputs) return std::move(inputs).take_error();
  if (dry_run) return build_dry_run_plan(args, *inputs);
  // What can be refused without work is refused before anything is created.
  if (auto checked = check_cli_plan(args, *inputs); !checked)
    return std::move(checked).take_error();
  if (auto output = option_value(args.options, "output")) {
    auto exact = absolute_path(*output);
    if (!exact) return std::move(exact).take_error();
    auto extension = staged_file_extension(args, *inputs);
    if (!extension) return std::move(extension).take_error();
    const bool one_file = is_single_file_mode(args) || extension->has_value();
    if (auto free = refuse_existing_output(*exact, one_file); !free)
      return std::move(free).take_error();
    // A result folder given exactly holds the file names itself.
    if (!one_file) {
      if (auto room = check_output_path_room(*exact, 1 + kMaxFileNameBytes); !room)
        return std::move(room).take_error();
      if (auto room = check_frame_writer_room(args, *exact); !room)
        return std::move(room).take_error();
    }
  }
  if (!args.command_line_run) return build_cli_plan(args, *inputs, cancel, progress);
  if (option_given(args.options, "iconvert")) send_log(progress, std::string(kIconvertNote));
  if (option_given(args.options, "output") && !is_single_file_mode(args)) {
    // The plan makes the parent of the exact output (plan_output_path)
    // before it probes; a refused plan must not leave it.
    auto exact = absolute_path(*option_value(args.options, "output"));
    if (!exact) return std::move(exact).take_error();
    auto made = MadeFolders::create(exact->parent_path());
    if (!made) return std::move(made).take_error();
    auto planned = build_cli_plan(args, *inputs, cancel, progress);
    if (planned) made->keep();
    return planned;
  }
  return run_staged(args, *inputs, cancel, progress);
}

}  // namespace vlmr
