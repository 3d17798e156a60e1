#pragma once
// The Feedback form: what the user wrote, the report built from it for
// review, and the one send that runs only after the user confirmed it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop_state.h"
#include "app/message.h"
#include "app/task.h"
#include "foundation/result.h"
#include "report/error_report.h"

namespace vlmr {

using KeyLabel = std::pair<std::string_view, std::string_view>;

// The report kinds the form offers, in their order (key, Korean label).
inline constexpr std::array<KeyLabel, 3> kFeedbackKinds = {{
    {"bug", "오류·기능 문제"},
    {"feature", "개선·기능 제안"},
    {"other", "기타 의견"},
}};

// What a report can be about; the only keys `SetFeedbackSubject` accepts.
inline constexpr std::array<KeyLabel, 9> kFeedbackSubjects = {{
    {"auto", "자동 감지 · 최근 시도한 작업"},
    {"download", "YouTube 다운로드"},
    {"reference", "레퍼런스 · 구간 편집·내보내기"},
    {"convert", "Convert · 미디어 변환"},
    {"grid", "Grid Maker"},
    {"editor", "영상 미리보기·편집"},
    {"library", "Library"},
    {"settings", "Settings"},
    {"other", "기타 작업"},
}};

inline constexpr std::string_view kFeedbackSendingText = "피드백을 전송하고 있습니다…";
inline constexpr std::string_view kFeedbackCancelledText =
    "전송을 취소했습니다. 이미 보낸 요청은 서버에 도착했을 수 있습니다.";

// The text under the subject choice and the report's operation: the current
// job's title for "auto", the subject's label for the others, "기타 작업"
// for a key that is none of them.
std::string feedback_context_label(const DesktopState& state);

// The texts the report must not carry: every path the user worked with (in
// full and by its last component), the data folder, HOME and the links.
std::vector<std::string> feedback_needles(const DesktopState& state);

// Composes, checks and saves the report for review; nothing is sent. Fails
// with the state file's load error, the form's check text, the address
// refusal or the save error.
Result<FeedbackSubmission> build_feedback_submission(const DesktopState& state);

// Stops a running send and waits for its thread; its late result is dropped.
void cancel_feedback_send(DesktopState& state);

// The form's messages; none when `m` is not one of them.
std::optional<Task> update_feedback(DesktopState& state, const Message& m);

}  // namespace vlmr
