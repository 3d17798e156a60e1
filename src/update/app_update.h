#pragma once

// App operations (install, rollback, recovery of "VLMR Encoder.app") are
// handed between processes through JSON records in the update folder. The
// swap itself is macOS work: here every operation makes all of its checks,
// takes its lock and then ends with the platform message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "files/file_lock.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

inline constexpr std::string_view kAppBundleName = "VLMR Encoder.app";
inline constexpr std::string_view kAppInstallLockName = ".vlmr-encoder-update.lock";
inline constexpr std::string_view kAppInstallUnsupported = "앱 설치는 현재 macOS에서 지원합니다.";
inline constexpr std::size_t kUpdateRecordByteLimit = 262144;

// "app-updates" in the data folder.
std::filesystem::path update_dir(const std::filesystem::path& data_dir);

// "plan.json" of an operation folder. Field order is the key order.
struct UpdatePlan {
  std::uint32_t schema = 1;
  std::filesystem::path state;
  std::filesystem::path target;
  std::filesystem::path candidate;
  std::filesystem::path operation;
  std::string previous_version;
  std::string version;
  std::string previous_sha256;
  std::string native_sha256;
  std::string action;
  std::uint32_t parent_pid = 0;
  bool restart = false;
  std::string token;

  bool operator==(const UpdatePlan&) const = default;
};

// The outcome of an app operation ("result.json" and the install record).
struct Report {
  std::uint32_t schema = 1;
  std::string action;
  std::string status;  // intent, failed, installed, restored, rolled-back, recovered
  std::filesystem::path target;
  std::filesystem::path backup;
  std::string previous_version;
  std::string version;
  std::string previous_sha256;
  std::string native_sha256;
  std::filesystem::path operation;
  std::optional<std::uint32_t> launched_pid;
  std::optional<std::string> restart_verification;
  std::optional<std::string> error;

  bool operator==(const Report&) const = default;
};

// "ready.json": the application started after an operation says it runs.
struct LaunchRecord {
  std::string token;
  std::uint32_t pid = 0;
  std::string version = "2.0.8";
  std::filesystem::path executable;
};

// Pretty JSON in declared key order, replaced in one rename (0600 temporary
// beside it, flushed, parent folder flushed). A link at `path` is refused.
Status write_update_record(const std::filesystem::path& path, const UpdatePlan& plan);
Status write_update_record(const std::filesystem::path& path, const Report& report);
Status write_update_record(const std::filesystem::path& path, const LaunchRecord& record);

// Reads "plan.json": a regular file of at most 256 KiB holding one object
// with all thirteen keys, none twice.
Result<UpdatePlan> read_update_plan(const std::filesystem::path& path);
// The same rules for a `Report`; the last three keys may be absent.
Result<Report> read_report_file(const std::filesystem::path& path);

// "install-" + the first 24 hex digits of SHA-256 of the bundle path + ".json".
std::filesystem::path install_record_path(const std::filesystem::path& folder,
                                          const std::filesystem::path& app_bundle);

// The record of a plan whose outcome is not known yet (status "intent").
Report intent_report(const UpdatePlan& plan);

// As a map-backed JSON value (keys in byte order), for command results.
nlohmann::json install_report_to_value(const Report& report);
// Keys in record order, as the helper prints it on one line.
nlohmann::ordered_json report_to_ordered(const Report& report);

// ---- bundle, lock and operations ----

// The canonical parent joined with "VLMR Encoder.app": the bundle must be
// named so, be a real folder and not be reached through a link itself.
Result<std::filesystem::path> validate_app_bundle_path(const std::filesystem::path& path);

// Exclusive, non-blocking lock on ".vlmr-encoder-update.lock" beside the
// bundle (created 0600, never removed); released when the lock is dropped.
Result<FileLock> lock_app_install(const std::filesystem::path& validated_bundle);

// The running executable; tests may name another.
Result<std::filesystem::path> running_executable();

// The validated bundle three levels above the running executable.
Result<std::filesystem::path> current_app_bundle_path();
// The running bundle (unvalidated), else ~/Applications/VLMR Encoder.app.
Result<std::filesystem::path> default_app_bundle_path();

using AppProgress = std::function<void(std::string_view label, float fraction)>;

Result<UpdatePlan> install_prepared_update(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& prepared_record,
                                           const std::filesystem::path& app_bundle,
                                           const CancelFlag& cancel, const AppProgress& progress);
Result<UpdatePlan> rollback_app_update(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& app_bundle,
                                       const CancelFlag& cancel, const AppProgress& progress);
Result<Report> recover_app_update(const std::filesystem::path& data_dir,
                                  const std::filesystem::path& app_bundle,
                                  const CancelFlag& cancel);

// Stores the plan as "plan.json" of its operation folder, then applies it.
Result<Report> write_update_plan(UpdatePlan plan, bool restart);
// Checks the swap the plan describes, then carries it out (macOS only).
Result<Report> apply_update_plan(const UpdatePlan& plan);

// The install record of the bundle; nothing when there is none.
Result<std::optional<Report>> read_install_report(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& app_bundle);

// ---- helper mode and start-up hand-over ----

// Copies `executable` (the running one when not given) to "helper" in the
// plan's operation folder (0700), writes "plan.json" with this process as
// the parent, and starts the helper detached in its own process group.
// Returns the helper's process id.
Result<int> launch_update_helper(UpdatePlan plan,
                                 const std::optional<std::filesystem::path>& executable = {});

// The helper's run: checks the plan and that it runs as that operation's
// helper, waits for the starting process to end, takes the install lock and
// applies the plan; a failed apply becomes a "failed" record stored in the
// install record and "result.json".
Result<Report> run_update_helper(const std::filesystem::path& plan_path,
                                 const std::optional<std::filesystem::path>& executable = {});

// Refuses a start-up without arguments while an app operation holds the
// install lock beside the running bundle, unless this is the application
// that operation started.
Status check_update_startup(const std::optional<std::filesystem::path>& executable = {});

// Writes "ready.json" named by VLMR_UPDATE_ACK once the restarted
// application runs; nothing when the variable is absent.
Status acknowledge_update_startup(const std::optional<std::filesystem::path>& executable = {});

}  // namespace vlmr
