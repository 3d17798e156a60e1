/*
 * Routes a checked command name to the code that runs it, and turns outcomes into error and exit
 * codes. Media commands and maintenance commands go to one shared runner each, and a name that no
 * branch takes becomes an error text. cli_failure_code looks only at the command name, while
 * cli_exit_code looks only at the result record.
 */
#include "cli/cli_executor.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "cli/cli_info.h"
#include "cli/cli_inspect.h"
#include "cli/cli_maintenance.h"
#include "cli/cli_media_run.h"
#include "foundation/json_io.h"

namespace vlmr {

using Json = nlohmann::json;

Result<Json> dispatch_cli_command(const ParsedArgs& args, const CancelFlag& cancel,
                                  const ProgressSender& progress) {
  const std::string& command = args.command;
  if (command == "help") return help_record();
  if (command == "version") return version_record();
  if (command == "capabilities") return capabilities_record();
  if (command == "presets") return presets_record();
  if (command == "inspect") return inspect_input(args.options, cancel);
  if (command == "tools") return run_tools_command(args, cancel);
  if (command == "report") return run_report_command(args);
  if (command == "convert" || command == "grid" || command == "scenes" || command == "download")
    return run_media_command(args, cancel, progress);
  if (is_maintenance_command(command)) return run_maintenance_command(args, cancel, progress);
  return fail(fmt::format("{} 명령은 이 빌드에서 아직 실행할 수 없습니다.", command));
}

// Commands without a code of their own, such as "grid" or "download", share the last one.
std::string_view cli_failure_code(std::string_view command) {
  if (command == "convert") return "VLMR_CONVERT_FAILED";
  if (command == "repair-tools") return "VLMR_TOOL_REPAIR_FAILED";
  if (command == "check-update") return "VLMR_UPDATE_CHECK_FAILED";
  if (command == "prepare-update") return "VLMR_UPDATE_PREPARE_FAILED";
  if (command == "install-update" || command == "rollback-update" || command == "recover-update" ||
      command == "update-status")
    return "VLMR_APP_INSTALL_FAILED";
  return "VLMR_CLI_ERROR";
}

// The record's own integer "exitCode" wins over "ok". 64 gives 64, and 4294967297 keeps its low 32
// bits and gives 1. Without a usable code, only a boolean false in "ok" gives 1.
int cli_exit_code(const Json& result) {
  if (const Json* code = result.is_object() ? json_member(result, "exitCode") : nullptr) {
    // Any integer that fits 64 signed bits, taken as its low 32 bits.
    if (code->is_number_integer() && !code->is_number_unsigned())
      return static_cast<int>(static_cast<std::uint32_t>(code->get<std::int64_t>()));
    // A larger unsigned value is not taken as a code and falls through to the "ok" check.
    if (code->is_number_unsigned() &&
        code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<int>(static_cast<std::uint32_t>(code->get<std::uint64_t>()));
  }
  if (const Json* ok = result.is_object() ? json_member(result, "ok") : nullptr;
      ok && ok->is_boolean() && !ok->get<bool>())
    return 1;
  return 0;
}

}  // namespace vlmr
