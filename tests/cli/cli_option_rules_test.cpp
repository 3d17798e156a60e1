// The option rules checked before any command runs.
#include "cli/cli_option_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_parser.h"
#include "reference/reference_url.h"
#include "test_support.h"

namespace vlmr {
namespace {

struct RuleCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // empty: the command line passes
};

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, ChecksInOrder) {
  // The download service's address may come from the environment; the rule
  // checks the built-in default.
  testing::ScopedEnv base("ZELTA_BINARY_BASE_URL", "ftp://ignored.example/");
  const RuleCase& c = GetParam();
  auto parsed = parse_cli_args(c.args);
  ASSERT_TRUE(parsed) << parsed.error();
  auto valid = validate_cli_args(*parsed);
  if (c.error.empty()) {
    EXPECT_TRUE(valid) << valid.error();
  } else {
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), c.error);
  }
}

const std::string kLink = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleTest,
    ::testing::Values(
        RuleCase{"InstallNeedsReceipt",
                 {"install-update", "--app-path", "/x"},
                 "--prepared-receipt가 필요합니다."},
        RuleCase{
            "InstallWithAll",
            {"install-update", "--prepared-receipt", "r", "--app-path", "/x", "--restart-update"},
            ""},
        RuleCase{"ReceiptElsewhere",
                 {"check-update", "--prepared-receipt", "r"},
                 "준비 기록은 install-update에서 사용해주세요."},
        RuleCase{"AppPathOnConvert",
                 {"convert", "--input", "a", "--app-path", "/x"},
                 "앱 설치 옵션은 앱 설치·복원 명령에서 사용해주세요."},
        RuleCase{"RestartOffOnConvert",
                 {"convert", "--input", "a", "--restart-update=false"},
                 "앱 설치 옵션은 앱 설치·복원 명령에서 사용해주세요."},
        RuleCase{"RestartOnRollback", {"rollback-update", "--restart-update"}, ""},
        RuleCase{"RestartOnStatus",
                 {"update-status", "--restart-update"},
                 "재시작 옵션은 설치·복원에서 사용해주세요."},
        RuleCase{"ManifestOnTools",
                 {"tools", "--update-manifest-url", "https://a.example/m.json"},
                 "업데이트 주소는 check-update 또는 prepare-update에서 사용해주세요."},
        RuleCase{"ManifestPlainHttp",
                 {"check-update", "--update-manifest-url", "http://a.example/m.json"},
                 "업데이트 조회에는 HTTPS 주소가 필요합니다."},
        RuleCase{"ManifestLoopback",
                 {"prepare-update", "--update-manifest-url", "http://127.0.0.1:8080/m.json"},
                 ""},
        RuleCase{"ToolOnConvert",
                 {"convert", "--input", "a", "--tool-path", "/x"},
                 "--tool은 tools 또는 repair-tools에서 사용해주세요."},
        RuleCase{"ToolAndPath", {"tools", "--tool", "ffmpeg", "--tool-path", "/x"}, ""},
        RuleCase{"ToolsAll", {"tools", "--tool", "all"}, "알 수 없는 미디어 도구입니다."},
        RuleCase{"ToolsUnknown", {"tools", "--tool", "nope"}, "알 수 없는 미디어 도구입니다."},
        RuleCase{"RepairAll", {"repair-tools", "--tool", "all"}, ""},
        RuleCase{"RepairToolPath",
                 {"repair-tools", "--tool", "ffmpeg", "--tool-path", "/x"},
                 "--tool-path에는 tools --tool이 필요합니다."},
        RuleCase{"ToolPathAlone",
                 {"tools", "--tool-path", "/x"},
                 "--tool-path에는 tools --tool이 필요합니다."},
        RuleCase{"RollbackOffElsewhere",
                 {"tools", "--rollback-tools=false"},
                 "복구 옵션은 repair-tools에서 사용해주세요."},
        RuleCase{"RollbackWithTool",
                 {"repair-tools", "--rollback-tools", "--tool", "ffmpeg"},
                 "되돌리기에는 다른 복구 옵션을 함께 사용할 수 없습니다."},
        RuleCase{"RepairDefaults", {"repair-tools"}, ""},
        RuleCase{"RepairQuery",
                 {"repair-tools", "--binary-base-url", "https://a.example/bin?x=1"},
                 "도구 서버 주소에 query/fragment를 사용할 수 없습니다."},
        RuleCase{"JsonAndLines",
                 {"version", "--json", "--jsonl-progress"},
                 "--json과 --jsonl-progress를 함께 사용할 수 없습니다."},
        RuleCase{"JsonOffAndLines", {"version", "--json=false", "--jsonl-progress"}, ""},
        RuleCase{"ReportNeedsFile", {"report"}, "--report-file이 필요합니다."},
        RuleCase{"DownloadNeedsUrl", {"download"}, "--url이 필요합니다."},
        RuleCase{"DownloadPlain", {"download", kLink}, ""},
        RuleCase{"DownloadMp4",
                 {"download", kLink, "--output-format", "mp4"},
                 "다운로드 출력 형식은 gif만 지원합니다. 일반 다운로드는 --output-format을 "
                 "생략해주세요."},
        RuleCase{"GifOnlyEnd",
                 {"download", kLink, "--output-format", "gif", "--end", "3"},
                 "레퍼런스 GIF에는 --start와 --end가 필요합니다."},
        RuleCase{"OnlyStart",
                 {"download", kLink, "--start", "3"},
                 "구간에는 --start와 --end가 모두 필요합니다."},
        RuleCase{"EqualSpan",
                 {"download", kLink, "--start", "10", "--end", "10"},
                 "종료 시간은 시작 시간보다 커야 합니다."},
        RuleCase{"BadEnd", {"download", kLink, "--start", "1", "--end", "1:x"}, "시간 형식 오류"},
        RuleCase{"GifSpan",
                 {"download", kLink, "--output-format", "gif", "--start", "1", "--end", "0:02.5"},
                 ""},
        RuleCase{"GridNeedsInput", {"grid"}, "--input이 필요합니다."},
        RuleCase{"ScenesNeedsInput", {"scenes"}, "--input이 필요합니다."},
        RuleCase{"ConvertNeedsInput", {"convert"}, "--input이 필요합니다."},
        RuleCase{"InspectNeedsInput", {"inspect"}, "--input이 필요합니다."},
        RuleCase{"VersionNeedsNothing", {"version"}, ""},
        RuleCase{"PresetsNeedsNothing", {"presets"}, ""},
        RuleCase{"PathNotUtf8",
                 {"convert", "--input", "ok.mov", "--out-dir", std::string("out\xff\xfe")},
                 "path contains invalid UTF-8 characters: out\xEF\xBF\xBD\xEF\xBF\xBD"},
        RuleCase{"TextNotUtf8",
                 {"report", "--report-file", "r.json", "--issue", std::string("a\xff")},
                 "인수가 UTF-8 텍스트가 아닙니다: a\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rules, FirstFailingRuleWins) {
  // Rule order: the receipt rule comes before the output mode conflict.
  auto parsed =
      parse_cli_args({"convert", "--prepared-receipt", "r", "--json", "--jsonl-progress"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(validate_cli_args(*parsed).error(), "준비 기록은 install-update에서 사용해주세요.");
}

TEST(Rules, DownloadLinkTextIsTheLinkChecksOwn) {
  auto parsed = parse_cli_args({"download", "--url", "not a link"});
  ASSERT_TRUE(parsed);
  auto valid = validate_cli_args(*parsed);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error(), check_reference_url("not a link").error());
}

}  // namespace
}  // namespace vlmr
