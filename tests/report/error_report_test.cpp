#include "report/error_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "foundation/json_io.h"
#include "http_stand_in.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using testing::HttpStandIn;
using testing::StandInReply;
using testing::StandInRequest;
using testing::TempDir;

constexpr const char* kOmitted = "[private line omitted]";

TEST(SanitizeReportText, RedactsNeedlesPathsAddressesAndCredentials) {
  const std::vector<std::string> needles = {"/home/mina", "/home/mina/shots/p1", ""};
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"\n", ""},
      {"a\r\nb\r\n", "a\nb"},
      {"x\ry", "xy"},
      {"project /home/mina/shots/p1 failed", "project [private] failed"},
      {"open /home/mina/shots/p1/a.mov", kOmitted},
      {"home is /home/mina", "home is [private]"},
      {"user mina at /srv/x", kOmitted},
      {"AUTHORIZATION: x", kOmitted},
      {"my TOKEN is x", kOmitted},
      {"tоken with a Cyrillic o", "tоken with a Cyrillic o"},
      {"mail mina@example.com", kOmitted},
      {"see https://example.com?token=1", kOmitted},
      {"C:\\Users\\mina", kOmitted},
      // Secrets named by other words lose their values, to the line's end;
      // the words before stay.
      {"retry DB_PASS=pw1 sig=pw1 -u bob:pw1 done", "retry DB_PASS=REDACTED"},
      {"retry -u bob:pw1 done", "retry -u REDACTED"},
      // A weak secret word names a value only before "=" or ":", and then
      // only its word.
      {"session ended, tests passing", "session ended, tests passing"},
      {"session: pw1, tests passing", "session: REDACTED tests passing"},
      {"tests passing, keyframes kept", "tests passing, keyframes kept"},
      {std::string(600, 'z'), std::string(512, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_report_text(c.in, needles, 100000), c.out);
  }
  std::string many;
  for (int i = 0; i < 200; ++i) many += "line\n";
  EXPECT_EQ(sanitize_report_text(many, {}, 100000), [] {
    std::string kept;
    for (int i = 0; i < 160; ++i) kept += i ? "\nline" : "line";
    return kept;
  }());
  EXPECT_EQ(sanitize_report_text(std::string(300, 'o'), {}, 256), std::string(256, 'o'));
  EXPECT_EQ(sanitize_report_text("가나다라", {}, 2), "가나");
}

TEST(ComposeErrorReport, FillsFixedFactsAndRedactsEveryApplicationText) {
  Health ffmpeg;
  ffmpeg.name = "ffmpeg";
  ffmpeg.available = true;
  ffmpeg.status = "ok";
  ffmpeg.version = "ffmpeg 6.0 built in /home/mina/build";
  Health ytdlp;
  ytdlp.name = "yt-dlp";
  ytdlp.status = std::string(200, 's');
  std::vector<std::string> log;
  for (int i = 0; i < 170; ++i) log.push_back("entry " + std::to_string(i));
  log.back() = "token=abc";
  const auto report = compose_error_report("convert /home/mina/a.mov", "failed at /home/mina", log,
                                           "note", "steps", {ffmpeg, ytdlp}, {"/home/mina"});
  EXPECT_EQ(report.operation, kOmitted);
  EXPECT_EQ(report.error_message, "failed at [private]");
  EXPECT_TRUE(report.stderr_tail.starts_with("entry 10\n"));
  EXPECT_TRUE(report.stderr_tail.ends_with("\n[private line omitted]"));
  EXPECT_EQ(report.helper_versions.at("ffmpeg").version, kOmitted);
  EXPECT_EQ(report.helper_versions.at("ytdlp").status, std::string(128, 's'));
  EXPECT_EQ(report.helper_versions.at("oiio"), (HelperVersion{false, "unchecked", ""}));
  EXPECT_EQ(report.created_at.size(), 24u);
  const std::string json = dump_json(error_report_to_value(report));
  EXPECT_TRUE(
      json.starts_with(R"({"schemaVersion":1,"appName":"VLMR Encoder Brisa","appVersion":"2.0.8",)"
                       R"("platform":"linux","arch":"x64","category":"bug","contact":"",)"
                       R"("diagnosticsIncluded":true,"operation")"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("helperVersions":{"deno":)"));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("mina")));
}

TEST(ValidateFeedbackForm, ChecksInOrderAndStoresTheUsersTexts) {
  const ErrorReport composed = compose_error_report("op", "err", {"log"}, "", "", {}, {});
  const std::string note_4096(4096, 'n');
  struct Case {
    std::string category, note, steps, contact;
    const char* error;
  };
  const Case cases[] = {
      {"Bug", "x", "", "", "제보 유형을 선택해주세요."},
      {"bug", " \n\t ", "", "", "어떤 문제나 제안인지 내용을 적어주세요."},
      {"bug", note_4096 + " ", "", "", "입력은 4096자 이내로 적어주세요."},
      {"bug", "x", std::string(4097, 's'), "", "입력은 4096자 이내로 적어주세요."},
      {"bug", "x", "", std::string(257, 'c'), "입력은 256자 이내로 적어주세요."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(
        validate_feedback_form(composed, c.category, c.note, c.steps, c.contact, true).error(),
        c.error);
  }
  auto kept =
      validate_feedback_form(composed, "feature", "  /home/me/file  ", note_4096, " a@b.c ", false);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->category, "feature");
  EXPECT_EQ(kept->note, "/home/me/file");
  EXPECT_EQ(kept->contact, "a@b.c");
  EXPECT_FALSE(kept->diagnostics_included);
  EXPECT_EQ(kept->error_message, "");
  EXPECT_EQ(kept->stderr_tail, "");
  EXPECT_TRUE(kept->helper_versions.empty());
  EXPECT_EQ(kept->operation, "op");
}

TEST(SaveErrorReport, NewPrivateFileAfterTheAddressCheck) {
  TempDir data;
  const ErrorReport report = compose_error_report("op", "", {}, "", "", {}, {});
  const std::pair<const char*, const char*> refused[] = {
      {"https://me@r.example/api", "오류 보고서에는 HTTPS 또는 로컬 테스트 주소가 필요합니다."},
      {"http://localhost/api", "오류 보고서에는 HTTPS 또는 로컬 테스트 주소가 필요합니다."},
      {"http://10.0.0.1/api", "오류 보고서에는 HTTPS 또는 로컬 테스트 주소가 필요합니다."},
      {"", "오류 보고서에는 HTTPS 또는 로컬 테스트 주소가 필요합니다."},
      {"https://r.example/api?", "오류 보고서 주소에는 쿼리를 사용할 수 없습니다."},
  };
  for (const auto& [url, error] : refused)
    EXPECT_EQ(save_error_report(report, data.path(), url).error(), error);
  EXPECT_FALSE(fs::exists(data / "error-reports"));

  auto saved = save_error_report(report, data.path(), "HTTPS://R.example/api/error-reports");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->endpoint, "https://r.example/api/error-reports");
  EXPECT_EQ(saved->saved_path.parent_path(), data / "error-reports");
  EXPECT_EQ(testing::read_file(saved->saved_path), saved->preview_json);
  struct stat st;
  ASSERT_EQ(::stat(saved->saved_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data / "error-reports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = save_error_report(report, data.path(), "https://r.example/api");
  ASSERT_TRUE(second);
  EXPECT_NE(second->saved_path, saved->saved_path);

  TempDir linked;
  fs::create_directory_symlink(data / "error-reports", linked / "error-reports");
  EXPECT_EQ(save_error_report(report, linked.path(), "https://r.example/api").error(),
            "보고서 폴더가 링크입니다.");
}

TEST(SendErrorReport, AcceptanceRuleAgainstTheService) {
  HttpStandIn server([](const StandInRequest& request) {
    const std::string& t = request.target;
    if (t == "/ok") return StandInReply::text(200, "OK", R"({"ok":true,"reportId":"r-1"})");
    if (t == "/id") return StandInReply::text(201, "Created", R"({"reportId":5,"id":"x"})");
    if (t == "/plain-id")
      return StandInReply::text(200, "OK", R"({"id":")" + std::string(200, 'i') + R"("})");
    if (t == "/204") return StandInReply::text(204, "No Content");
    if (t == "/no") return StandInReply::text(200, "OK", R"({"success":false})");
    if (t == "/array") return StandInReply::text(200, "OK", "[]");
    if (t == "/empty") return StandInReply::text(200, "OK", "");
    if (t == "/302") return StandInReply::redirect("/ok");
    if (t == "/big") return StandInReply::text(200, "OK", "{}" + std::string(16383, ' '));
    if (t == "/exact") return StandInReply::text(200, "OK", "{}" + std::string(16382, ' '));
    return StandInReply::text(500, "Internal Server Error");
  });
  TempDir data;
  const ErrorReport report = compose_error_report("op", "", {}, "", "", {}, {});
  const auto send = [&](const std::string& path) {
    auto saved = save_error_report(report, data.path(), server.url(path));
    EXPECT_TRUE(saved);
    return send_error_report(*saved, CancelFlag{});
  };
  auto ok = send("/ok");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->report_id, "r-1");
  const auto request = server.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("user-agent"), "VLMR-Encoder-Brisa/2.0.8");
  EXPECT_EQ(request.body, dump_json(error_report_to_value(report)));
  EXPECT_EQ(request.headers.count("expect"), 0u);

  EXPECT_EQ(send("/id")->report_id, std::nullopt);
  EXPECT_EQ(send("/plain-id")->report_id, std::string(128, 'i'));
  EXPECT_EQ(send("/204")->status, 204);
  EXPECT_TRUE(send("/exact"));
  const std::pair<const char*, const char*> refused[] = {
      {"/no", "서버가 오류 보고서를 접수하지 않았습니다."},
      {"/array", "서버가 오류 보고서를 접수하지 않았습니다."},
      {"/empty", "서버에서 보고서 접수 확인을 받지 못했습니다."},
      {"/302", "오류 보고서 전송 HTTP 302"},
      {"/500", "오류 보고서 전송 HTTP 500"},
      {"/big", "오류 보고서 서버 응답이 너무 큽니다."},
  };
  for (const auto& [path, error] : refused) EXPECT_EQ(send(path).error(), error) << path;
}

TEST(SendErrorReport, CancelWhileTheServiceDelays) {
  HttpStandIn server([](const StandInRequest&) {
    StandInReply reply = StandInReply::text(200, "OK", "{}");
    reply.delay_head = std::chrono::minutes(5);
    return reply;
  });
  TempDir data;
  auto saved = save_error_report(compose_error_report("op", "", {}, "", "", {}, {}), data.path(),
                                 server.url("/slow"));
  ASSERT_TRUE(saved);
  CancelFlag cancel;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_error_report(*saved, cancel).error(),
            "전송을 취소했습니다. 이미 보낸 요청은 서버에 도착했을 수 있습니다.");
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vlmr
