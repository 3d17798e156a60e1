/*
 * Checks a parsed command line before any work starts and turns the first broken rule into an
 * error for the user. Checks on every option's values come first, then rules tying options to
 * commands, then the needs of single commands, and last the media option values, which another
 * module checks. Nothing is changed or stored: the arguments are only read, and the one look
 * outside them is whether a colour configuration exists. As the first failure returns, a line with
 * several mistakes reports only the earliest in this order.
 */
#include "cli/cli_rules.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cli_option_checks.h"
#include "cli/cli_option_values.h"
#include "cli/cli_paths.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "reference/reference_url.h"
#include "tools/tool_download.h"
#include "tools/tool_health.h"
#include "update/updates.h"

namespace vlmr {

namespace {

// Every value ends up in JSON text and in tool arguments: what cannot be
// text is refused, a path with the path's own text.
Status check_utf8_values(const OptionMap& options) {
  for (const auto& [name, values] : options) {
    for (const auto& value : values) {
      if (is_valid_utf8(value)) continue;
      if (in_table(kPathOptionNames, name)) return fail(invalid_utf8_path_text(value));
      // The value is quoted in a lossy form, since its raw bytes are not text and the message must
      // be.
      return fail(fmt::format("인수가 UTF-8 텍스트가 아닙니다: {}", utf8_lossy(value)));
    }
  }
  return {};
}

// Options besides the paths whose empty value would mean something else
// (the working folder, no colour space, no layer) and fail only after work
// began.
constexpr std::array<std::string_view, 4> kNonEmptyOptionNames = {"in-space", "out-space", "plane",
                                                                  "binary-base-url"};

// Every value of these options, repeated ones and bare inputs included: an
// unset variable in a script gives "", which must never add the working
// folder's clips to a run.
Status check_empty_values(const OptionMap& options) {
  for (const auto& [name, values] : options) {
    if (!in_table(kPathOptionNames, name) && !in_table(kNonEmptyOptionNames, name)) continue;
    // One empty value among good ones is enough to refuse the run: "a.mov" followed by "" fails.
    // An option with an empty list of values passes.
    if (std::any_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); }))
      return fail(fmt::format("--{} 값이 필요합니다.", name));
  }
  return {};
}

}  // namespace

// Returns success only when every rule holds. The order matters: later steps rely on values
// already known to be UTF-8 and, for the listed options, not empty.
Status validate_cli_args(const ParsedArgs& args) {
  const OptionMap& o = args.options;
  const std::string& command = args.command;
  if (auto text = check_utf8_values(o); !text) return text;
  if (auto empty = check_empty_values(o); !empty) return empty;
  const bool installer = command == "install-update" || command == "rollback-update" ||
                         command == "update-status" || command == "recover-update";
  const bool tool_command = command == "tools" || command == "repair-tools";

  // The receipt and install-update go strictly together: the command fails without it, and every
  // other command fails with it.
  if (command == "install-update" && !option_given(o, "prepared-receipt"))
    return fail("--prepared-receipt가 필요합니다.");
  if (option_given(o, "prepared-receipt") && command != "install-update")
    return fail("준비 기록은 install-update에서 사용해주세요.");
  if ((option_given(o, "app-path") || option_given(o, "restart-update")) && !installer)
    return fail("앱 설치 옵션은 앱 설치·복원 명령에서 사용해주세요.");
  // Narrower than the rule above: update-status and recover-update may take an app path but not a
  // restart.
  if (has_option(o, "restart-update") && command != "install-update" &&
      command != "rollback-update")
    return fail("재시작 옵션은 설치·복원에서 사용해주세요.");
  if (const std::string* url = first_value(o, "update-manifest-url")) {
    if (command != "check-update" && command != "prepare-update")
      return fail("업데이트 주소는 check-update 또는 prepare-update에서 사용해주세요.");
    // Only the verdict of the parse is used here; the parsed address is dropped.
    if (auto parsed = parse_secure_url(*url); !parsed) return std::move(parsed).take_error();
  }
  if (!tool_command && (option_given(o, "tool") || option_given(o, "tool-path")))
    return fail("--tool은 tools 또는 repair-tools에서 사용해주세요.");
  if (tool_command) {
    if (const std::string* tool = first_value(o, "tool")) {
      // "all" stands for every tool only when repairing, so "tools --tool all" is refused as an
      // unknown tool.
      if (!is_media_tool_name(*tool) && !(*tool == "all" && command == "repair-tools"))
        return fail("알 수 없는 미디어 도구입니다.");
    }
    // A path needs the tool it belongs to, and repair-tools refuses one even when --tool is given.
    if (option_given(o, "tool-path") && (command != "tools" || !option_given(o, "tool")))
      return fail("--tool-path에는 tools --tool이 필요합니다.");
  }
  if (command != "repair-tools" &&
      (option_given(o, "binary-base-url") || option_given(o, "rollback-tools")))
    return fail("복구 옵션은 repair-tools에서 사용해주세요.");
  if (command == "repair-tools") {
    if (has_option(o, "rollback-tools") &&
        (option_given(o, "tool") || option_given(o, "binary-base-url")))
      return fail("되돌리기에는 다른 복구 옵션을 함께 사용할 수 없습니다.");
    const std::string* base = first_value(o, "binary-base-url");
    // Without an option the default address goes through the same check, so a bad default also
    // stops the command here. A rollback is checked too.
    auto checked = check_tool_base_url(base ? *base : default_binary_base_url());
    if (!checked) return std::move(checked).take_error();
  }
  if (has_option(o, "json") && has_option(o, "jsonl-progress"))
    return fail("--json과 --jsonl-progress를 함께 사용할 수 없습니다.");
  // A colour configuration that is not there is refused before an output
  // folder is made for a run that could only fail.
  if (auto config = option_value(o, "ocio")) {
    auto path = absolute_path(*config);
    if (!path) return std::move(path).take_error();
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone is refused like a missing file.
    if (::stat(path->c_str(), &st) != 0)
      return fail(fmt::format("--ocio 설정 파일을 열 수 없습니다: {}", last_io_error_text(*path)));
  }
  if (command == "report" && !option_given(o, "report-file"))
    return fail("--report-file이 필요합니다.");
  if (command == "download") {
    const std::string* url = first_value(o, "url");
    if (!url) return fail("--url이 필요합니다.");
    if (auto link = check_reference_url(*url); !link) return link;
    const std::string* format = first_value(o, "output-format");
    // Past this check, a format that is present can only be gif, which the range rules below rely
    // on.
    if (format && *format != "gif")
      return fail(
          "다운로드 출력 형식은 gif만 지원합니다. 일반 다운로드는 --output-format을 "
          "생략해주세요.");
    const std::string* start = first_value(o, "start");
    const std::string* end = first_value(o, "end");
    if (format && !start) return fail("레퍼런스 GIF에는 --start와 --end가 필요합니다.");
    // Also completes the GIF rule above: gif with only --start passes that one, as it looks at the
    // start alone, and is caught here. Giving neither is fine for a plain download.
    if ((start != nullptr) != (end != nullptr))
      return fail("구간에는 --start와 --end가 모두 필요합니다.");
    if (start && end) {
      // The end is parsed first, so when both times are malformed the error is about the end.
      auto end_seconds = parse_time_seconds(*end);
      if (!end_seconds) return std::move(end_seconds).take_error();
      auto start_seconds = parse_time_seconds(*start);
      if (!start_seconds) return std::move(start_seconds).take_error();
      // Equal times are refused as well: 5 to 5 would be an empty range.
      if (!(*end_seconds > *start_seconds)) return fail("종료 시간은 시작 시간보다 커야 합니다.");
    }
  }
  if ((command == "grid" || command == "scenes" || command == "convert" || command == "inspect") &&
      !option_given(o, "input"))
    return fail("--input이 필요합니다.");
  return check_media_option_values(args);
}

}  // namespace vlmr
