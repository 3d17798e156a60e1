/*
 * Turns the results of the update code into output and exit codes for the process entry.
 */
#include "entry/update_modes.h"

#include <unistd.h>

#include "files/file_publish.h"
#include "foundation/json_io.h"
#include "update/app_update.h"

namespace vlmr {

int run_update_helper_mode(const std::string& plan_path) {
  auto report = run_update_helper(plan_path);
  if (!report) {
    (void)write_all(STDERR_FILENO, report.error() + "\n");
    return 1;
  }
  (void)write_all(STDOUT_FILENO, dump_json(report_to_ordered(*report)) + "\n");
  return report->status == "installed" || report->status == "restored" ? 0 : 1;
}

std::optional<int> refuse_busy_startup() {
  if (auto checked = check_update_startup(); !checked) {
    (void)write_all(STDERR_FILENO, checked.error() + "\n");
    return 1;
  }
  // No value lets the caller go on to the desktop; a value is the exit code it returns at once.
  return std::nullopt;
}

}  // namespace vlmr
