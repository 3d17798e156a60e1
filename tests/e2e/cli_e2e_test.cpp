// The built program run as a user or a script runs it: exit codes, what
// reaches standard output and standard error, process modes and Ctrl-C.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/agent_guide.h"
#include "cli/cli_info.h"
#include "e2e/program_run.h"
#include "secret_forms.h"
#include "test_support.h"

extern char** environ;

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

Json single_line_json(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return Json::parse(text, nullptr, false);
}

class Cli : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args) { return run_program(args, cwd_.path()); }

  testing::TempDir cwd_;
  testing::TempDir state_;
  testing::IsolatedMediaTools tools_{state_.path()};
};

TEST_F(Cli, HelpInBothForms) {
  for (const char* first : {"help", "-h", "--help"}) {
    const ProgramRun help = run({first});
    EXPECT_EQ(help.exit_code, 0) << first;
    EXPECT_EQ(help.out, std::string(cli_usage_text())) << first;
    EXPECT_EQ(help.err, "") << first;
  }
  const ProgramRun json = run({"help", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  const Json envelope = single_line_json(json.out);
  EXPECT_EQ(envelope["command"], "help");
  EXPECT_EQ(envelope["data"]["help"], std::string(cli_usage_text()));
  EXPECT_EQ(envelope["error"], nullptr);
  EXPECT_EQ(envelope["schemaVersion"], "1.0");
}

TEST_F(Cli, ProcessModes) {
  // No arguments start the desktop program (desktop_e2e_test.cpp).
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--apply-update-helper"}, {"--apply-update-helper", "a.json", "b.json"}}) {
    const ProgramRun helper = run(args);
    EXPECT_EQ(helper.exit_code, 1);
    EXPECT_EQ(helper.out, "");
    EXPECT_EQ(helper.err, "업데이트 도우미 계획이 필요합니다.\n");
  }
  // Both spellings reach the server's own option reader.
  for (const char* mode : {"serve", "--serve"}) {
    const ProgramRun serve = run({mode, "--port"});
    EXPECT_EQ(serve.exit_code, 1) << mode;
    EXPECT_EQ(serve.out, "") << mode;
    EXPECT_EQ(serve.err, "Missing value for --port\n") << mode;
  }
  const ProgramRun helper = run({"--apply-update-helper", "plan.json"});
  EXPECT_EQ(helper.exit_code, 1);
  EXPECT_EQ(helper.out, "");

  // Only the first argument chooses a mode.
  const ProgramRun later = run({"convert", "serve", "--json"});
  EXPECT_EQ(later.exit_code, 1);
  const Json envelope = single_line_json(later.out);
  EXPECT_EQ(envelope["errorCode"], "VLMR_CONVERT_FAILED");
  EXPECT_EQ(envelope["error"]["code"], "VLMR_CONVERT_FAILED");
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  const char* command;
  const char* code;
  const char* error;
};

class CliUsage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsage, ExitsWith64) {
  const UsageCase& c = GetParam();
  const ProgramRun usage = run(c.args);
  EXPECT_EQ(usage.exit_code, 64);
  EXPECT_EQ(usage.err, "");
  const Json envelope = single_line_json(usage.out);
  EXPECT_EQ(envelope["ok"], false);
  EXPECT_EQ(envelope["command"], c.command);
  EXPECT_EQ(envelope["exitCode"], 64);
  EXPECT_EQ(envelope["error"]["code"], c.code);
  EXPECT_EQ(envelope["error"]["message"], c.error);
  EXPECT_FALSE(envelope.contains("data"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(UsageCase{"UnknownOptionJsonFalse",
                                {"version", "--bogus", "--json=false"},
                                "unknown",
                                "VLMR_USAGE_ERROR",
                                "알 수 없는 옵션: --bogus"},
                      UsageCase{"MissingValue",
                                {"convert", "--json", "--input"},
                                "unknown",
                                "VLMR_USAGE_ERROR",
                                "--input 값이 필요합니다."},
                      UsageCase{"BadTime",
                                {"download", "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
                                 "--start", "1", "--end", "1:x", "--json"},
                                "download",
                                "VLMR_USAGE_ERROR",
                                "시간 형식 오류"},
                      UsageCase{"JsonAndLines",
                                {"version", "--json", "--jsonl-progress"},
                                "version",
                                "VLMR_JSON_PROGRESS_CONFLICT",
                                "--json과 --jsonl-progress를 함께 사용할 수 없습니다."},
                      UsageCase{"EarlierRuleWithBothModes",
                                {"install-update", "--json", "--jsonl-progress"},
                                "install-update",
                                "VLMR_JSON_PROGRESS_CONFLICT",
                                "--prepared-receipt가 필요합니다."},
                      UsageCase{"UnknownTool",
                                {"tools", "--tool", "nope", "--json"},
                                "tools",
                                "VLMR_USAGE_ERROR",
                                "알 수 없는 미디어 도구입니다."},
                      UsageCase{"MistypedCommand",
                                {"convrt", "--input", "a.mov", "--json"},
                                "unknown",
                                "VLMR_USAGE_ERROR",
                                "지원하지 않는 명령입니다."},
                      UsageCase{"CommandInOtherCase",
                                {"SERVE", "--json"},
                                "unknown",
                                "VLMR_USAGE_ERROR",
                                "지원하지 않는 명령입니다."},
                      UsageCase{"FileNameFirst",
                                {"clip.mov", "--json"},
                                "unknown",
                                "VLMR_USAGE_ERROR",
                                "지원하지 않는 명령입니다."},
                      UsageCase{"PathNotUtf8KeepsCommand",
                                {"convert", "--input", "a\xff.mov", "--json"},
                                "convert",
                                "VLMR_USAGE_ERROR",
                                "path contains invalid UTF-8 characters: a\xEF\xBF\xBD.mov"},
                      UsageCase{"ConvertWithoutInput",
                                {"--convert", "--exit-json"},
                                "convert",
                                "VLMR_USAGE_ERROR",
                                "--input이 필요합니다."}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty path would mean the working folder and a missing colour
// configuration could only fail the run: both are refused by option name
// before anything is made, a report included.
TEST_F(Cli, EmptyOrMissingValuesAreRefusedBeforeAnyWork) {
  const std::string clip = testing::test_media("clip_av.mp4").string();
  const std::string missing = (cwd_ / "none.ocio").string();
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"report", "--report-file", ""}, "--report-file 값이 필요합니다."},
      {{"convert", "--input", clip, "--out-dir", "out", "--report-file", ""},
       "--report-file 값이 필요합니다."},
      {{"convert", "--input", clip, "--out-dir", "out", "--bug-report", "--report-file="},
       "--report-file 값이 필요합니다."},
      {{"convert", "--type", "aces-to-png", "--input", clip, "--out-dir", "out", "--ocio", ""},
       "--ocio 값이 필요합니다."},
      {{"convert", "--type", "mov-to-aces", "--input", clip, "--out-dir", "out", "--ocio",
        "none.ocio"},
       "--ocio 설정 파일을 열 수 없습니다: No such file or directory (os error 2): " + missing},
      {{"inspect", "--input", ""}, "--input 값이 필요합니다."},
      // Every value of a repeated option, bare inputs included.
      {{"convert", "--input", clip, "--input", "", "--out-dir", "out"}, "--input 값이 필요합니다."},
      {{"convert", clip, "", "--out-dir", "out"}, "--input 값이 필요합니다."},
      {{"grid", "--input", clip, "--input", "", "--out-dir", "out"}, "--input 값이 필요합니다."},
      {{"install-update", "--prepared-receipt", ""}, "--prepared-receipt 값이 필요합니다."},
      {{"repair-tools", "--binary-base-url", ""}, "--binary-base-url 값이 필요합니다."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 64) << c.error << r.out;
    const Json envelope = single_line_json(r.out);
    EXPECT_EQ(envelope["error"]["code"], "VLMR_USAGE_ERROR") << c.error;
    EXPECT_EQ(envelope["error"]["message"], c.error);
    EXPECT_TRUE(fs::is_empty(cwd_.path())) << c.error;
  }
}

// A command word mistyped after leading options is no bare input of "help".
TEST_F(Cli, MistypedCommandAfterLeadingOptions) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--json", "convrt"},
                                             {"--jsonl-progress", "frobnicate"},
                                             {"--json", "--dry-run", "convrt", "--input", "a.mov"},
                                             {"--bug-report", "false", "grdi"}}) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 64) << args.back();
    EXPECT_THAT(r.out, HasSubstr("지원하지 않는 명령입니다.")) << args.back();
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(std::string(cli_usage_text()).substr(0, 40))));
  }
  // Bare words after a command, an input list or a preset keep their meaning.
  EXPECT_EQ(run({"--json", "-h", "extra"}).exit_code, 0);
  EXPECT_EQ(run({"--dry-run", "--preset", "simple", "a.mov", "--json"}).exit_code, 0);
}

TEST_F(Cli, UsageErrorOutputModes) {
  // With JSON lines the error record comes first, on standard error.
  const ProgramRun lines = run({"version", "--bogus", "--jsonl-progress"});
  EXPECT_EQ(lines.exit_code, 64);
  EXPECT_EQ(lines.err,
            "{\"code\":\"VLMR_USAGE_ERROR\",\"event\":\"error\",\"exitCode\":64,"
            "\"message\":\"알 수 없는 옵션: --bogus\",\"type\":\"log\"}\n");
  EXPECT_EQ(single_line_json(lines.out)["command"], "unknown");

  // "--jsonl-progress=1" is not seen before parsing: human text.
  const ProgramRun human = run({"version", "--bogus", "--jsonl-progress=1"});
  EXPECT_EQ(human.exit_code, 64);
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(human.out,
            "{\n  \"command\": \"unknown\",\n  \"error\": \"알 수 없는 옵션: --bogus\",\n"
            "  \"errorCode\": \"VLMR_USAGE_ERROR\",\n  \"exitCode\": 64,\n  \"ok\": false\n}\n");
}

TEST_F(Cli, CommandFailureCodes) {
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  const Case cases[] = {
      {{"convert", "--input", "a.mov", "--json"}, "VLMR_CONVERT_FAILED"},
      {{"grid", "--input", "a.mov", "--json"}, "VLMR_CLI_ERROR"},
      // Nothing listens on port 9 of the loopback address.
      {{"check-update", "--update-manifest-url", "http://127.0.0.1:9/m.json", "--json"},
       "VLMR_UPDATE_CHECK_FAILED"},
      {{"prepare-update", "--json"}, "VLMR_UPDATE_PREPARE_FAILED"},
      {{"recover-update", "--json"}, "VLMR_APP_INSTALL_FAILED"},
      {{"repair-tools", "--binary-base-url", "http://127.0.0.1:9/bin", "--json"},
       "VLMR_TOOL_REPAIR_FAILED"}};
  for (const auto& c : cases) {
    const ProgramRun failed = run(c.args);
    EXPECT_EQ(failed.exit_code, 1) << c.args[0];
    const Json envelope = single_line_json(failed.out);
    EXPECT_EQ(envelope["ok"], false) << c.args[0];
    EXPECT_EQ(envelope["command"], c.args[0]);
    EXPECT_EQ(envelope["error"]["code"], c.code) << c.args[0];
    EXPECT_EQ(envelope["exitCode"], 1) << c.args[0];
  }

  const ProgramRun lines = run({"update-status", "--jsonl-progress"});
  EXPECT_EQ(lines.exit_code, 1);
  const Json record = single_line_json(lines.err);
  EXPECT_EQ(record["event"], "error");
  EXPECT_EQ(record["code"], "VLMR_APP_INSTALL_FAILED");
  EXPECT_EQ(record["exitCode"], 1);
  EXPECT_EQ(single_line_json(lines.out)["error"]["message"], record["message"]);
}

TEST_F(Cli, InformationCommandsRunNoTool) {
  // Every tool override leads to a script that notes each call.
  const fs::path calls = state_ / "calls.log";
  const fs::path spy =
      testing::write_script(state_ / "spy", "echo \"$0 $*\" >> '" + calls.string() + "'");
  std::vector<std::unique_ptr<testing::ScopedEnv>> overrides;
  for (const char* name : {"VLMR_FFMPEG", "VLMR_FFPROBE", "VLMR_OIIOTOOL", "VLMR_OCIOCONVERT",
                           "VLMR_YT-DLP", "VLMR_DENO"})
    overrides.push_back(std::make_unique<testing::ScopedEnv>(name, spy.string()));

  for (const char* command : {"version", "help", "capabilities", "presets"}) {
    const ProgramRun info = run({command, "--json"});
    EXPECT_EQ(info.exit_code, 0) << command;
    EXPECT_EQ(info.err, "") << command;
    const Json envelope = single_line_json(info.out);
    EXPECT_EQ(envelope["ok"], true) << command;
  }
  EXPECT_FALSE(fs::exists(calls)) << testing::read_file(calls);

  const ProgramRun version = run({"version"});
  EXPECT_EQ(Json::parse(version.out)["version"], "2.0.8");
}

// The shell lines of a guide's ```sh blocks, comments left out.
std::vector<std::string> guide_shell_lines(const std::string& guide) {
  std::vector<std::string> lines;
  bool in_block = false;
  std::size_t begin = 0;
  while (begin < guide.size()) {
    const std::size_t end = std::min(guide.find('\n', begin), guide.size());
    const std::string line = guide.substr(begin, end - begin);
    begin = end + 1;
    if (line.starts_with("```")) {
      in_block = line == "```sh";
    } else if (in_block && !line.empty() && !line.starts_with("#")) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(Cli, TheDesktopsAgentGuideRunsEveryExampleWithoutADisplay) {
  // The guide as the desktop program beside the command line builds it.
  const fs::path cli = VLMR_CLI_PROGRAM;
  const fs::path desktop = cli.parent_path() / "vlmr-encoder-desktop";
  const std::string guide = agent_guide_testing::build_agent_guide_for(desktop, std::nullopt);
  EXPECT_THAT(guide, HasSubstr("\"executable\": " + Json(cli.string()).dump() + ",\n"));
  EXPECT_EQ(guide.find("vlmr-encoder-desktop"), std::string::npos);

  testing::ScopedEnv no_x("DISPLAY", std::nullopt);
  testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  const std::vector<std::string> lines = guide_shell_lines(guide);
  ASSERT_EQ(lines.size(), 7u) << guide;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const ProgramRun ran = run_command("/bin/sh", {"-c", line}, cwd_.path());
    EXPECT_TRUE(ran.exit_code == 0 || ran.exit_code == 1) << ran.exit_code << ran.err;
    const Json envelope = single_line_json(ran.out);
    ASSERT_TRUE(envelope.is_object());
    EXPECT_EQ(envelope["schemaVersion"], "1.0");
    EXPECT_TRUE(envelope["ok"].is_boolean());
  }
}

TEST_F(Cli, ToolsExitCodes) {
  const fs::path fake = fs::path(VLMR_TEST_FAKES) / "fake-ffmpeg";
  const ProgramRun found =
      run({"tools", "--tool", "ffmpeg", "--tool-path", fake.string(), "--json"});
  EXPECT_EQ(found.exit_code, 0);
  const Json ok = single_line_json(found.out);
  EXPECT_EQ(ok["data"]["healthy"], true);
  EXPECT_EQ(ok["data"]["tools"].size(), 1u);

  const ProgramRun missing = run({"tools", "--tool", "ffmpeg", "--tool-path",
                                  (cwd_ / "no-such-ffmpeg").string(), "--jsonl-progress"});
  EXPECT_EQ(missing.exit_code, 1);
  const Json envelope = single_line_json(missing.out);
  EXPECT_EQ(envelope["ok"], false);
  EXPECT_EQ(envelope["error"]["code"], "VLMR_TOOL_UNAVAILABLE");
  EXPECT_EQ(envelope["error"]["message"], "실행할 수 없는 미디어 도구가 있습니다.");
  EXPECT_EQ(envelope["tools"].size(), 1u);
  const Json record = single_line_json(missing.err);
  EXPECT_EQ(record["code"], "VLMR_TOOL_UNAVAILABLE");
  EXPECT_EQ(record["exitCode"], 1);
}

TEST_F(Cli, ToolsProbesAllSix) {
  const ProgramRun tools = run({"tools", "--json"});
  const Json envelope = single_line_json(tools.out);
  ASSERT_EQ(envelope["tools"].size(), 6u) << tools.out;
  std::vector<std::string> names;
  bool healthy = true;
  for (const auto& row : envelope["tools"]) {
    names.push_back(row["name"]);
    healthy = healthy && row["available"] == true;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ffprobe", "oiiotool", "ocioconvert",
                                             "yt-dlp", "deno"}));
  EXPECT_EQ(envelope["ok"], healthy);
  EXPECT_EQ(tools.exit_code, healthy ? 0 : 1);
  EXPECT_EQ(envelope["exitCode"], healthy ? 0 : 1);
}

TEST_F(Cli, InspectAClip) {
  const ProgramRun inspect =
      run({"inspect", "--input", testing::test_media("clip_av.mp4").string()});
  EXPECT_EQ(inspect.exit_code, 0);
  const Json result = Json::parse(inspect.out);
  EXPECT_EQ(result["command"], "inspect");
  EXPECT_EQ(result["media"]["codec"], "h264");
  EXPECT_EQ(result["media"]["duration"], 2.0);
}

TEST_F(Cli, BugBundleOfAFailedRun) {
  const std::string address = "https://user:pw@media.example/clip.mp4?token=s3cr3t#part";
  const std::vector<std::string> args = {"convert", "--input", address, "--bug-report", "--json"};
  const ProgramRun failed = run(args);
  EXPECT_EQ(failed.exit_code, 1);
  const Json envelope = single_line_json(failed.out);
  const fs::path bundle = cwd_ / "zelta-cli-report.json";
  ASSERT_TRUE(envelope.contains("report")) << failed.out;
  EXPECT_EQ(envelope["report"]["reportFile"], bundle.string());
  const std::string written = testing::read_file(bundle);
  const Json saved = Json::parse(written);
  EXPECT_EQ(saved["schema"], "zelta-cli-bug-bundle-v1");
  EXPECT_EQ(saved["payload"]["type"], "convert-failure");
  // The stored error quotes the input in its redacted form.
  EXPECT_THAT(saved["payload"]["error"].get<std::string>(), HasSubstr("입력 파일이 없습니다: "));
  EXPECT_EQ(saved["payload"]["inputs"].size(), 1u);
  EXPECT_EQ(saved["payload"]["options"]["crf"], Json::array({"23"}));
  EXPECT_EQ(saved["payload"]["logsTruncated"], false);
  for (const char* leak : {"user", "pw@", "s3cr3t", "part"})
    EXPECT_EQ(written.find(leak), std::string::npos) << leak << " in " << written;
  EXPECT_THAT(written, HasSubstr("https://media.example/clip.mp4?token=REDACTED"));

  // A second bundle never replaces the first: a warning, and still exit 1.
  const ProgramRun again = run(args);
  EXPECT_EQ(again.exit_code, 1);
  const Json second = single_line_json(again.out);
  EXPECT_FALSE(second.contains("report"));
  ASSERT_TRUE(second["reportError"].is_string());
  EXPECT_EQ(second["warnings"], Json::array({"진단 보고서를 저장하지 못했습니다: " +
                                             second["reportError"].get<std::string>()}));
  EXPECT_EQ(testing::read_file(bundle), written);
}

TEST_F(Cli, ReportCommand) {
  const ProgramRun first = run({"report", "--report-file", "r.json", "--json"});
  EXPECT_EQ(first.exit_code, 0) << first.out;
  const Json envelope = single_line_json(first.out);
  EXPECT_EQ(envelope["data"]["reportFile"], (cwd_ / "r.json").string());
  EXPECT_EQ(envelope["data"]["report"]["payload"]["attachments"]["destination"], "");

  // A failing report writes no second bundle of itself.
  const ProgramRun again = run({"report", "--report-file", "r.json", "--json"});
  EXPECT_EQ(again.exit_code, 1);
  const Json failed = single_line_json(again.out);
  EXPECT_EQ(failed["error"]["code"], "VLMR_CLI_ERROR");
  EXPECT_FALSE(failed.contains("report"));
  EXPECT_FALSE(failed.contains("reportError"));
}

TEST_F(Cli, ReportKeepsTheWordsAroundAnAddress) {
  const ProgramRun made = run({"report", "--report-file", "r.json", "--json", "--issue",
                               "https://www.youtube.com/watch?v=AAAAAAAAAAA stalls at 50%", "--cmd",
                               "vlmr download https://u:p@host/x?token=abc --quality 720"});
  EXPECT_EQ(made.exit_code, 0) << made.out;
  const Json payload = Json::parse(testing::read_file(cwd_ / "r.json"))["payload"];
  EXPECT_EQ(payload["issue"], "https://www.youtube.com/watch?v=AAAAAAAAAAA stalls at 50%");
  EXPECT_EQ(payload["reproductionCommand"],
            "vlmr download https://host/x?token=REDACTED --quality 720");
}

TEST_F(Cli, ReportsKeepNoSecretInAnyField) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string kept;  // the words around, as stored
  };
  const std::vector<Case> cases = {
      {"ffmpeg -i rtsp://admin:hunter2@cam.local/live -t 5",
       {"admin", "hunter2"},
       "rtsp://cam.local/live -t 5"},
      {"get ftp://me:pa/ss@files.example/a.mov", {"me:", "pa/ss"}, "ftp://files.example/a.mov"},
      {"curl -H 'Authorization: Bearer t0k3n' https://a.example/x",
       {"t0k3n", "Bearer", "a.example"},
       "'Authorization: REDACTED"},
      {"curl -H \"Cookie: sid=c00kie; theme=dark\" -o out",
       {"c00kie", "dark"},
       "\"Cookie: REDACTED"},
      {"yt-dlp --password \"pass w'rd\" --quality 720", {"pass w", "w'rd"}, "--password REDACTED"},
      {"tool --api-key=k3y9 -v", {"k3y9"}, "--api-key=REDACTED"},
      {"retry with token=t0k3n and secret='sh4 re' key=k3y0 now",
       {"t0k3n", "sh4", "k3y0"},
       "retry with token=REDACTED"},
      // A user and password given to an option.
      {"curl -u bob:amber7 --user 'bob:birch 7' --proxy-user=bob:cedar7 -o out",
       {"amber7", "birch", "cedar7", "bob"},
       "curl -u REDACTED"},
      // A secret query name under a scheme other than http.
      {"ffmpeg -i srt://cam:9000?passphrase=delta7&mode=caller -f null",
       {"delta7"},
       "srt://cam:9000?passphrase=REDACTED&mode=caller -f null"},
      // Header values and pairs in JSON; pairs in YAML.
      {R"(sent {"Authorization": "Bearer ember7", "Cookie": "sid=fjord7", "n": 1} twice)",
       {"ember7", "fjord7", "Bearer"},
       R"(sent {"Authorization": REDACTED)"},
      {R"(body {"password":"grove7","token" : "heron7"} then)",
       {"grove7", "heron7"},
       R"(body {"password":REDACTED)"},
      {"config\npassword: islet7\nsecret: \"juniper 7\"\nmode: fast",
       {"islet7", "juniper"},
       "config\npassword: REDACTED\nsecret: REDACTED\nmode: fast"},
      // Blanks around "=", camelCase and run-together names, more words.
      {"then token = kelp7 and", {"kelp7"}, "then token = REDACTED"},
      {"env accessToken=lotus7 clientSecret=maple7 PGPASSWORD=nectar7 DB_PASS=onyx7 psql",
       {"lotus7", "maple7", "nectar7", "onyx7"},
       "env accessToken=REDACTED"},
      {"got sig=pecan7 signature=quartz7 session=raven7 sessionid=sable7 passphrase=tulip7 ok",
       {"pecan7", "quartz7", "raven7", "sable7", "tulip7"},
       "got sig=REDACTED"},
      // Quotes concatenated into one word.
      {"tool --password 'umber7''s violet7' done",
       {"umber7", "violet7"},
       "tool --password REDACTED"},
      // Ordinary words that only look alike stay.
      {"session_notes.mov passing pass=2 -pass 1", {}, "session_notes.mov passing pass=2 -pass 1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string file = fmt::format("r{}.json", i);
    // The run's own paths stay whole, so only an address (whose secrets go
    // even there) is given as a path too.
    const bool address = c.text.find("://") != std::string::npos;
    std::vector<std::string> args = {"report", "--report-file", file,      "--json", "--cmd",
                                     c.text,   "--steps",       c.text,    "--logs", c.text,
                                     "--note", c.text,          "--issue", c.text};
    if (address) args.insert(args.end(), {"--input", c.text, "--output", c.text});
    args.insert(args.end(), {"--note=" + c.text, address ? c.text : "--steps=" + c.text});
    const ProgramRun made = run(args);
    EXPECT_EQ(made.exit_code, 0) << made.out;
    const std::string written = testing::read_file(cwd_ / file);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in " << written;
      EXPECT_EQ(made.out.find(secret), std::string::npos) << secret << " in " << made.out;
    }
    const Json report = Json::parse(written);
    const Json& payload = report["payload"];
    const Json& arguments = report["arguments"];
    std::vector<Json> fields = {payload["reproductionCommand"],
                                payload["reproSteps"],
                                payload["attachments"]["logs"],
                                payload["note"],
                                payload["issue"],
                                arguments[arguments.size() - 2],
                                arguments.back(),
                                report["command"]};
    if (address) {
      fields.push_back(payload["attachments"]["input"]);
      fields.push_back(payload["attachments"]["output"]);
    }
    for (const Json& field : fields)
      EXPECT_THAT(field.get<std::string>(), HasSubstr(c.kept)) << c.text;
  }

  // A failed run's bundle: the value after a lone secret option, the log
  // lines and the error text quoting the input.
  const ProgramRun failed =
      run({"convert", "--input", "rtsp://admin:hunter2@cam.local/live", "-token", "t0k3n",
           "--bug-report", "--report-file", "failed.json", "--json"});
  EXPECT_EQ(failed.exit_code, 1);
  const std::string written = testing::read_file(cwd_ / "failed.json");
  for (const char* secret : {"hunter2", "admin", "t0k3n"})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in " << written;
  const Json saved = Json::parse(written);
  EXPECT_EQ(saved["payload"]["inputs"],
            Json::array({"rtsp://cam.local/live", "-token", "REDACTED"}));
  EXPECT_THAT(saved["command"].get<std::string>(), HasSubstr("-token REDACTED --bug-report"));

  // A tool that fails printing every case, as plain lines and as JSON log
  // lines: neither its bundle nor the envelope keeps a secret, and its input
  // keeps its name.
  std::string printed = "stand-in failed\n";
  for (const Case& c : cases)
    printed += c.text + "\n" + Json({{"level", "error"}, {"message", c.text}}).dump() + "\n";
  testing::write_file(state_ / "printed.txt", printed);
  fs::copy_file(testing::test_media("clip_av.mp4"), cwd_ / "session_notes.mov");
  testing::ScopedEnv tool("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "print");
  testing::ScopedEnv text("VLMR_FAKE_TEXT", (state_ / "printed.txt").native());
  const ProgramRun tool_failed = run({"convert", "--input", "session_notes.mov", "--bug-report",
                                      "--report-file", "tool.json", "--json"});
  EXPECT_EQ(tool_failed.exit_code, 1) << tool_failed.out;
  // A batch's jobs quote their tool in the envelope's and the bundle's copy
  // of its report.
  fs::copy_file(cwd_ / "session_notes.mov", cwd_ / "passing.mov");
  const ProgramRun batch_failed =
      run({"convert", "--input", "session_notes.mov", "passing.mov", "--retries", "0",
           "--bug-report", "--report-file", "batch.json", "--json"});
  EXPECT_EQ(batch_failed.exit_code, 1) << batch_failed.out;
  const Json batch_jobs = single_line_json(batch_failed.out)["batchReport"]["jobs"];
  ASSERT_EQ(batch_jobs.size(), 2u) << batch_failed.out;
  EXPECT_THAT(batch_jobs[1]["error"].get<std::string>(), HasSubstr(cases.back().kept));
  const std::string bundle = testing::read_file(cwd_ / "tool.json");
  const std::string batch_bundle = testing::read_file(cwd_ / "batch.json");
  for (const Case& c : cases)
    for (const std::string& secret : c.secrets)
      for (const std::string* text : {&bundle, &tool_failed.out, &batch_bundle, &batch_failed.out})
        EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in " << *text;
  const Json tool_payload = Json::parse(bundle)["payload"];
  EXPECT_EQ(tool_payload["input"], (cwd_ / "session_notes.mov").string());
  std::string logs;
  for (const Json& line : tool_payload["logs"]) logs += line.get<std::string>() + "\n";
  const std::string error = tool_payload["error"].get<std::string>();
  EXPECT_EQ(single_line_json(tool_failed.out)["error"]["message"], error);
  for (const Case& c : cases) {
    // A JSON line holds the case on one line: a secret takes the rest of it.
    const std::string json_kept = Json(c.kept.substr(0, c.kept.find('\n'))).dump();
    for (const std::string& field : {logs, error}) {
      EXPECT_THAT(field, HasSubstr(c.kept)) << c.text;
      EXPECT_THAT(field, HasSubstr(json_kept.substr(1, json_kept.size() - 2))) << c.text;
    }
  }
}

// Secrets in whatever form a user or a tool writes them: through every text
// option of a report, and through a failed run's bug bundle, envelope and
// standard error (text and JSON lines), no byte of one is left and every
// line a report needs stays; the run's own input keeps its whole name in
// each spelling a tool prints.
TEST_F(Cli, SecretsInAnyFormLeaveNoByteBehind) {
  std::string text;
  for (const char* line : testing::kKeptLines) text += std::string(line) + "\n";
  for (const char* form : testing::kSecretForms) text += std::string(form) + "\n";
  auto expect_no_secret = [](const std::string& where, const std::string& what) {
    EXPECT_FALSE(testing::holds_secret_mark(where)) << what << ": " << where;
  };
  auto expect_every_line = [&](const std::string& where, const std::string& what) {
    for (const char* line : testing::kKeptLines) EXPECT_THAT(where, HasSubstr(line)) << what;
  };

  // Each text option as the next argument, and as "--name=value" for a
  // text that starts with "--", as the help says.
  const std::string dashed = "--- stderr ---\n" + text;
  for (const bool inline_form : {false, true}) {
    std::vector<std::string> args = {"report", "--report-file", inline_form ? "r2.json" : "r1.json",
                                     "--json"};
    for (const char* option : {"--cmd", "--steps", "--logs", "--note", "--issue"}) {
      if (inline_form) {
        args.push_back(std::string(option) + "=" + dashed);
      } else {
        args.insert(args.end(), {option, text});
      }
    }
    const ProgramRun made = run(args);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const std::string report = testing::read_file(cwd_ / (inline_form ? "r2.json" : "r1.json"));
    for (const std::string* where : {&report, &made.out, &made.err})
      expect_no_secret(*where, "report");
    const Json payload = Json::parse(report)["payload"];
    for (const Json& field : {payload["reproductionCommand"], payload["reproSteps"],
                              payload["attachments"]["logs"], payload["note"], payload["issue"]})
      expect_every_line(field.get<std::string>(), "report field");
  }
  // Without the "=", a text that starts with "--" is no value.
  const ProgramRun refused = run({"report", "--logs", dashed, "--json"});
  EXPECT_EQ(refused.exit_code, 64) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("--logs 값이 필요합니다."));

  // The tool prints every line on standard error and fails; among them the
  // input as ffmpeg names it, its "." and ".." resolved. The error quotes
  // the log's last lines: the forms come in three parts, each run with every
  // line a report needs.
  const std::string canonical = (cwd_ / "key=1" / "clip.mov").string();
  constexpr std::size_t kParts = 3;
  std::string parts[kParts];
  for (std::string& part : parts)
    for (const char* line : testing::kKeptLines) part += std::string(line) + "\n";
  const std::size_t forms = std::size(testing::kSecretForms);
  for (std::size_t i = 0; i < forms; ++i)
    parts[i * kParts / forms] += std::string(testing::kSecretForms[i]) + "\n";
  fs::create_directories(cwd_ / "key=1");
  fs::copy_file(testing::test_media("clip_av.mp4"), cwd_ / "key=1" / "clip.mov");
  testing::ScopedEnv tool("VLMR_FFMPEG", std::string(VLMR_TEST_FAKES) + "/misbehave");
  testing::ScopedEnv mode("VLMR_FAKE_MODE", "print");
  testing::ScopedEnv printed("VLMR_FAKE_TEXT", (state_ / "printed.txt").native());
  const std::string typed = "./key=1/../key=1/clip.mov";
  std::vector<std::pair<std::size_t, const char*>> runs;
  for (const char* stream : {"--json", "--jsonl-progress"})
    for (std::size_t part = 0; part < kParts; ++part) runs.emplace_back(part, stream);
  for (const auto& [part, stream] : runs) {
    testing::write_file(state_ / "printed.txt",
                        parts[part] + "Input #0, mov,mp4, from '" + canonical + "':\n");
    const std::string file = std::string("bundle") + std::to_string(part) + stream + ".json";
    const ProgramRun failed =
        run({"convert", "--input", typed, "--bug-report", "--report-file", file, stream});
    EXPECT_EQ(failed.exit_code, 1) << failed.out;
    const std::string bundle = testing::read_file(cwd_ / file);
    for (const std::string* where : {&bundle, &failed.out, &failed.err})
      expect_no_secret(*where, stream);
    expect_every_line(failed.err, stream);
    EXPECT_THAT(failed.err, HasSubstr("from '" + canonical + "'")) << stream;
    const Json saved = Json::parse(bundle);
    std::string logs;
    for (const Json& line : saved["payload"]["logs"]) logs += line.get<std::string>() + "\n";
    expect_every_line(logs, stream);
    EXPECT_THAT(logs, HasSubstr("from '" + canonical + "'")) << stream;
    EXPECT_THAT(saved["payload"]["input"].get<std::string>(), HasSubstr("key=1/clip.mov"));
    EXPECT_EQ(saved["payload"]["inputs"], Json::array({typed}));
    EXPECT_EQ(saved["arguments"][2], typed);
  }
}

TEST_F(Cli, CtrlCCancelsTheRun) {
  // A tool that hangs in its version probe until the run is cancelled.
  const fs::path started = cwd_ / "started";
  const fs::path hang =
      testing::write_script(state_ / "hang", "touch '" + started.string() + "'\nexec sleep 30");
  const ProgramRun cancelled =
      run_program({"tools", "--tool", "ffmpeg", "--tool-path", hang.string(), "--json"},
                  cwd_.path(), [&](pid_t pid) {
                    for (int i = 0; i < 2000 && !fs::exists(started); ++i) ::usleep(5000);
                    ASSERT_TRUE(fs::exists(started));
                    ::kill(pid, SIGINT);
                  });
  // The process ended by itself, not by the signal, with the cancel text.
  EXPECT_EQ(cancelled.exit_code, 1);
  const Json envelope = single_line_json(cancelled.out);
  EXPECT_EQ(envelope["error"]["message"], "취소됨");
  EXPECT_EQ(envelope["error"]["code"], "VLMR_CLI_ERROR");
}

}  // namespace
}  // namespace vlmr
