/*
 * Keeps a bounded tail of log lines and writes the command-line bug bundle to disk as JSON. The
 * two parts share no state. write_cli_bug_bundle fills a CliBugBundle, turns it into an object
 * with to_json, publishes the indented text and hands the same object back to its caller. Path,
 * clock and folder values are gathered before publishing, so a failure among them returns before a
 * report is written.
 */
#include "report/diagnostics.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "files/file_publish.h"
#include "foundation/date.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/progress.h"
#include "foundation/text.h"
#include "foundation/url.h"
#include "redaction/redaction.h"

namespace vlmr {

namespace fs = std::filesystem;

void LogTail::push(std::string line) {
  // For a line of 65540 bytes the cut starts at byte 4. If bytes 3 to 5 form one character, bytes
  // 4 and 5 are continuation bytes, so the cut moves to 6 and 65534 bytes stay.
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
  // No single line exceeds kMaxBytes by now, so the loop stops with at least the new line left and
  // front() is never called on an empty deque.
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

Result<nlohmann::json> write_cli_bug_bundle(const fs::path& path,
                                            const std::vector<std::string>& raw_args,
                                            const nlohmann::json& payload,
                                            std::span<const std::string> kept_paths) {
  auto target = absolute_path(path);
  if (!target) return std::move(target).take_error();

  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(io_error_text(error));

  CliBugBundle bundle;
  std::vector<std::string> arguments;
  arguments.reserve(raw_args.size());
  // Arguments are raw bytes from the system, so they are made valid UTF-8 before redaction and
  // JSON see them.
  for (const std::string& argument : raw_args) arguments.push_back(utf8_lossy(argument));
  bundle.arguments = redact_arguments(arguments, kept_paths);
  // Built from the redacted arguments, not raw_args, so that the command line does not bring a
  // removed secret back.
  bundle.command = fmt::format("{} {}", utf8_lossy(executable.filename().native()),
                               fmt::join(bundle.arguments, " "));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before 1970 gives negative seconds, which the unsigned cast would turn into a huge
  // date.
  bundle.generated_at = format_utc_iso(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  const fs::path cwd = fs::current_path(error);
  if (error) return fail(io_error_text(error));
  if (!is_valid_utf8(cwd.native())) return fail(std::string(kInvalidUtf8PathText));
  bundle.environment.cwd = cwd.native();
  bundle.payload = payload;

  // A target such as "/" has nothing after its root and so names no file.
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
