#include "app/pages/diagnostic_bundle.h"

#include <cmath>

#include "foundation/text.h"
#include "redaction/redaction.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

nlohmann::json path_or_null(const std::optional<fs::path>& path) {
  if (!path) return nullptr;
  return utf8_lossy(path->native());
}

nlohmann::json options_value(const Options& options) {
  if (auto value = serialize_preset_options(options)) return std::move(*value);
  // Only a configuration path that is not UTF-8 fails; it is written with
  // its invalid bytes replaced.
  Options readable = options;
  if (readable.config) readable.config = fs::path(utf8_lossy(readable.config->native()));
  auto value = serialize_preset_options(readable);
  return value ? std::move(*value) : nlohmann::json::object();
}

constexpr const char* kWorkflowNames[] = {"Convert", "Grid Maker", "레퍼런스"};

}  // namespace

nlohmann::json build_diagnostic_bundle(const DiagnosticFacts& f) {
  nlohmann::json bundle = nlohmann::json::object();
  bundle["ok"] = true;
  bundle["kind"] = "bug-bundle";
  bundle["source"] = "native-gui";
  // The log lines read as one text: a secret one line names and the next
  // gives (a private key's body, "password:" and its value) goes too.
  std::string logs;
  RedactedLogTail log;
  for (std::size_t i = 0; i < f.log_lines.size(); ++i) {
    if (i > 0) logs += '\n';
    logs += log.line(utf8_lossy(f.log_lines[i]));
  }
  // What the user typed or the tools printed may hold a secret (an
  // address's password, a token): stored redacted like the command line's,
  // a tool's last lines the status quotes as the log had them.
  bundle["issue"] = log.redact_quoting(utf8_lossy(f.status_line),
                                       [](std::string text) { return redact_secrets(text); });
  bundle["reproSteps"] = "";
  bundle["note"] = "";
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& input : f.inputs) inputs.push_back(redact_secrets(utf8_lossy(input.native())));
  nlohmann::json attachments = nlohmann::json::object();
  attachments["logs"] = std::move(logs);
  attachments["input"] = inputs.empty() ? nlohmann::json(nullptr) : inputs[0];
  attachments["output"] = path_or_null(f.result_path);
  bundle["attachments"] = std::move(attachments);
  bundle["inputs"] = std::move(inputs);
  bundle["outputDirectory"] = path_or_null(f.output_dir);
  bundle["workflow"] = kWorkflowNames[f.workspace_tab < 3 ? f.workspace_tab : 0];
  bundle["options"] = options_value(f.options);
  bundle["busy"] = f.busy;
  const double progress = static_cast<double>(f.job_progress);
  bundle["progress"] = std::isfinite(progress) ? nlohmann::json(progress) : nlohmann::json(nullptr);
  nlohmann::json helpers = nlohmann::json::array();
  for (const auto& row : f.tool_rows) helpers.push_back(health_to_value(row));
  bundle["helperVersions"] = std::move(helpers);
  if (!f.release_check) {
    bundle["releaseCheck"] = nullptr;
  } else if (const auto* status = std::get_if<UpdateStatus>(&*f.release_check)) {
    bundle["releaseCheck"] = {{"Ok", nlohmann::json(update_status_to_value(*status))}};
  } else {
    bundle["releaseCheck"] = {{"Err", utf8_lossy(std::get<std::string>(*f.release_check))}};
  }
  bundle["preparedAppUpdate"] =
      f.prepared_update ? nlohmann::json(serialize_prepared_app_update(*f.prepared_update))
                        : nlohmann::json(nullptr);
  bundle["appInstall"] =
      f.install_report ? install_report_to_value(*f.install_report) : nlohmann::json(nullptr);
  return bundle;
}

}  // namespace vlmr
