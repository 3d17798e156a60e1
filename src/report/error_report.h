#pragma once

// Error and feedback reports: composed with every application-supplied text
// redacted, checked against the Feedback form, saved locally (0600 files in a
// 0700 folder) and sent only when the user confirms.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/progress.h"
#include "foundation/result.h"
#include "foundation/url.h"
#include "tools/tool_health.h"

namespace vlmr {

inline constexpr std::string_view kPrivateMarker = "[private]";
inline constexpr std::string_view kPrivateLineMarker = "[private line omitted]";

// The report service used when VLMR_ERROR_REPORT_URL is not set.
inline constexpr std::string_view kDefaultErrorReportUrl =
    "https://reports.vlmr-encoder.example/api/error-reports";

struct HelperVersion {
  bool available = false;
  std::string status;
  std::string version;

  bool operator==(const HelperVersion&) const = default;
};

// One report. Field order is the key order of both JSON forms.
struct ErrorReport {
  std::uint32_t schema_version = 1;
  std::string app_name = "VLMR Encoder Brisa";
  std::string app_version = "2.0.8";
  std::string platform = "linux";
  std::string arch = "x64";
  std::string category = "bug";
  std::string contact;
  bool diagnostics_included = true;
  std::string operation;
  std::string error_message;
  std::string stderr_tail;
  std::string note;
  std::string steps;
  std::map<std::string, HelperVersion> helper_versions;  // byte order
  std::string created_at;
};

nlohmann::ordered_json error_report_to_value(const ErrorReport& report);

// Replaces the private needles (longest first) by "[private]", keeps the
// first 160 lines, omits lines that look like paths, addresses or
// credentials, strips control characters and keeps `limit` characters.
std::string sanitize_report_text(std::string_view text, const std::vector<std::string>& needles,
                                 std::size_t limit);
std::string redact_sensitive_line(std::string_view line);

std::map<std::string, HelperVersion> helper_tool_summary(const std::vector<Health>& tools,
                                                         const std::vector<std::string>& needles);

ErrorReport compose_error_report(std::string_view operation, std::string_view error,
                                 const std::vector<std::string>& log_lines, std::string_view note,
                                 std::string_view steps, const std::vector<Health>& tools,
                                 const std::vector<std::string>& needles);

// The form's choices written into the record (the user's own texts, trimmed
// and not redacted); without diagnostics the error, the log and the tools go.
Result<ErrorReport> validate_feedback_form(ErrorReport report, std::string_view category,
                                           std::string_view note, std::string_view steps,
                                           std::string_view contact, bool include_diagnostics);

// VLMR_ERROR_REPORT_URL (also empty) when set and valid UTF-8, else the
// built-in address.
std::string error_report_url();
Result<ParsedUrl> check_report_endpoint(std::string_view url);

struct FeedbackSubmission {
  ErrorReport report;
  std::string preview_json;
  std::filesystem::path saved_path;
  std::string endpoint;
};

// Saves the report as a new "error-reports/report-XXXXXX.json" (0600, folder
// 0700) after the address has passed its check.
Result<FeedbackSubmission> save_error_report(const ErrorReport& report,
                                             const std::filesystem::path& data_dir,
                                             std::string_view endpoint);

struct ReportReply {
  std::uint16_t status = 0;
  std::optional<std::string> report_id;
};

// One POST of the compact report, no redirects followed, 4 s to connect and
// 10 s in all; the cancel flag is watched every 25 ms. Called only from the
// Feedback page's confirm action.
Result<ReportReply> send_error_report(const FeedbackSubmission& submission,
                                      const CancelFlag& cancel);

}  // namespace vlmr
