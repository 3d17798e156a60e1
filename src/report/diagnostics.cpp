#include "report/diagnostics.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/file_publish.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/text.h"
#include "foundation/url.h"

namespace vlmr {

namespace fs = std::filesystem;

void LogTail::push(std::string line) {
  if (line.size() > kMaxBytes) {
    // Keep the end, starting at a character boundary; erase moves the kept
    // bytes to the front of the same buffer.
    std::size_t start = line.size() - kMaxBytes;
    while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
    line.erase(0, start);
    truncated_ = true;
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines || bytes_ > kMaxBytes) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    truncated_ = true;
  }
}

nlohmann::json to_json(const CliBugBundle& bundle) {
  nlohmann::json environment = nlohmann::json::object();
  environment["arch"] = bundle.environment.arch;
  environment["cwd"] = bundle.environment.cwd;
  environment["platform"] = bundle.environment.platform;
  environment["runtime"] = bundle.environment.runtime;
  nlohmann::json out = nlohmann::json::object();
  out["arguments"] = bundle.arguments;
  out["cliVersion"] = bundle.cli_version;
  out["command"] = bundle.command;
  out["environment"] = std::move(environment);
  out["generatedAt"] = bundle.generated_at;
  out["payload"] = bundle.payload;
  out["schema"] = bundle.schema;
  return out;
}

namespace {

constexpr std::string_view kRedacted = "REDACTED";

// "http" or "https" when the text begins like such an address.
std::optional<std::string> http_scheme_prefix(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  const std::string head = ascii_lower(text.substr(begin, 6));
  if (head.starts_with("https:")) return "https";
  if (head.starts_with("http:")) return "http";
  return std::nullopt;
}

// Query parameters whose values are the public part of a video link.
constexpr std::array<std::string_view, 3> kPublicQueryNames = {"v", "list", "t"};

// Each "name=value" keeps its name and, for a public name, its value; a
// piece without "=" may itself be a secret.
std::string redact_query(std::string_view query) {
  std::string out;
  for (bool first = true;; first = false) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!first) out.push_back('&');
    const std::size_t eq = piece.find('=');
    if (piece.empty()) {
      // "a&&b" keeps its empty piece.
    } else if (eq == std::string_view::npos) {
      out.append(kRedacted);
    } else if (std::find(kPublicQueryNames.begin(), kPublicQueryNames.end(), piece.substr(0, eq)) !=
               kPublicQueryNames.end()) {
      out.append(piece);
    } else {
      out.append(piece.substr(0, eq + 1)).append(kRedacted);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The stored form of an http(s) address: no user name or password, query
// values hidden but for the public ones, no fragment. Nothing for any other
// text.
std::optional<std::string> redact_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    // A broken address may hold its secret anywhere (a password with "/"
    // in it breaks the parse): keep only the scheme.
    auto scheme = http_scheme_prefix(text);
    if (!scheme) return std::nullopt;
    return fmt::format("{}://{}", *scheme, kRedacted);
  }
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  const bool credentials = !url->username.empty() || !url->password.empty();
  const std::optional<std::string> query =
      url->query ? std::optional<std::string>(redact_query(*url->query)) : std::nullopt;
  if (!credentials && query == url->query && !url->fragment) return std::string(text);
  std::string out = url->scheme + "://";
  out += url->host.value_or("");
  if (url->port) out += fmt::format(":{}", *url->port);
  out += url->path;
  if (query) out += fmt::format("?{}", *query);
  return out;
}

}  // namespace

// Every address in the text ("--opt=https://…", "curl https://…?token=…",
// "https://… stalls at 50%") runs to the next blank or quote and is stored
// in its redacted form; the words around it stay as typed.
std::string redact_argument(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = std::min(lower.find("http://", pos), lower.find("https://", pos));
    if (start == std::string::npos) break;
    std::size_t end = start;
    while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20 &&
           std::string_view("\"'<>`").find(text[end]) == std::string_view::npos)
      ++end;
    // Punctuation closing a sentence ("…?v=ID, then") belongs to the words.
    while (end > start && std::string_view(".,;:!?)").find(text[end - 1]) != std::string_view::npos)
      --end;
    out.append(text.substr(pos, start - pos));
    const std::string_view address = text.substr(start, end - start);
    auto redacted = redact_url(address);
    out.append(redacted ? *redacted : std::string(address));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

Result<nlohmann::json> write_cli_bug_bundle(const fs::path& path,
                                            const std::vector<std::string>& raw_args,
                                            const nlohmann::json& payload) {
  auto target = absolute_path(path);
  if (!target) return std::move(target).take_error();

  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(io_error_text(error));

  CliBugBundle bundle;
  for (const std::string& argument : raw_args)
    bundle.arguments.push_back(redact_argument(utf8_lossy(argument)));
  bundle.command = fmt::format("{} {}", utf8_lossy(executable.filename().native()),
                               fmt::join(bundle.arguments, " "));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  bundle.generated_at = format_utc_iso(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  const fs::path cwd = fs::current_path(error);
  if (error) return fail(io_error_text(error));
  if (!is_valid_utf8(cwd.native())) return fail(std::string(kInvalidUtf8PathText));
  bundle.environment.cwd = cwd.native();
  bundle.payload = payload;

  if (!target->has_relative_path()) return fail("보고서 상위 폴더가 없습니다.");
  nlohmann::json report = to_json(bundle);
  Status published = publish_new_file(*target, dump_json(report, 2) + "\n");
  if (!published) return std::move(published).take_error();

  nlohmann::json result = nlohmann::json::object();
  result["report"] = std::move(report);
  result["reportFile"] = utf8_lossy(target->native());
  return result;
}

}  // namespace vlmr
