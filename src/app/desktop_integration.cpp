/*
 * Carries out the desktop-side actions of the window: opening files and folders, copying text and
 * GIFs, choosing the output folder, clearing the log and saving a diagnostic report.
 * update_desktop_integration receives each message, changes the shared DesktopState and returns a
 * task for work that goes on outside it, such as a dialog or a clipboard copy. Failures end as
 * text on the status line. A diagnostic report takes two messages: the first builds the content
 * and opens a dialog, the second writes that content to the chosen path.
 */
#include "app/desktop_integration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/dialogs.h"
#include "app/status.h"
#include "app/workflow_options.h"
#include "files/file_publish.h"
#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/text.h"
#include "report/diagnostics.h"
#include "toolrun/process.h"

namespace vlmr {
namespace fs = std::filesystem;

namespace {

using K = MessageKind;

constexpr std::uint64_t kGifClipboardLimit = 268435456;

// A path sent as a path or as its text.
fs::path payload_path(const Message& m) { return m.path() ? *m.path() : fs::path(m.text()); }

Status open_with_desktop(const fs::path& target) {
  return spawn_unwaited("xdg-open", {target.native()});
}

// Success leaves the status line as it was.
void show_failure(DesktopState& s, const Status& status) {
  if (!status) set_status(s, status.error());
}

// The caller has already changed the folder in the state; a failed save is reported, and the new
// value is not taken back here.
void save_output_dir(DesktopState& s) {
  if (auto saved = persist_settings(s); !saved) set_status(s, saved.error());
}

// The report is built and turned into text before the dialog opens, so it describes the moment of
// the request, not the moment a path is chosen.
Task save_diagnostic_report(DesktopState& s) {
  const nlohmann::json bundle = build_diagnostic_bundle(diagnostic_facts(s));
  return Task::open_dialog(diagnostic_report_dialog(s.language, dump_json(bundle, 2)));
}

void write_diagnostic_report(DesktopState& s, const Message& m) {
  const auto* target = std::get_if<ReportTarget>(&m.payload);
  // Without a chosen path nothing is written and the status line stays unchanged.
  if (!target || !target->path) return;
  // The dialog carried the report as text, while the writer takes a JSON value, so it is parsed
  // again.
  auto payload = parse_json(target->content);
  if (!payload) {
    set_status(s, fmt::format("진단 보고서 저장 실패: {}", payload.error()));
    return;
  }
  if (auto written = write_cli_bug_bundle(*target->path, {}, *payload); !written) {
    set_status(s, fmt::format("진단 보고서 저장 실패: {}", written.error()));
    return;
  }
  // A Linux path may hold bytes that are not UTF-8, so it is converted for display only.
  set_status(s, fmt::format("진단 보고서 저장: {}", utf8_lossy(target->path->native())));
}

}  // namespace

Status open_path(const fs::path& path) {
  std::error_code error;
  // canonical fails for a path that does not exist, so that is reported here; otherwise the opener
  // gets an absolute path with links resolved.
  const fs::path canonical = fs::canonical(path, error);
  if (error) return fail(io_error_text(error));
  return open_with_desktop(canonical);
}

Status reveal_in_folder(const fs::path& path) {
  struct stat st;
  // stat follows links: a link to a folder counts as a folder and is opened itself, while for a
  // link to a file the folder holding the link is opened.
  if (::stat(path.c_str(), &st) != 0) return fail("파일 또는 폴더가 없습니다.");
  fs::path target = path;
  if (!S_ISDIR(st.st_mode)) {
    // "/out/a.gif" gives "/out"; a bare "a.gif" has an empty parent and is refused below.
    target = path.parent_path();
    if (target.empty()) return fail("상위 폴더가 없습니다.");
  }
  // The opener gets an absolute path, so no name can pass for an option.
  std::error_code error;
  fs::path canonical = fs::canonical(target, error);
  if (error) return fail(io_error_text(error));
  return open_with_desktop(canonical);
}

Result<Task> copy_gif_to_clipboard(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // "A.GIF" passes; a name without a dot, or one like ".gif" whose only dot comes first, does not.
  if (dot == std::string::npos || dot == 0 || ascii_lower(name.substr(dot + 1)) != "gif")
    return fail("GIF 파일만 복사할 수 있습니다.");
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return fail(io_error_text(error));
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_io_error_text());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The text is taken before the close, which may itself change errno.
    std::string text = last_io_error_text();
    ::close(fd);
    return fail(std::move(text));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kGifClipboardLimit) {
    ::close(fd);
    return fail("GIF 파일이 없거나 256MB를 초과합니다.");
  }
  auto content = read_up_to(fd, kGifClipboardLimit);
  ::close(fd);
  if (!content) return std::move(content).take_error();
  // Checked again on the bytes read, because the file may have grown since fstat measured it.
  if (content->size() > kGifClipboardLimit) return fail("GIF 파일이 없거나 256MB를 초과합니다.");
  // Content shorter than six bytes gives a shorter signature, which matches neither.
  const std::string_view signature = std::string_view(*content).substr(0, 6);
  if (signature != "GIF87a" && signature != "GIF89a") return fail("유효한 GIF 파일이 아닙니다.");
  return Task::copy_file(absolute, std::move(*content));
}

// Gathers the facts from the state without changing it; the release check and the result path are
// filled in only when the state has them.
DiagnosticFacts diagnostic_facts(const DesktopState& s) {
  DiagnosticFacts f;
  f.install_report = s.install_report;
  f.busy = s.job_running;
  f.tool_rows = s.tool_rows;
  f.inputs = s.page.inputs;
  f.status_line = s.page.status_line;
  f.options = snapshot_workflow_options(s);
  f.output_dir = s.default_output_dir;
  f.prepared_update = s.prepared_update;
  f.job_progress = s.page.job_progress;
  if (s.release_check) f.release_check.emplace(*s.release_check);
  f.workspace_tab = s.active_workspace;
  f.log_lines = s.log_lines;
  if (s.page.save_location) f.result_path = fs::path(*s.page.save_location);
  return f;
}

Task update_desktop_integration(DesktopState& s, const Message& m) {
  switch (m.kind) {
    case K::OpenOutputFolder:
      if (s.page.save_location) show_failure(s, reveal_in_folder(*s.page.save_location));
      return Task::none();
    case K::ChooseDefaultOutputDir:
      return Task::open_dialog(output_folder_dialog(s.language));
    case K::DefaultOutputDirChosen:
      if (!m.path()) return Task::none();
      s.default_output_dir = *m.path();
      save_output_dir(s);
      return Task::none();
    case K::ClearDefaultOutputDir:
      s.default_output_dir.reset();
      save_output_dir(s);
      return Task::none();
    case K::ClearSaveLocation:
      s.page.save_location.reset();
      s.page.custom_save_location = false;
      return Task::none();
    case K::OpenFile:
      s.open_item_menu.reset();
      show_failure(s, open_path(payload_path(m)));
      return Task::none();
    case K::CopyText:
      set_status(s, "클립보드에 복사했습니다.");
      return Task::copy_text(m.text());
    case K::CopyGif: {
      auto copied = copy_gif_to_clipboard(payload_path(m));
      if (!copied) {
        set_status(s, copied.error());
        return Task::none();
      }
      // By now the file has been read and checked; the copying itself is left to the returned
      // task.
      set_status(s, "GIF 파일을 클립보드에 복사했습니다.");
      return std::move(*copied);
    }
    case K::RevealInFolder:
      show_failure(s, reveal_in_folder(payload_path(m)));
      return Task::none();
    case K::ClearLog:
      s.log_lines.clear();
      s.log_remarks = 0;
      return Task::none();
    case K::SaveDiagnosticReport:
      return save_diagnostic_report(s);
    case K::DiagnosticReportPathChosen:
      write_diagnostic_report(s, m);
      return Task::none();
    default:
      return Task::none();
  }
}

}  // namespace vlmr
