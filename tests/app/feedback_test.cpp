#include "app/feedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/app_test_support.h"
#include "http_stand_in.h"

namespace vlmr {
namespace {
namespace fs = std::filesystem;
using K = MessageKind;
using testing::HttpStandIn;
using testing::ScopedEnv;
using testing::StandInReply;
using testing::StandInRequest;
using testing::TempDir;

void send(DesktopState& s, Message m) { (void)update_app(s, std::move(m)); }
void edit_text(DesktopState& s, std::string text) {
  send(s, message_text(K::FeedbackTextEdited, std::move(text)));
}

std::size_t saved_reports(const fs::path& data) {
  if (!fs::exists(data / "error-reports")) return 0;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(data / "error-reports"), fs::directory_iterator()));
}

// A booted state with the report service pointed at `url`.
struct Form {
  TempDir dir;
  ScopedEnv endpoint;
  DesktopState s;
  explicit Form(std::string url = "https://reports.test/api/error-reports")
      : endpoint("VLMR_ERROR_REPORT_URL", std::move(url)), s(testing::boot_in(dir.path())) {}
  ~Form() { cancel_all_work(s); }
  void prepare(std::string text = "레퍼런스 다운로드가 실패해요") {
    edit_text(s, std::move(text));
    send(s, Message(K::PrepareFeedback));
  }
};

TEST(FeedbackForm, PreparationChecksTheFormInOrder) {
  std::string korean_4096, korean_4097;
  for (int i = 0; i < 4096; ++i) korean_4096 += "é";
  korean_4097 = korean_4096 + "é";
  struct Case {
    std::string category, text, steps, contact, status;
  } cases[] = {
      {"nope", std::string(5000, 'x'), "", "", "제보 유형을 선택해주세요."},
      {"Bug", "text", "", "", "제보 유형을 선택해주세요."},
      {"bug", " \n\t ", "", "", "어떤 문제나 제안인지 내용을 적어주세요."},
      {"bug", korean_4097, "", "", "입력은 4096자 이내로 적어주세요."},
      {"feature", korean_4096, korean_4097, "", "입력은 4096자 이내로 적어주세요."},
      {"other", "ok", "", std::string(257, 'a'), "입력은 256자 이내로 적어주세요."},
      {"bug", korean_4096, korean_4096, std::string(256, 'a'), ""},
  };
  for (const Case& c : cases) {
    Form f;
    send(f.s, Message(K::SetFeedbackCategory, Choice{c.category, "label"}));
    edit_text(f.s, c.text);
    send(f.s, message_text(K::FeedbackStepsEdited, c.steps));
    send(f.s, message_text(K::FeedbackContactChanged, c.contact));
    send(f.s, Message(K::PrepareFeedback));
    EXPECT_EQ(f.s.feedback_status, c.status) << c.category << " " << c.text.size();
    EXPECT_EQ(f.s.feedback_report.has_value(), c.status.empty());
    EXPECT_EQ(saved_reports(f.dir.path()), c.status.empty() ? 1u : 0u);
    EXPECT_TRUE(f.s.show_job_log);
  }
}

TEST(FeedbackForm, AStateFileThatFailedToLoadFailsThePreparationWithItsError) {
  Form f;
  f.s.store = std::string("state.json을 읽지 못했습니다: 잘못된 JSON");
  f.prepare();
  EXPECT_EQ(f.s.feedback_status, "state.json을 읽지 못했습니다: 잘못된 JSON");
  EXPECT_FALSE(f.s.feedback_report);
}

TEST(FeedbackForm, AnUnencryptedRemoteAddressIsRefusedAndNothingIsWritten) {
  Form f("http://reports.example.com/api/error-reports");
  f.prepare();
  EXPECT_EQ(f.s.feedback_status, "오류 보고서에는 HTTPS 또는 로컬 테스트 주소가 필요합니다.");
  EXPECT_FALSE(f.s.feedback_report);
  EXPECT_EQ(saved_reports(f.dir.path()), 0u);
}

TEST(FeedbackForm, ThePreparedReportHidesPrivatePathsAndOpensTheFeedbackTab) {
  TempDir home;
  const fs::path home_path = home.path() / "alice";
  ScopedEnv home_env("HOME", home_path.string());
  Form f;
  f.s.page.inputs = {"/media/shots/secret_take_07.mov"};
  f.s.log_lines = {"캐시 위치 " + home_path.string(), "alice 님의 작업",
                   "secret_take_07.mov 인코딩 실패"};
  f.s.failure_context = std::pair(std::string("Convert"), std::string("인코딩 실패"));
  f.s.page.status_line = "클립보드에 복사했습니다.";
  f.s.tab = kTabLogs;
  send(f.s, message_text(K::FeedbackContactChanged, "  me@example.com "));
  send(f.s, message_text(K::FeedbackStepsEdited, "  1. 시작  "));
  f.prepare("  " + home_path.string() + " 에서 실패  ");
  ASSERT_TRUE(f.s.feedback_report) << f.s.feedback_status;
  const ErrorReport& r = f.s.feedback_report->report;
  EXPECT_EQ(r.stderr_tail, "캐시 위치 [private]\n[private] 님의 작업\n[private] 인코딩 실패");
  EXPECT_EQ(r.error_message, "인코딩 실패");
  // What the user typed leaves as typed (trimmed); the page says so.
  EXPECT_EQ(r.note, home_path.string() + " 에서 실패");
  EXPECT_EQ(r.steps, "1. 시작");
  EXPECT_EQ(r.contact, "me@example.com");
  EXPECT_EQ(r.operation, "Convert · 영상 변환 · H.264 · MP4");
  EXPECT_EQ(f.s.tab, kTabFeedback);
  EXPECT_TRUE(f.s.feedback_status.empty());
  // The preview is exactly the saved file.
  EXPECT_EQ(testing::read_file(f.s.feedback_report->saved_path), f.s.feedback_report->preview_json);
  EXPECT_EQ(f.s.feedback_report->saved_path.parent_path(), f.dir.path() / "error-reports");

  // Without diagnostics the error and the log stay home.
  send(f.s, message_flag(K::SetAttachDiagnostics, false));
  EXPECT_FALSE(f.s.feedback_report);
  send(f.s, Message(K::PrepareFeedback));
  ASSERT_TRUE(f.s.feedback_report);
  EXPECT_EQ(f.s.feedback_report->report.stderr_tail, "");
  EXPECT_EQ(f.s.feedback_report->report.error_message, "");
  EXPECT_FALSE(f.s.feedback_report->report.diagnostics_included);
}

// The report's recent error is a failure's text: a success on the status
// line is no error, and without a failure the field is empty.
TEST(FeedbackForm, TheRecentErrorIsAFailureNeverAStatusLine) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::string status, expected;
  };
  for (const Case& c :
       {Case{"success only", {}, "클립보드에 복사했습니다.", ""},
        Case{"failure then success", "인코딩 실패", "설정 저장 완료", "인코딩 실패"},
        Case{"nothing", {}, "", ""}}) {
    SCOPED_TRACE(c.name);
    Form f;
    if (c.failure) f.s.failure_context = std::pair(std::string("Convert"), *c.failure);
    f.s.page.status_line = c.status;
    f.prepare();
    ASSERT_TRUE(f.s.feedback_report) << f.s.feedback_status;
    EXPECT_EQ(f.s.feedback_report->report.error_message, c.expected);
  }
}

TEST(FeedbackForm, TheSubjectNamesTheReportsOperation) {
  Form f;
  f.s.job_title = "Grid Maker · 그리드 영상 제작 · GIF";
  EXPECT_EQ(feedback_context_label(f.s), "Grid Maker · 그리드 영상 제작 · GIF");
  send(f.s, Message(K::SetFeedbackSubject, Choice{"Settings", "Settings"}));
  EXPECT_EQ(f.s.feedback_subject, "auto");
  send(f.s, Message(K::SetFeedbackSubject, Choice{"reference", "x"}));
  EXPECT_EQ(f.s.feedback_subject, "reference");
  EXPECT_EQ(feedback_context_label(f.s), "레퍼런스 · 구간 편집·내보내기");
  f.prepare();
  ASSERT_TRUE(f.s.feedback_report);
  EXPECT_EQ(f.s.feedback_report->report.operation, "레퍼런스 · 구간 편집·내보내기");
  f.s.feedback_subject = "unknown";
  EXPECT_EQ(feedback_context_label(f.s), "기타 작업");
}

TEST(FeedbackForm, EditsLeaveTheReviewAndOnlyTheyEmptyTheNotice) {
  Form f;
  f.prepare();
  ASSERT_TRUE(f.s.feedback_report);
  // A cursor move sends the same text: the review still ends.
  send(f.s, message_flag(K::SetFeedbackReviewed, true));
  f.s.feedback_status = "notice";
  edit_text(f.s, f.s.feedback_text);
  EXPECT_FALSE(f.s.feedback_report);
  EXPECT_FALSE(f.s.feedback_reviewed);
  EXPECT_EQ(f.s.feedback_status, "");
  send(f.s, Message(K::SubmitFeedback));
  EXPECT_FALSE(f.s.feedback_sending);

  // Discarding keeps the notice.
  for (K kind : {K::DiscardFeedbackPreview, K::SetFeedbackText, K::SetFeedbackSteps}) {
    send(f.s, Message(K::PrepareFeedback));
    send(f.s, message_flag(K::SetFeedbackReviewed, true));
    f.s.feedback_status = "notice";
    send(f.s, kind == K::DiscardFeedbackPreview ? Message(kind) : message_text(kind, "새 내용"));
    EXPECT_FALSE(f.s.feedback_report) << message_kind_name(kind);
    EXPECT_FALSE(f.s.feedback_reviewed);
    EXPECT_EQ(f.s.feedback_status, "notice");
  }
  EXPECT_EQ(f.s.feedback_text, "새 내용");
  EXPECT_EQ(f.s.feedback_steps, "새 내용");

  // A failed preparation keeps the earlier report.
  send(f.s, Message(K::PrepareFeedback));
  ASSERT_TRUE(f.s.feedback_report);
  f.s.feedback_category = "none";
  send(f.s, Message(K::PrepareFeedback));
  EXPECT_TRUE(f.s.feedback_report);
  EXPECT_EQ(f.s.feedback_status, "제보 유형을 선택해주세요.");
}

TEST(FeedbackForm, ASendStartsOnlyAfterConfirmationAndShowsTheServicesId) {
  std::atomic<int> posts = 0;
  HttpStandIn server([&](const StandInRequest& request) {
    if (request.method == "POST" && request.target == "/api/error-reports") ++posts;
    return StandInReply::text(200, "OK", R"({"ok":true,"reportId":"r-7"})");
  });
  Form f(server.url("/api/error-reports"));
  f.prepare();
  ASSERT_TRUE(f.s.feedback_report) << f.s.feedback_status;
  send(f.s, Message(K::SubmitFeedback));
  EXPECT_FALSE(f.s.feedback_sending);
  send(f.s, message_flag(K::SetFeedbackReviewed, true));
  send(f.s, Message(K::SubmitFeedback));
  EXPECT_TRUE(f.s.feedback_sending);
  EXPECT_EQ(f.s.feedback_status, "피드백을 전송하고 있습니다…");
  // Form edits wait for the send.
  edit_text(f.s, "다른 내용");
  send(f.s, Message(K::SetFeedbackCategory, Choice{"feature", "x"}));
  EXPECT_EQ(f.s.feedback_text, "레퍼런스 다운로드가 실패해요");
  EXPECT_EQ(f.s.feedback_category, "bug");
  ASSERT_TRUE(testing::pump_until(f.s, [&] { return !f.s.feedback_sending; }));
  EXPECT_EQ(f.s.feedback_status, "피드백 접수 완료 · r-7");
  EXPECT_FALSE(f.s.feedback_reviewed);
  EXPECT_TRUE(f.s.feedback_report);
  EXPECT_EQ(posts.load(), 1);
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["note"], "레퍼런스 다운로드가 실패해요");
  // A second send needs a new confirmation.
  send(f.s, Message(K::SubmitFeedback));
  EXPECT_FALSE(f.s.feedback_sending);
}

TEST(FeedbackForm, CancelStopsTheSendAndDropsItsLateResult) {
  HttpStandIn server([](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK", R"({"reportId":"late"})");
    reply.delay_head = std::chrono::seconds(30);
    return reply;
  });
  Form f(server.url("/api/error-reports"));
  // With nothing running the cancel still answers.
  send(f.s, message_flag(K::SetFeedbackReviewed, true));
  send(f.s, Message(K::CancelFeedbackSend));
  EXPECT_EQ(f.s.feedback_status,
            "전송을 취소했습니다. 이미 보낸 요청은 서버에 도착했을 수 있습니다.");
  EXPECT_FALSE(f.s.feedback_reviewed);

  f.prepare();
  send(f.s, message_flag(K::SetFeedbackReviewed, true));
  send(f.s, Message(K::SubmitFeedback));
  ASSERT_TRUE(f.s.feedback_sending);
  // Text set from outside applies during the send; the copy being sent
  // goes on.
  send(f.s, message_text(K::SetFeedbackText, "바뀐 내용"));
  EXPECT_EQ(f.s.feedback_text, "바뀐 내용");
  EXPECT_FALSE(f.s.feedback_report);
  EXPECT_TRUE(f.s.feedback_sending);
  const auto generation = f.s.feedback_generation;
  send(f.s, Message(K::CancelFeedbackSend));
  EXPECT_FALSE(f.s.feedback_sending);
  EXPECT_FALSE(f.s.feedback_thread.joinable());
  EXPECT_EQ(f.s.feedback_generation, generation + 1);
  EXPECT_EQ(f.s.feedback_status,
            "전송을 취소했습니다. 이미 보낸 요청은 서버에 도착했을 수 있습니다.");
  // The cancelled worker's own event arrives late and changes nothing.
  send(f.s, Message(K::Tick));
  EXPECT_EQ(f.s.feedback_status,
            "전송을 취소했습니다. 이미 보낸 요청은 서버에 도착했을 수 있습니다.");
}

TEST(FeedbackForm, AJobStartDropsThePreparedReport) {
  Form f;
  f.prepare();
  ASSERT_TRUE(f.s.feedback_report);
  send(f.s, message_flag(K::SetFeedbackReviewed, true));
  send(f.s, Message(K::DetectScenes));
  EXPECT_FALSE(f.s.feedback_report);
  EXPECT_FALSE(f.s.feedback_reviewed);
  f.s.job_running = false;
}

}  // namespace
}  // namespace vlmr
