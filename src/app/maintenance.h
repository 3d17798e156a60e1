#pragma once
// The media tool slot (check, repair, rollback) and the update slot (release
// check, download, cache cleanup, install and rollback plans): their
// handlers on the GUI thread and the thread bodies they start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/task.h"
#include "app/worker_channel.h"
#include "foundation/progress.h"
#include "update/prepared_update.h"

namespace vlmr {

// Handles CheckTools, RepairTools, RollbackTools, CancelToolWork,
// CheckForUpdate, DownloadUpdate, CleanUpdateCache, CancelUpdateWork,
// InstallUpdate, RollbackApp and InstallStepDone; none for any other kind.
// None of them asks the shell for anything.
std::optional<Task> update_maintenance(DesktopState& state, const Message& message);

// Cancels whatever the slot runs, waits for its thread and raises its
// generation, so every event the old job still sends is stale.
void cancel_update_job(DesktopState& state);
void cancel_tool_job(DesktopState& state);

// The media tool download service: ZELTA_BINARY_BASE_URL when it is set,
// else the built-in address. The repair checks it before any request.
std::string tool_download_base_url();

// ---- thread bodies; each sends exactly one result event ----

void update_check_worker(WorkerSender sender, CancelFlag cancel, std::uint64_t generation);
void update_download_worker(WorkerSender sender, std::filesystem::path data_folder,
                            CancelFlag cancel, std::uint64_t generation);
void update_cache_cleanup_worker(WorkerSender sender, std::filesystem::path data_folder,
                                 CancelFlag cancel, std::uint64_t generation);
struct InstallPlanRequest {
  std::filesystem::path bundle;
  std::filesystem::path data_folder;
  std::optional<Prepared> prepared;
  bool rollback = false;
};
void install_plan_worker(WorkerSender sender, InstallPlanRequest request, CancelFlag cancel,
                         std::uint64_t generation);
void tool_check_worker(WorkerSender sender, CancelFlag cancel, std::uint64_t generation);
void tool_repair_worker(WorkerSender sender, bool rollback, std::filesystem::path data_folder,
                        std::string target, CancelFlag cancel, std::uint64_t generation);

}  // namespace vlmr
