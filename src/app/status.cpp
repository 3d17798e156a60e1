/*
 * Keeps the message a page shows and the running log in step. The status setters end in
 * set_page_status, which stores the text with the loaded workspace, with a workspace set aside, or
 * in the one notice the other pages share, and then passes it to the log. The log folds runs of
 * tool remarks into one counting line and trims from the front before it appends.
 */
#include "app/status.h"

#include <fmt/format.h>

#include "toolrun/ffmpeg_lines.h"

namespace vlmr {

namespace {

std::string tool_remarks_line(std::size_t count) {
  return fmt::format("도구 참고 메시지 {}줄 (오류 아님)", count);
}

}  // namespace

void append_log_line(DesktopState& state, std::string text) {
  // A tool's remarks (the scaler's note on each conversion it sets up)
  // would crowd the program's own lines and the errors out of the log: a
  // run of them is one line that counts them.
  if (is_tool_remark(text)) {
    // back() is undefined on an empty log, so a log emptied elsewhere starts a new counting line
    // even if the count is above 0. Otherwise a third remark in a row rewrites the line from 2 to
    // 3.
    if (state.log_remarks > 0 && !state.log_lines.empty()) {
      state.log_lines.back() = tool_remarks_line(++state.log_remarks);
      return;
    }
    text = tool_remarks_line(state.log_remarks = 1);
  } else {
    state.log_remarks = 0;
  }
  // Room is made before the append: with a limit of 100 and 100 lines held, 100 - 100 + 1 = 1 line
  // goes.
  if (state.log_lines.size() >= kLogLineLimit)
    state.log_lines.erase(
        state.log_lines.begin(),
        state.log_lines.begin() +
            static_cast<std::ptrdiff_t>(state.log_lines.size() - kLogLineLimit + 1));
  state.log_lines.push_back(std::move(text));
}

void set_status(DesktopState& state, std::string text) {
  // A workflow page shown is the loaded one.
  set_page_status(state, state.tab <= kTabReference ? state.active_workspace : state.tab,
                  std::move(text));
}

void set_page_status(DesktopState& state, std::uint8_t tab, std::string text) {
  if (tab == state.active_workspace) {
    state.page.status_line = text;
  } else if (tab <= kTabReference) {
    if (auto it = state.workspaces.find(tab); it != state.workspaces.end())
      it->second.status_line = text;
  } else {
    // One slot serves these pages, so a newer notice for another page replaces this one.
    state.notice = text;
    state.notice_tab = tab;
  }
  append_log_line(state, std::move(text));
}

void route_job_status(DesktopState& state, std::string text) {
  set_page_status(
      state, state.job_workspace == kNoWorkspace ? state.active_workspace : state.job_workspace,
      std::move(text));
}

std::string_view page_notice(const DesktopState& state, std::uint8_t tab) {
  return tab > kTabReference && state.notice_tab == tab ? std::string_view(state.notice)
                                                        : std::string_view();
}

std::string install_report_message(std::string_view status, std::string_view version,
                                   const std::optional<std::string>& error) {
  if (status == "failed") return fmt::format("앱 설치 실패: {}", error.value_or("알 수 없는 오류"));
  if (status == "intent") return "앱 설치 결과 확인 중…";
  if (status == "restored" || status == "recovered")
    return fmt::format("VLMR Encoder {} 복원 완료", version);
  if (status == "installed") return fmt::format("VLMR Encoder {} 설치 완료", version);
  if (status == "rolled-back")
    return fmt::format("새 앱을 시작하지 못해 VLMR Encoder {}로 복원했습니다.", version);
  return "";
}

}  // namespace vlmr
