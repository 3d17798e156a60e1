/*
 * Runs the media tool jobs and the app update jobs on two background slots, each with its own
 * thread, cancel flag and generation number. A starter first cancels the slot's old job, then sets
 * the running flags, takes a new cancel flag and the current generation, and hands copies of them
 * to a thread body. The body never touches DesktopState; it answers with an event that carries its
 * generation. Cancelling raises the number, which makes late events stale. Installing also holds
 * job_running, which the update slot must give back on every way out.
 */
#include "app/maintenance.h"

#include <fmt/format.h>

#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/job_workers.h"
#include "app/status.h"
#include "app/worker_events.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "tools/tool_download.h"
#include "tools/tool_health.h"
#include "tools/tool_repair.h"
#include "update/app_update.h"
#include "update/updates.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

// The data folder of the update jobs: the loaded store's folder, else the
// per-user folder.
fs::path update_data_folder(const DesktopState& s) {
  if (const StateStore* store = loaded_store(s)) return store->folder;
  return state_dir();
}

// Existence is asked of a link's target, so a dangling link counts as gone, and so does a path
// that cannot be examined.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Starts a body on the update slot, whose flags the caller has set; a
// refused thread puts the slot back to idle.
bool start_update_thread(DesktopState& s, std::function<void()> body,
                         std::function<void(std::string)> on_error) {
  auto thread = spawn_slot_thread(std::move(body), std::move(on_error));
  if (!thread) {
    // Only an install took job_running; for the other update jobs it may belong to someone else
    // and must stay. The test has to come before the next line clears install_running.
    if (s.install_running) s.job_running = false;
    s.update_running = s.update_progress_active = s.update_cleaning = s.install_running = false;
    set_page_status(s, kTabSettings, thread.error());
    return false;
  }
  // The starters have already joined the previous thread through cancel_update_job, so no running
  // thread is overwritten here.
  s.update_thread = std::move(*thread);
  return true;
}

// The tool slot's counterpart. Tool jobs do not take job_running, so there is none to give back.
bool start_tool_thread(DesktopState& s, std::function<void()> body,
                       std::function<void(std::string)> on_error) {
  auto thread = spawn_slot_thread(std::move(body), std::move(on_error));
  if (!thread) {
    s.tool_running = s.tool_repairing = false;
    set_page_status(s, kTabSettings, thread.error());
    return false;
  }
  s.tool_thread = std::move(*thread);
  return true;
}

// Replaces whatever the tool slot is running, a repair included, because it cancels first without
// asking.
void check_tools(DesktopState& s) {
  cancel_tool_job(s);
  s.tool_running = true;
  // A new flag instead of a reused one, since the cancel above may have set the old one and the
  // new job would stop at once.
  s.tool_cancel = CancelFlag();
  WorkerSender tx = s.worker_tx;
  // Must be read after cancel_tool_job has raised it. Example: from 4 the cancel makes 5 and this
  // job's event carries 5; the next cancel makes 6, so a late event with 5 is stale.
  const std::uint64_t generation = s.tool_generation;
  if (!start_tool_thread(
          s,
          [tx, cancel = s.tool_cancel, generation] { tool_check_worker(tx, cancel, generation); },
          [tx, generation](std::string error) {
            tx.send(worker::ToolsChecked{fail(std::move(error)), generation});
          }))
    return;
  // Set only after the thread has started, so that the error of a refused thread stays on show.
  set_page_status(s, kTabSettings, "미디어 도구 점검 중…");
}

void repair_tools_job(DesktopState& s, bool rollback, std::string target) {
  // Unlike a check, a repair or rollback does not push a running tool job aside.
  if (s.tool_running) return;
  cancel_tool_job(s);
  s.tool_running = true;
  s.tool_repairing = true;
  s.tool_cancel = CancelFlag();
  WorkerSender tx = s.worker_tx;
  const std::uint64_t generation = s.tool_generation;
  if (!start_tool_thread(
          s,
          [tx, rollback, data = state_dir(), target = std::move(target), cancel = s.tool_cancel,
           generation] { tool_repair_worker(tx, rollback, data, target, cancel, generation); },
          [tx, generation](std::string error) {
            tx.send(worker::ToolsRepaired{fail(std::move(error)), generation});
          }))
    return;
  set_page_status(s, kTabSettings, "미디어 도구 복구 중…");
}

void cancel_tool_work(DesktopState& s) {
  // Read before cancel_tool_job clears it; the message and the new check below both depend on it.
  const bool repairing = s.tool_repairing;
  cancel_tool_job(s);
  set_page_status(s, kTabSettings,
                  repairing ? "미디어 도구 복구 취소 요청을 처리했습니다."
                            : "미디어 도구 점검을 취소했습니다.");
  // A repair that was cut short may have changed some tools already, so their state is checked
  // again unless a job is running.
  if (repairing && !s.job_running) check_tools(s);
}

void check_for_update(DesktopState& s) {
  // A running download or cleanup is cancelled and waited for as well, because all update jobs
  // share this slot.
  cancel_update_job(s);
  s.update_status_text.clear();
  s.update_progress = 0;
  s.update_running = true;
  s.update_cancel = CancelFlag();
  WorkerSender tx = s.worker_tx;
  const std::uint64_t generation = s.update_generation;
  if (!start_update_thread(
          s,
          [tx, cancel = s.update_cancel, generation] {
            update_check_worker(tx, cancel, generation);
          },
          [tx, generation](std::string error) {
            tx.send(worker::UpdateChecked{fail(std::move(error)), generation});
          }))
    return;
  set_page_status(s, kTabSettings, "업데이트 확인 중…");
}

void download_update(DesktopState& s) {
  cancel_update_job(s);
  s.update_running = true;
  s.update_progress_active = true;
  s.update_progress = 0;
  s.update_status_text = "업데이트 정보 확인 중…";
  s.update_cancel = CancelFlag();
  WorkerSender tx = s.worker_tx;
  const std::uint64_t generation = s.update_generation;
  if (!start_update_thread(
          s,
          [tx, data = update_data_folder(s), cancel = s.update_cancel, generation] {
            update_download_worker(tx, data, cancel, generation);
          },
          [tx, generation](std::string error) {
            tx.send(worker::UpdateDownloaded{fail(std::move(error)), generation});
          }))
    return;
  set_page_status(s, kTabSettings, "업데이트 다운로드 중…");
}

void clean_update_cache_job(DesktopState& s) {
  // Cleanup gives way to any running job instead of cancelling it, unlike a check or a download.
  if (s.job_running || s.page.probe_running || s.update_running) return;
  const StateStore* store = loaded_store(s);
  if (!store) {
    // Without a loaded store the variant is read as its error text. std::get throws for any other
    // alternative, so this relies on loaded_store being null only when the text is held.
    set_page_status(s, kTabSettings, std::get<std::string>(s.store));
    return;
  }
  const fs::path folder = store->folder;
  cancel_update_job(s);
  s.update_running = true;
  s.update_cleaning = true;
  s.update_status_text = "업데이트 캐시 정리 중…";
  s.update_progress = 0;
  s.update_cancel = CancelFlag();
  WorkerSender tx = s.worker_tx;
  const std::uint64_t generation = s.update_generation;
  // The return value is not needed: nothing follows, and a refused thread has already been
  // reported and the flags put back.
  start_update_thread(
      s,
      [tx, folder, cancel = s.update_cancel, generation] {
        update_cache_cleanup_worker(tx, folder, cancel, generation);
      },
      [tx, generation](std::string error) {
        tx.send(worker::UpdateCacheCleaned{fail(std::move(error)), generation});
      });
}

void cancel_update_work(DesktopState& s) {
  if (s.update_cleaning) {
    // A cleanup stops between folders and still reports what it removed.
    s.update_cancel.set();
    s.update_status_text = "캐시 정리 취소 요청 중…";
    return;
  }
  // The other update jobs are joined here, so the GUI thread waits until the worker has noticed
  // its flag.
  cancel_update_job(s);
  s.update_status_text = "업데이트 작업을 취소했습니다.";
  s.update_progress = 0;
  set_page_status(s, kTabSettings, "업데이트 작업을 취소했습니다.");
}

void install_plan(DesktopState& s, bool rollback) {
  if (s.job_running || s.page.probe_running || s.tool_running || s.update_running) return;
  // Copied, so the state keeps its record for another attempt, and copied before
  // cancel_update_job, which drops the record when its files are gone.
  std::optional<Prepared> prepared = s.prepared_update;
  auto bundle = current_app_bundle_path();
  if (!bundle) {
    set_page_status(s, kTabSettings, bundle.error());
    return;
  }
  const fs::path data = update_data_folder(s);
  cancel_update_job(s);
  // All flags are set after cancel_update_job, which would clear them again, job_running included
  // once install_running is set.
  s.update_running = true;
  s.update_progress_active = true;
  s.install_running = true;
  s.job_running = true;
  s.update_progress = 0;
  s.update_cancel = CancelFlag();
  WorkerSender tx = s.worker_tx;
  const std::uint64_t generation = s.update_generation;
  if (!start_update_thread(
          s,
          [tx, request = InstallPlanRequest{*bundle, data, std::move(prepared), rollback},
           cancel = s.update_cancel,
           generation] { install_plan_worker(tx, request, cancel, generation); },
          [tx, generation](std::string error) {
            tx.send(worker::InstallPlanReady{fail(std::move(error)), generation});
          }))
    return;
  s.update_status_text = rollback ? "이전 앱 복원 준비 중…" : "앱 설치 준비 중…";
  set_page_status(s, kTabSettings, s.update_status_text);
}

// Continues an install after its pending step, but only when the number matches both the pending
// step and the current slot. Example: with step 7 pending, a message with 6 is ignored, and so is
// 7 once the slot has moved on to 8.
void install_step_done(DesktopState& s, std::uint64_t generation) {
  if (!s.pending_install_step || *s.pending_install_step != generation ||
      generation != s.update_generation)
    return;
  s.pending_install_step.reset();
  // Released first because install_plan refuses to start while job_running is set; it takes the
  // flag again itself.
  s.job_running = false;
  if (!s.page.probe_running && !s.tool_running && !s.update_running) install_plan(s, false);
}

}  // namespace

void cancel_update_job(DesktopState& s) {
  // Comes before the two resets below, which erase the evidence that job_running belongs to an
  // install.
  if (s.install_running || s.pending_install_step) s.job_running = false;
  s.pending_install_step.reset();
  s.install_running = false;
  // A state that was moved from holds no flag and no thread.
  if (s.update_thread.joinable()) s.update_cancel.set();
  // The flag is set before the join; otherwise the wait would last until the job ended by itself.
  join_finished(s.update_thread);
  ++s.update_generation;
  s.update_running = false;
  s.update_progress_active = false;
  s.update_cleaning = false;
  // A prepared update whose files are gone cannot be installed any more.
  if (s.prepared_update && (!exists_following_links(s.prepared_update->bundle) ||
                            !exists_following_links(s.prepared_update->package)))
    s.prepared_update.reset();
}

// Same order as the update slot: flag, join, new generation, cleared marks.
void cancel_tool_job(DesktopState& s) {
  if (s.tool_thread.joinable()) s.tool_cancel.set();
  join_finished(s.tool_thread);
  ++s.tool_generation;
  s.tool_running = false;
  s.tool_repairing = false;
}

std::string tool_download_base_url() {
  // A value that is not valid UTF-8 is passed over as if unset.
  if (auto value = env_value("ZELTA_BINARY_BASE_URL"); value && is_valid_utf8(*value))
    return *value;
  return std::string(kDefaultToolBaseUrl);
}

std::optional<Task> update_maintenance(DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::CheckTools:
      check_tools(s);
      break;
    case K::RepairTools:
      repair_tools_job(s, false, m.text());
      break;
    case K::RollbackTools:
      // The target is empty because tool_repair_worker does not use it for a rollback.
      repair_tools_job(s, true, "");
      break;
    case K::CancelToolWork:
      cancel_tool_work(s);
      break;
    case K::CheckForUpdate:
      check_for_update(s);
      break;
    case K::DownloadUpdate:
      download_update(s);
      break;
    case K::CleanUpdateCache:
      clean_update_cache_job(s);
      break;
    case K::CancelUpdateWork:
      cancel_update_work(s);
      break;
    case K::InstallUpdate:
      install_plan(s, false);
      break;
    case K::RollbackApp:
      install_plan(s, true);
      break;
    case K::InstallStepDone:
      // A negative number would wrap to a huge unsigned generation. A missing payload reads as 0
      // and then still has to match the pending step.
      if (m.number() >= 0) install_step_done(s, static_cast<std::uint64_t>(m.number()));
      break;
    default:
      return std::nullopt;
  }
  return Task::none();
}

// ---- thread bodies ----

void update_check_worker(WorkerSender sender, CancelFlag cancel, std::uint64_t generation) {
  sender.send(worker::UpdateChecked{check_for_update(update_manifest_url(), cancel), generation});
}

// The refusal travels as the job's ordinary result event, so the GUI side gets its one answer as
// from the other bodies.
void update_download_worker(WorkerSender sender, fs::path data_folder, CancelFlag cancel,
                            std::uint64_t generation) {
  (void)data_folder;
  (void)cancel;
  // Packages are built for macOS only; nothing is fetched here.
  sender.send(worker::UpdateDownloaded{fail("앱 업데이트 패키지 준비는 현재 macOS에서 지원합니다."),
                                       generation});
}

void update_cache_cleanup_worker(WorkerSender sender, fs::path data_folder, CancelFlag cancel,
                                 std::uint64_t generation) {
  sender.send(worker::UpdateCacheCleaned{clean_update_cache(data_folder, cancel), generation});
}

void install_plan_worker(WorkerSender sender, InstallPlanRequest request, CancelFlag cancel,
                         std::uint64_t generation) {
  // Adapts the view-based progress signature to a callback that takes an owned string; the text is
  // copied before the call returns.
  const AppProgress progress = [report = update_progress_callback(sender, generation)](
                                   std::string_view text, float fraction) {
    report(std::string(text), fraction);
  };
  // Wrapping the choice in a lambda lets each early return become the plan, so there is a single
  // send below for success and failure alike. It is called at once, so capturing by reference
  // holds.
  auto plan = [&]() -> Result<UpdatePlan> {
    if (request.rollback)
      return rollback_app_update(request.data_folder, request.bundle, cancel, progress);
    // Only an install needs a prepared update; a rollback has returned above without one.
    if (!request.prepared) return fail("검증된 업데이트를 먼저 다운로드해주세요.");
    // Example: the bundle "/data/new/App.app" gives the folder "/data/new" and the record
    // "/data/new/prepared.json". A bare "App.app" has no parent and is refused, as the record
    // would otherwise be looked for in the current directory.
    const fs::path folder = request.prepared->bundle.parent_path();
    if (folder.empty()) return fail("준비 기록 경로 오류");
    return install_prepared_update(request.data_folder, folder / "prepared.json", request.bundle,
                                   cancel, progress);
  }();
  sender.send(worker::InstallPlanReady{std::move(plan), generation});
}

void tool_check_worker(WorkerSender sender, CancelFlag cancel, std::uint64_t generation) {
  sender.send(worker::ToolsChecked{tool_health_rows(kMediaToolNames, cancel), generation});
}

void tool_repair_worker(WorkerSender sender, bool rollback, fs::path data_folder,
                        std::string target, CancelFlag cancel, std::uint64_t generation) {
  // A starting value only; both branches replace it before it is sent.
  Result<RepairReceipt> receipt = fail("");
  if (rollback) {
    receipt = rollback_tools(data_folder, cancel);
  } else {
    // Kept in a named local because the lambda below refers to it for as long as repair_tools
    // runs.
    const auto log = tool_log_callback(sender, generation);
    receipt = repair_tools(data_folder, target, tool_download_base_url(), cancel,
                           [&log](std::string_view stage) { log(std::string(stage)); });
  }
  sender.send(worker::ToolsRepaired{std::move(receipt), generation});
}

}  // namespace vlmr
