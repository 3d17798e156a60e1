#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "convert/preset.h"
#include "tools/tool_health.h"
#include "update/app_update.h"
#include "update/prepared_update.h"
#include "update/updates.h"

namespace vlmr {

// What the diagnostic report of the desktop application is made of, taken
// from the desktop state when the save button is pressed.
struct DiagnosticFacts {
  std::optional<Report> install_report;
  bool busy = false;
  std::vector<Health> tool_rows;
  std::vector<std::filesystem::path> inputs;
  std::string status_line;
  Options options;
  std::optional<std::filesystem::path> output_dir;
  std::optional<Prepared> prepared_update;
  float job_progress = 0;
  // None before any check; the answer of a check, or its error text.
  std::optional<std::variant<UpdateStatus, std::string>> release_check;
  std::uint8_t workspace_tab = 0;  // 0 Convert, 1 Grid Maker, 2 Reference
  std::vector<std::string> log_lines;
  std::optional<std::filesystem::path> result_path;
};

// The report as a JSON object; its keys (and those of the nested records)
// come out in byte order. Paths that are not UTF-8 are written with U+FFFD
// in place of their invalid bytes. Never fails.
nlohmann::json build_diagnostic_bundle(const DiagnosticFacts& facts);

}  // namespace vlmr
