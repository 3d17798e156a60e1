/*
 * Builds error reports, cleans their texts, saves them and posts them to a server.
 * compose_error_report gathers the diagnostics, passing each text through sanitize_report_text,
 * and validate_feedback_form then puts the user's form entries over the result. save_error_report
 * writes that report to disk and returns a FeedbackSubmission, whose report and endpoint
 * send_error_report uses for the request. Saving and sending both check the endpoint first and
 * share one serialiser, so file and request body carry the same fields. The functions keep no
 * state between calls.
 */
#include "report/error_report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "files/file_publish.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "net/http_client.h"
#include "redaction/redaction.h"
#include "update/updates.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// Applied twice: compose_error_report takes the last 160 log entries, and sanitize_report_text
// keeps the first 160 lines of whatever it is given.
constexpr std::size_t kMaxReportLines = 160;
constexpr std::size_t kMaxLineCharacters = 512;
constexpr std::size_t kMaxReplyBytes = 16384;
// Searched as substrings of a lowercased line, so entries must be lower case, and "tokenizer"
// matches "token" too.
constexpr std::string_view kSensitiveWords[] = {"token",         "password", "secret",  "cookie",
                                                "authorization", "api_key",  "api-key", "bearer"};

// The first `limit` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  // pos moves by whole code points, so the cut never splits a character: with a limit of 1, "éa"
  // ends at byte 2 and gives "é".
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count)
    next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

// Form limits count code points, not bytes, so a Korean syllable of three bytes counts as one.
std::size_t character_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

// One pass from left to right; inserted text is not searched again. The needle must not be empty,
// because find would then match at start without moving it and the loop would not end.
std::string replace_all(std::string text, std::string_view needle, std::string_view by) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(needle, start);
    if (found == std::string::npos) break;
    out.append(text, start, found - start);
    out.append(by);
    start = found + needle.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

// The returned view is a literal or the argument itself, so the caller copies it before using it
// as a map key.
std::string_view tool_report_key(std::string_view tool) {
  if (tool == "oiiotool") return "oiio";
  if (tool == "ocioconvert") return "ocio";
  if (tool == "yt-dlp") return "ytdlp";
  return tool;
}

Result<std::string> report_json(const ErrorReport& report, int indent) {
  return dump_json(error_report_to_value(report), indent);
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these assignments is the key order in the
// saved and sent text.
nlohmann::ordered_json error_report_to_value(const ErrorReport& report) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["schemaVersion"] = report.schema_version;
  value["appName"] = report.app_name;
  value["appVersion"] = report.app_version;
  value["platform"] = report.platform;
  value["arch"] = report.arch;
  value["category"] = report.category;
  value["contact"] = report.contact;
  value["diagnosticsIncluded"] = report.diagnostics_included;
  value["operation"] = report.operation;
  value["errorMessage"] = report.error_message;
  value["stderrTail"] = report.stderr_tail;
  value["note"] = report.note;
  value["steps"] = report.steps;
  // Helpers come from a sorted map and so appear by key. Each inner list of string-led pairs
  // becomes a JSON object.
  nlohmann::ordered_json helpers = nlohmann::ordered_json::object();
  for (const auto& [key, helper] : report.helper_versions)
    helpers[key] = {
        {"available", helper.available}, {"status", helper.status}, {"version", helper.version}};
  value["helperVersions"] = std::move(helpers);
  value["createdAt"] = report.created_at;
  return value;
}

// Works on one line of valid UTF-8. Paths, addresses and sensitive words cost the whole line,
// because the extent of the private part is unknown; other lines lose only what redact_secrets
// finds.
std::string redact_sensitive_line(std::string_view line) {
  if (line.find_first_of("/\\@") != std::string_view::npos) return std::string(kPrivateLineMarker);
  const std::string lower = ascii_lower(line);
  for (std::string_view word : kSensitiveWords)
    if (lower.find(word) != std::string::npos) return std::string(kPrivateLineMarker);
  // What the words above miss ("DB_PASS=x", "curl -u bob:x", "sig=x") still
  // loses its value, as in every other report.
  const std::string redacted = redact_secrets(line);
  // line now views the local string, which has to stay alive and unchanged until the loop ends.
  line = redacted;
  std::string kept;
  std::size_t pos = 0, count = 0;
  while (pos < line.size() && count < kMaxLineCharacters) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(line, pos);
    // Control characters, tabs included, are dropped without counting towards the 512. A colour
    // code loses only its escape byte, so its "[31m" stays as text.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    kept.append(line.substr(start, pos - start));
    ++count;
  }
  return kept;
}

// The order matters: private needles are replaced in the full text, then lines are split and
// redacted, and the length is cut last. Cutting earlier could leave half a needle that no longer
// matches.
std::string sanitize_report_text(std::string_view text, const std::vector<std::string>& needles,
                                 std::size_t limit) {
  std::vector<std::string> ordered;
  // An empty needle would keep replace_all from ending. The others get the same UTF-8 repair as
  // the text, so that both still match byte for byte.
  for (const std::string& needle : needles)
    if (!needle.empty()) ordered.push_back(utf8_lossy(needle));
  // Longer needles go first. With "clip" and "clip final", replacing the short one first would
  // leave " final" visible.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string work = utf8_lossy(text);
  for (const std::string& needle : ordered)
    work = replace_all(std::move(work), needle, kPrivateMarker);

  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line: "a\n" gives one line, while "a\n\nb" gives three. Lines
  // past the limit are left out without a mark.
  while (start < work.size() && lines.size() < kMaxReportLines) {
    std::size_t end = work.find('\n', start);
    std::string_view line = std::string_view(work).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(redact_sensitive_line(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // The limit covers the joined text with its line feeds. 160 lines of 512 characters make 82079,
  // well above the 49152 allowed for the log tail.
  return first_characters(joined, limit);
}

// The result has an entry for each name in kMediaToolNames. One absent from tools stays
// "unchecked", a tool outside the list is ignored, and the first of several entries with the same
// name wins.
std::map<std::string, HelperVersion> helper_tool_summary(const std::vector<Health>& tools,
                                                         const std::vector<std::string>& needles) {
  std::map<std::string, HelperVersion> summary;
  for (std::string_view name : kMediaToolNames) {
    HelperVersion entry{false, "unchecked", ""};
    auto found = std::find_if(tools.begin(), tools.end(),
                              [&](const Health& health) { return health.name == name; });
    if (found != tools.end()) {
      entry.available = found->available;
      // Status and version are free text from a tool check, so they are cleaned like the log; a
      // version line containing a slash becomes the private marker.
      entry.status = sanitize_report_text(found->status, needles, 128);
      entry.version = sanitize_report_text(found->version, needles, 512);
    }
    summary[std::string(tool_report_key(name))] = std::move(entry);
  }
  return summary;
}

ErrorReport compose_error_report(std::string_view operation, std::string_view error,
                                 const std::vector<std::string>& log_lines, std::string_view note,
                                 std::string_view steps, const std::vector<Health>& tools,
                                 const std::vector<std::string>& needles) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::string tail;
  // The newest lines are picked here because the sanitizer keeps lines from the front. With 200
  // entries first is 40, leaving entries 40 to 199.
  const std::size_t first =
      log_lines.size() > kMaxReportLines ? log_lines.size() - kMaxReportLines : 0;
  for (std::size_t i = first; i < log_lines.size(); ++i) {
    if (i != first) tail += '\n';
    tail += log_lines[i];
  }
  ErrorReport report;
  report.helper_versions = helper_tool_summary(tools, needles);
  report.operation = sanitize_report_text(operation, needles, 256);
  report.error_message = sanitize_report_text(error, needles, 4096);
  report.stderr_tail = sanitize_report_text(tail, needles, 49152);
  report.note = sanitize_report_text(note, needles, 4096);
  report.steps = sanitize_report_text(steps, needles, 4096);
  report.created_at = format_utc_iso(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  return report;
}

// The report comes in by value, so a rejected form leaves the caller's copy untouched. Note and
// steps replace the sanitized ones and are only repaired and trimmed.
Result<ErrorReport> validate_feedback_form(ErrorReport report, std::string_view category,
                                           std::string_view note, std::string_view steps,
                                           std::string_view contact, bool include_diagnostics) {
  if (category != "bug" && category != "feature" && category != "other")
    return fail("제보 유형을 선택해주세요.");
  // Repaired before the checks, since trimming and counting walk the text as UTF-8.
  const std::string note_text = utf8_lossy(note), steps_text = utf8_lossy(steps),
                    contact_text = utf8_lossy(contact);
  if (trim_unicode_whitespace(note_text).empty())
    return fail("어떤 문제나 제안인지 내용을 적어주세요.");
  const auto too_long = [](std::size_t limit) {
    return fail(fmt::format("입력은 {}자 이내로 적어주세요.", limit));
  };
  // Lengths are measured before trimming, so 4090 letters with 10 trailing spaces count as 4100
  // and are refused.
  if (character_count(note_text) > 4096) return too_long(4096);
  if (character_count(steps_text) > 4096) return too_long(4096);
  if (character_count(contact_text) > 256) return too_long(256);
  report.category = std::string(category);
  report.note = std::string(trim_unicode_whitespace(note_text));
  report.steps = std::string(trim_unicode_whitespace(steps_text));
  report.contact = std::string(trim_unicode_whitespace(contact_text));
  report.diagnostics_included = include_diagnostics;
  // Without consent the error, log tail and tool versions are removed here, before the report can
  // be saved or sent. The operation and the application fields stay.
  if (!include_diagnostics) {
    report.error_message.clear();
    report.stderr_tail.clear();
    report.helper_versions.clear();
  }
  return report;
}

// An override that is not valid UTF-8 falls back to the default. The address itself is judged
// later, by check_report_endpoint.
std::string error_report_url() {
  auto value = env_value("VLMR_ERROR_REPORT_URL");
  if (value && is_valid_utf8(*value)) return *value;
  return std::string(kDefaultErrorReportUrl);
}

Result<ParsedUrl> check_report_endpoint(std::string_view url) {
  auto parsed = parse_secure_url(url);
  if (!parsed) return fail("오류 보고서에는 HTTPS 또는 로컬 테스트 주소가 필요합니다.");
  if (parsed->query) return fail("오류 보고서 주소에는 쿼리를 사용할 수 없습니다.");
  return parsed;
}

Result<FeedbackSubmission> save_error_report(const ErrorReport& report, const fs::path& data_dir,
                                             std::string_view endpoint) {
  // Checked before anything touches the disk, so a bad address creates neither folder nor file.
  auto address = check_report_endpoint(endpoint);
  if (!address) return std::move(address).take_error();
  const fs::path folder = data_dir / "error-reports";
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(io_error_text(error));
  // The user's own texts stay as typed, so the folder is the owner's alone.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_io_error_text());
  // mkdir also reports EEXIST for a file or a link of that name. lstat does not follow links, so a
  // link to a folder is refused as well.
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return fail(last_io_error_text());
  if (!S_ISDIR(st.st_mode)) return fail("보고서 폴더가 링크입니다.");

  // Serialised before the file is created, so a failure here leaves no empty report behind.
  auto text = report_json(report, 2);
  if (!text) return std::move(text).take_error();
  auto created = create_exclusive_file(folder, "report-", ".json", 0600);
  if (!created) return std::move(created).take_error();
  auto& [path, fd] = *created;
  // written keeps the first failure. fsync runs only after a full write, while close runs in
  // either case to release the descriptor and reports its own error only if nothing failed before.
  Status written = write_all(fd, *text);
  if (written && ::fsync(fd) != 0) written = fail(last_io_error_text());
  if (::close(fd) != 0 && written) written = fail(last_io_error_text());
  if (!written) {
    ::unlink(path.c_str());
    return std::move(written).take_error();
  }
  // The endpoint is stored as the parsed href, the form send_error_report checks again.
  return FeedbackSubmission{report, std::move(*text), path, address->href};
}

Result<ReportReply> send_error_report(const FeedbackSubmission& submission,
                                      const CancelFlag& cancel) {
  auto address = check_report_endpoint(submission.endpoint);
  if (!address) return std::move(address).take_error();
  auto body = report_json(submission.report, -1);
  if (!body) return std::move(body).take_error();
  HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(4);
  settings.total_timeout = std::chrono::seconds(10);
  settings.user_agent = std::string(kUpdateUserAgent);
  auto client = HttpClient::create(settings);
  if (!client) return std::move(client).take_error();

  ReportReply reply;
  std::string received;
  bool accepted_without_body = false;
  // Both handlers refer to the locals above, which outlive the exchange call. A status outside 200
  // to 299 ends in an error before any body is accepted.
  const HeadHandler on_head = [&](const HttpHead& head) -> Result<HeadAction> {
    if (head.status < 200 || head.status > 299)
      return fail(fmt::format("오류 보고서 전송 HTTP {}", head.status));
    reply.status = static_cast<std::uint16_t>(head.status);
    // A 204 answer has no body, so waiting for JSON confirmation would turn an accepted report
    // into a failure. The reply then has a status but no report id.
    if (head.status == 204) {
      accepted_without_body = true;
      return HeadAction::kStop;
    }
    return HeadAction::kReadBody;
  };
  const ChunkHandler on_chunk = [&](std::string_view chunk) -> Status {
    // Tested before appending, so received never passes the limit: with 16000 bytes held, a chunk
    // of 400 is refused.
    if (received.size() + chunk.size() > kMaxReplyBytes)
      return fail("오류 보고서 서버 응답이 너무 큽니다.");
    received.append(chunk);
    return {};
  };
  HttpRequest request;
  request.method = "POST";
  request.url = address->href;
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(*body);
  HttpOutcome outcome = client->exchange(request, cancel, on_head, on_chunk);
  switch (outcome.failure) {
    case HttpFailure::kCancelled:
      return fail("전송을 취소했습니다. 이미 보낸 요청은 서버에 도착했을 수 있습니다.");
    case HttpFailure::kNoResponse:
      return fail("오류 보고서 서버에 연결하지 못했습니다.");
    case HttpFailure::kBody:
      return fail("오류 보고서 응답을 읽지 못했습니다.");
    case HttpFailure::kRefused:
      return fail(std::move(outcome.text));
    case HttpFailure::kNone:
      break;
  }
  if (accepted_without_body) return reply;
  // Any other success status needs a JSON object as confirmation; the status alone is not enough.
  auto value = parse_json(received);
  if (!value) return fail("서버에서 보고서 접수 확인을 받지 못했습니다.");
  const auto is_false = [&](const char* key) {
    // find on a value that is not an object returns end(), so this check also works for arrays and
    // plain values.
    auto it = value->find(key);
    // Only a literal false counts as a refusal; a missing key or the string "false" does not.
    return it != value->end() && it->is_boolean() && !it->get<bool>();
  };
  if (!value->is_object() || is_false("ok") || is_false("success"))
    return fail("서버가 오류 보고서를 접수하지 않았습니다.");
  auto id = value->find("reportId");
  // "id" is tried only when "reportId" is absent. An id that is not a string is skipped, and the
  // report still counts as accepted.
  if (id == value->end()) id = value->find("id");
  if (id != value->end() && id->is_string())
    reply.report_id = first_characters(utf8_lossy(id->get<std::string>()), 128);
  return reply;
}

}  // namespace vlmr
