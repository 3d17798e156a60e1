/*
 * Runs the maintenance commands and turns their results into JSON records. The dispatcher at the
 * end picks a handler by command name; the handler settles its addresses or paths first, answers a
 * dry run with a plan, and otherwise calls the tool or update routines. Failures travel back as
 * failed Results. A rolled-back app operation is the exception: it comes back as a successful
 * Result whose record says it failed.
 */
#include "cli/cli_maintenance.h"

#include <fmt/format.h>

#include <string>

#include "cli/cli_option_access.h"
#include "cli/cli_paths.h"
#include "foundation/json_io.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "tools/tool_download.h"
#include "tools/tool_repair.h"
#include "update/app_update.h"
#include "update/updates.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Result<Json> run_repair_tools(const ParsedArgs& args, const CancelFlag& cancel,
                              const ProgressSender& progress) {
  const fs::path data = state_dir();
  // The option wins over the environment variable, which wins over the built-in default. A
  // variable that is not valid UTF-8 is passed over, so the default stays.
  std::string base = default_binary_base_url();
  if (auto option = option_value(args.options, "binary-base-url")) {
    base = *option;
  } else if (auto variable = env_value("ZELTA_BINARY_BASE_URL");
             variable && is_valid_utf8(*variable)) {
    base = *variable;
  }
  // Checked before the dry run and the rollback branch, so a bad address is refused even when
  // nothing would be fetched.
  auto checked = check_tool_base_url(base);
  if (!checked) return std::move(checked).take_error();
  const bool rollback = has_option(args.options, "rollback-tools");
  const std::string target = option_value_or(args, "tool", "all");
  if (has_option(args.options, "dry-run"))
    return Json{{"ok", true},
                {"command", "repair-tools"},
                {"dryRun", true},
                {"target", target},
                {"rollback", rollback},
                // The address as given: the plan shows what the user typed.
                {"baseUrl", base},
                {"stateDirectory", path_text(data)}};

  // A rollback is given neither the target nor the address; a repair uses the checked form of the
  // address, not the typed one.
  auto receipt =
      rollback ? rollback_tools(data, cancel)
               : repair_tools(data, target, checked->href, cancel, [&](std::string_view stage) {
                   send_log(progress, fmt::format("도구 복구: {}", stage));
                 });
  if (!receipt) return std::move(receipt).take_error();
  return Json{
      {"ok", true}, {"command", "repair-tools"}, {"receipt", repair_receipt_to_value(*receipt)}};
}

// Shared by the check and prepare commands, so both accept and refuse the same addresses, in a dry
// run as well.
Result<ParsedUrl> manifest_address(const ParsedArgs& args) {
  const std::string url =
      option_value(args.options, "update-manifest-url").value_or(update_manifest_url());
  return parse_secure_url(url);
}

Result<Json> run_check_update(const ParsedArgs& args, const CancelFlag& cancel) {
  auto url = manifest_address(args);
  if (!url) return std::move(url).take_error();
  if (has_option(args.options, "dry-run"))
    return Json{{"ok", true},
                {"command", "check-update"},
                {"dryRun", true},
                {"manifestUrl", url->href},
                {"networkRequested", false}};
  auto status = check_for_update(url->href, cancel);
  if (!status) return std::move(status).take_error();
  // The status goes through text and back, so the record holds what dump_json wrote. Json::parse
  // throws on malformed text instead of giving a failed Result.
  return Json{{"ok", true},
              {"command", "check-update"},
              {"release", Json::parse(dump_json(update_status_to_value(*status)))}};
}

// Only a dry run yields a record here; with a valid address, a real run ends in the failure below.
Result<Json> run_prepare_update(const ParsedArgs& args) {
  auto url = manifest_address(args);
  if (!url) return std::move(url).take_error();
  if (has_option(args.options, "dry-run"))
    return Json{{"ok", true},
                {"command", "prepare-update"},
                {"dryRun", true},
                {"manifestUrl", url->href},
                {"networkRequested", false},
                {"appModified", false}};
  (void)state_dir();
  return fail("앱 업데이트 패키지 준비는 현재 macOS에서 지원합니다.");
}

// The status alone decides the outcome: "rolled-back" gives ok false, exitCode 1 and an error
// code, while another status gives ok true and exitCode 0 even if the report carries an error
// text. Callers must read the record, not just the Result.
Json operation_record(const std::string& command, const Report& report) {
  const bool rolled_back = report.status == "rolled-back";
  return Json{{"ok", !rolled_back},
              {"command", command},
              {"installation", install_report_to_value(report)},
              {"error", report.error ? Json(*report.error) : Json(nullptr)},
              {"errorCode", rolled_back ? Json("VLMR_APP_STARTUP_FAILED") : Json(nullptr)},
              {"exitCode", rolled_back ? 1 : 0}};
}

Result<Json> run_app_operation(const ParsedArgs& args, const CancelFlag& cancel,
                               const ProgressSender& progress) {
  const std::string& command = args.command;
  const fs::path data = state_dir();
  fs::path app;
  if (auto option = option_value(args.options, "app-path")) {
    auto absolute = absolute_path(*option);
    if (!absolute) return std::move(absolute).take_error();
    app = std::move(*absolute);
  } else {
    auto fallback = default_app_bundle_path();
    if (!fallback) return std::move(fallback).take_error();
    app = std::move(*fallback);
  }
  const bool restart = has_option(args.options, "restart-update");
  // This comes before the commands are told apart, so update-status and recover-update also answer
  // with the plan, without reading a report.
  if (has_option(args.options, "dry-run"))
    return Json{{"ok", true},         {"command", command},
                {"dryRun", true},     {"target", path_text(app)},
                {"restart", restart}, {"appModified", false}};

  // Two layers are tested: a failed Result is an error, while a successful one holding no report
  // is a normal answer with a null "installation".
  if (command == "update-status") {
    auto report = read_install_report(data, app);
    if (!report) return std::move(report).take_error();
    return Json{{"ok", true},
                {"command", command},
                {"installation", *report ? install_report_to_value(**report) : Json(nullptr)}};
  }
  // Recovery returns its report directly: it sends no progress, ignores the restart option and
  // skips the write step below.
  if (command == "recover-update") {
    auto report = recover_app_update(data, app, cancel);
    if (!report) return std::move(report).take_error();
    return operation_record(command, *report);
  }

  // Holds the progress sender by reference, so it must not be kept beyond this call.
  const AppProgress on_progress = [&](std::string_view label, float fraction) {
    send_log(progress, fmt::format("앱 업데이트: {}", label));
    send_progress(progress, fraction);
  };
  // Whatever is not install-update is rolled back here. That holds because the two other commands
  // of this group returned above; a new one needs its own branch before this point.
  auto plan = command == "install-update"
                  ? install_prepared_update(
                        data, option_value(args.options, "prepared-receipt").value_or(""), app,
                        cancel, on_progress)
                  : rollback_app_update(data, app, cancel, on_progress);
  if (!plan) return std::move(plan).take_error();
  // Last look at the cancel flag: write_update_plan is not given it, so a later cancel is not
  // noticed here.
  if (cancel.is_set()) return fail(std::string(kCancelledText));
  auto report = write_update_plan(std::move(*plan), restart);
  if (!report) return std::move(report).take_error();
  return operation_record(command, *report);
}

}  // namespace

// These names must stay in step with the dispatch below and the branches of run_app_operation.
bool is_maintenance_command(std::string_view command) {
  return command == "repair-tools" || command == "check-update" || command == "prepare-update" ||
         command == "install-update" || command == "rollback-update" ||
         command == "recover-update" || command == "update-status";
}

// Expects a command that is_maintenance_command accepts. An unknown name is not refused but falls
// through to the app operations, where it would be taken for a rollback.
Result<Json> run_maintenance_command(const ParsedArgs& args, const CancelFlag& cancel,
                                     const ProgressSender& progress) {
  if (args.command == "repair-tools") return run_repair_tools(args, cancel, progress);
  if (args.command == "check-update") return run_check_update(args, cancel);
  if (args.command == "prepare-update") return run_prepare_update(args);
  return run_app_operation(args, cancel, progress);
}

}  // namespace vlmr
