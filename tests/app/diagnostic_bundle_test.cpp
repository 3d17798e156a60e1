#include "app/pages/diagnostic_bundle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "secret_forms.h"

namespace vlmr {
namespace {

TEST(DiagnosticBundle, EmptyStateValues) {
  DiagnosticFacts facts;
  facts.options = default_preset_options();
  facts.job_progress = std::nanf("");
  const nlohmann::json b = build_diagnostic_bundle(facts);
  EXPECT_EQ(b["inputs"], nlohmann::json::array());
  EXPECT_TRUE(b["attachments"]["input"].is_null());
  EXPECT_TRUE(b["attachments"]["output"].is_null());
  EXPECT_EQ(b["attachments"]["logs"], "");
  EXPECT_TRUE(b["releaseCheck"].is_null());
  EXPECT_TRUE(b["progress"].is_null());
  EXPECT_EQ(b["reproSteps"], "");
  EXPECT_EQ(b["note"], "");
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["source"], "native-gui");
  EXPECT_TRUE(b["options"].is_object());
}

TEST(DiagnosticBundle, ChecksToolsAndPaths) {
  DiagnosticFacts facts;
  facts.options = default_preset_options();
  facts.release_check = std::string("offline");
  facts.workspace_tab = 2;
  facts.job_progress = 0.5f;
  facts.inputs = {"/m/a\xff.mov"};
  facts.output_dir = std::filesystem::path("/out");
  facts.tool_rows.push_back(Health{.name = "ffmpeg"});
  nlohmann::json b = build_diagnostic_bundle(facts);
  EXPECT_EQ(b["releaseCheck"], nlohmann::json({{"Err", "offline"}}));
  EXPECT_EQ(b["workflow"], "레퍼런스");
  EXPECT_DOUBLE_EQ(b["progress"].get<double>(), 0.5);
  EXPECT_EQ(b["inputs"][0], "/m/a\xef\xbf\xbd.mov");
  EXPECT_EQ(b["outputDirectory"], "/out");
  EXPECT_EQ(b["helperVersions"][0]["name"], "ffmpeg");
  facts.release_check = UpdateStatus{};
  b = build_diagnostic_bundle(facts);
  ASSERT_TRUE(b["releaseCheck"].contains("Ok"));
  EXPECT_EQ(b["releaseCheck"].size(), 1u);
}

TEST(DiagnosticBundle, KeepsNoSecret) {
  DiagnosticFacts facts;
  facts.options = default_preset_options();
  facts.status_line = "실패: token=t0k3n";
  facts.log_lines = {"ffmpeg -i rtsp://admin:hunter2@cam/live",
                     "Authorization: Bearer abc9",
                     "-----BEGIN PRIVATE KEY-----",
                     "MIIEpr1v",
                     "-----END PRIVATE KEY-----",
                     "password:",
                     "  p4ss"};
  facts.inputs = {"ftp://me:s3cret@files.example/a.mov"};
  const std::string text = build_diagnostic_bundle(facts).dump();
  for (const char* secret : {"t0k3n", "hunter2", "admin", "abc9", "s3cret", "pr1v", "p4ss"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("rtsp://cam/live\\nAuthorization: REDACTED"), std::string::npos) << text;
}

// Every secret form, as the status line and among the log lines (one line
// of a form a log line, as the log holds them): none stays, and every line
// a report needs does.
TEST(DiagnosticBundle, KeepsNoSecretOfAnyFormAndEveryOtherLine) {
  DiagnosticFacts facts;
  facts.options = default_preset_options();
  auto add_lines = [&](std::string_view text) {
    for (std::size_t eol = text.find('\n');; eol = text.find('\n')) {
      facts.log_lines.emplace_back(text.substr(0, eol));
      if (eol == std::string_view::npos) break;
      text.remove_prefix(eol + 1);
    }
  };
  for (const char* line : testing::kKeptLines) add_lines(line);
  for (const char* form : testing::kSecretForms) add_lines(form);
  for (const char* form : testing::kSecretForms) {
    facts.status_line = form;
    const nlohmann::json bundle = build_diagnostic_bundle(facts);
    const std::string text = bundle.dump();
    EXPECT_FALSE(testing::holds_secret_mark(text)) << form << " in " << text;
    for (const char* line : testing::kKeptLines)
      EXPECT_NE(bundle["attachments"]["logs"].get<std::string>().find(line), std::string::npos)
          << line;
  }
}

}  // namespace
}  // namespace vlmr
