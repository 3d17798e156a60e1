#pragma once

// The report every published batch folder holds beside its results: its
// writer, its reader and the checks of a report read back from disk.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace vlmr {

// ---- Batch report ------------------------------------------------------------

// The report every published batch folder holds beside its results.
inline constexpr std::string_view kBatchReportFileName = "batch-report.json";
// Limits of a report read back from disk.
inline constexpr std::size_t kBatchReportMaxBytes = 8388608;
inline constexpr std::size_t kBatchReportMaxJobs = 4096;

// The result of one job: where its input was, where its result lies in the
// published folder (also when it failed), and its last error.
struct Outcome {
  std::filesystem::path source;
  std::filesystem::path output;
  std::optional<std::string> error;  // none: the job succeeded
  bool operator==(const Outcome&) const = default;
};

struct BatchReport {
  std::vector<Outcome> jobs;
  bool cancelled = false;
  bool operator==(const BatchReport&) const = default;
};

// The bytes of "batch-report.json": two-space indent, keys in declaration
// order, no line break after the closing bracket. Fails when a path is not
// valid UTF-8.
Result<std::string> write_batch_report(const BatchReport& report);

// The report as a generic JSON value (keys in byte order), for embedding in
// other results; fails like write_batch_report.
Result<nlohmann::json> batch_report_to_value(const BatchReport& report);
Result<nlohmann::json> outcome_to_value(const Outcome& outcome);

// Reads a report: an object (keys in any order, unknown keys skipped, a key
// given twice refused) or the array of its fields. Errors end with
// " at line {} column {}".
Result<BatchReport> parse_batch_report(std::string_view bytes);

// The bytes of a report file; a file above kBatchReportMaxBytes is refused
// with "일괄 결과 보고서 크기 제한 초과".
Result<std::string> read_batch_report_file(const std::filesystem::path& file);
// A report of more than kBatchReportMaxJobs jobs: "일괄 결과 항목 제한 초과".
Status check_batch_report_job_count(const BatchReport& report);
// Every successful job's output must be an entry of `folder` itself, not a
// symbolic link: else "일괄 결과가 작업 폴더 밖을 가리킵니다.".
Status check_batch_report_outputs(const BatchReport& report, const std::filesystem::path& folder);

}  // namespace vlmr
