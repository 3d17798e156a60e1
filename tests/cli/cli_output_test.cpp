// The result envelope, result printing and the progress printer.
#include "cli/cli_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "foundation/json_io.h"

namespace vlmr {
namespace {

using Json = nlohmann::json;

Json parse(const char* text) { return Json::parse(text); }

struct EnvelopeCase {
  const char* name;
  const char* raw;
  const char* envelope;
};

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, Frames) {
  const Json raw = parse(GetParam().raw);
  const Json copy = raw;
  EXPECT_EQ(dump_json(build_result_envelope(raw)), dump_json(parse(GetParam().envelope)));
  EXPECT_EQ(raw, copy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"Success", R"({"ok": true, "command": "version", "version": "2.0.8"})",
                     R"({"command": "version", "data": {"version": "2.0.8"}, "error": null,
                         "ok": true, "schemaVersion": "1.0", "version": "2.0.8",
                         "warnings": []})"},
        EnvelopeCase{"ReservedKeysStayOutOfData",
                     R"({"ok": true, "command": "x", "exitCode": 0, "message": "m", "lines": [],
                         "recoverable": false, "errorCode": null, "data": 1,
                         "schemaVersion": "9"})",
                     R"({"command": "x", "data": {"data": 1, "schemaVersion": "9"},
                         "error": null, "errorCode": null, "exitCode": 0, "lines": [],
                         "message": "m", "ok": true, "recoverable": false,
                         "schemaVersion": "1.0", "warnings": []})"},
        EnvelopeCase{"FailureText",
                     R"({"ok": false, "command": "convert", "error": "입력 파일이 없습니다.",
                         "errorCode": "VLMR_CONVERT_FAILED", "exitCode": 1})",
                     R"({"command": "convert", "error": {"code": "VLMR_CONVERT_FAILED",
                         "message": "입력 파일이 없습니다.", "recoverable": true},
                         "errorCode": "VLMR_CONVERT_FAILED", "exitCode": 1, "ok": false,
                         "schemaVersion": "1.0", "warnings": []})"},
        EnvelopeCase{"FailureBare", R"({"ok": false})",
                     R"({"error": {"code": "VLMR_CLI_ERROR", "message": null,
                         "recoverable": true}, "ok": false, "schemaVersion": "1.0",
                         "warnings": []})"},
        EnvelopeCase{"ErrorObjectCodeWins",
                     R"({"ok": false, "errorCode": "TOP", "error": {"code": "INNER",
                         "message": "m", "recoverable": false}, "recoverable": true})",
                     R"({"error": {"code": "INNER", "message": "m", "recoverable": false},
                         "errorCode": "TOP", "ok": false, "recoverable": true,
                         "schemaVersion": "1.0", "warnings": []})"},
        EnvelopeCase{"ErrorObjectWithoutMessage",
                     R"({"ok": false, "errorCode": 7, "error": {"detail": 1}})",
                     R"({"error": {"code": 7, "message": {"detail": 1}, "recoverable": true},
                         "errorCode": 7, "ok": false, "schemaVersion": "1.0",
                         "warnings": []})"},
        EnvelopeCase{"TopLevelNotRecoverable", R"({"ok": false, "recoverable": false})",
                     R"({"error": {"code": "VLMR_CLI_ERROR", "message": null,
                         "recoverable": false}, "ok": false, "recoverable": false,
                         "schemaVersion": "1.0", "warnings": []})"},
        EnvelopeCase{"RecoverableNotBoolean", R"({"ok": false, "recoverable": "no"})",
                     R"({"error": {"code": "VLMR_CLI_ERROR", "message": null,
                         "recoverable": true}, "ok": false, "recoverable": "no",
                         "schemaVersion": "1.0", "warnings": []})"},
        EnvelopeCase{"OkTextIsSuccess", R"({"ok": "false", "x": 1})",
                     R"({"data": {"x": 1}, "error": null, "ok": "false",
                         "schemaVersion": "1.0", "warnings": [], "x": 1})"},
        EnvelopeCase{"WarningsMerge", R"({"warnings": ["a"], "warning": "b"})",
                     R"({"data": {}, "error": null, "schemaVersion": "1.0",
                         "warning": "b", "warnings": ["a", "b"]})"},
        EnvelopeCase{"NullWarning", R"({"warning": null})",
                     R"({"data": {}, "error": null, "schemaVersion": "1.0", "warning": null,
                         "warnings": [null]})"},
        EnvelopeCase{"WarningsNotArray", R"({"warnings": "x"})",
                     R"({"data": {}, "error": null, "schemaVersion": "1.0",
                         "warnings": []})"},
        EnvelopeCase{"NotAnObject", R"("bare text")",
                     R"({"data": {}, "error": null, "schemaVersion": "1.0",
                         "warnings": []})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Envelope, KeysComeOutInByteOrder) {
  Json raw = Json::object();
  for (const char* key : {"zeta", "Alpha", "alpha", "_x", "ok", "command"}) raw[key] = 1;
  raw["ok"] = true;
  EXPECT_EQ(dump_json(build_result_envelope(raw)),
            R"({"Alpha":1,"_x":1,"alpha":1,"command":1,"data":{"Alpha":1,"_x":1,"alpha":1,)"
            R"("zeta":1},"error":null,"ok":true,"schemaVersion":"1.0","warnings":[],"zeta":1})");
}

TEST(ResultText, JsonAndHumanForms) {
  const Json help = {{"ok", true}, {"command", "help"}, {"help", "usage\n  text"}};
  EXPECT_EQ(format_cli_result(help, false), "usage\n  text");
  const std::string line = format_cli_result(help, true);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(Json::parse(line)["data"]["help"], "usage\n  text");

  const Json plain = {{"ok", true}, {"b", {{"y", 1}}}, {"a", std::string("\xff")}};
  EXPECT_EQ(format_cli_result(plain, false),
            "{\n  \"a\": \"\xEF\xBF\xBD\",\n  \"b\": {\n    \"y\": 1\n  },\n  \"ok\": true\n}\n");
  const Json not_text_help = {{"help", 3}};
  EXPECT_EQ(format_cli_result(not_text_help, false), "{\n  \"help\": 3\n}\n");
}

TEST(ResultText, ErrorRecord) {
  EXPECT_EQ(cli_error_record_line({{"ok", false},
                                   {"command", "x"},
                                   {"error", "boom"},
                                   {"errorCode", "VLMR_CLI_ERROR"},
                                   {"exitCode", 1}}),
            R"({"code":"VLMR_CLI_ERROR","event":"error","exitCode":1,"message":"boom",)"
            R"("type":"log"})"
            "\n");
  EXPECT_EQ(cli_error_record_line({{"ok", false}}),
            R"({"code":"VLMR_CLI_ERROR","event":"error","exitCode":null,"message":null,)"
            R"("type":"log"})"
            "\n");
}

struct LineCase {
  const char* name;
  ProgressEvent event;
  bool json_lines;
  std::optional<std::string> line;
};

class PrinterLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(PrinterLineTest, Formats) {
  EXPECT_EQ(format_progress_event(GetParam().event, GetParam().json_lines), GetParam().line);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, PrinterLineTest,
    ::testing::Values(
        LineCase{"Log", event::Log{"hello \r"}, false, "[ENGINE] hello \r\n"},
        LineCase{"LogJson", event::Log{"hello \r\n\u3000"}, true,
                 "{\"message\":\"hello\",\"type\":\"log\"}\n"},
        LineCase{"Progress", event::Progress{0.999f}, false, "[PROGRESS] 99.9%\n"},
        LineCase{"ProgressUnclamped", event::Progress{1.5f}, false, "[PROGRESS] 150.0%\n"},
        LineCase{"ProgressNan", event::Progress{kNan}, false, "[PROGRESS] NaN%\n"},
        LineCase{"ProgressJson", event::Progress{0.5f}, true,
                 R"({"event":"progress","message":"[PROGRESS] 50.0%","percent":50.0,)"
                 R"("progress":0.5,"type":"log"})"
                 "\n"},
        LineCase{"ProgressJsonWidened", event::Progress{0.999f}, true,
                 R"({"event":"progress","message":"[PROGRESS] 99.9%",)"
                 R"("percent":99.9000015258789,"progress":0.9990000128746033,"type":"log"})"
                 "\n"},
        LineCase{"ProgressJsonBelow", event::Progress{-0.2f}, true,
                 R"({"event":"progress","message":"[PROGRESS] 0.0%","percent":0.0,)"
                 R"("progress":0.0,"type":"log"})"
                 "\n"},
        LineCase{"ProgressJsonAbove", event::Progress{1.7f}, true,
                 R"({"event":"progress","message":"[PROGRESS] 100.0%","percent":100.0,)"
                 R"("progress":1.0,"type":"log"})"
                 "\n"},
        LineCase{"ProgressJsonNan", event::Progress{kNan}, true, std::nullopt},
        LineCase{"ProgressJsonInf", event::Progress{kInf}, true, std::nullopt},
        LineCase{"Stage", event::Stage{"x"}, false, std::nullopt},
        LineCase{"BatchOutput", event::BatchOutput{"/x"}, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads one line from a pipe, waiting for it.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

TEST(Printer, EachLineReachesAPipeReaderAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [sender, receiver] = progress_channel();
  PrinterOutcome outcome;
  std::thread printer([&, r = std::move(receiver)]() mutable {
    outcome = run_output_printer(std::move(r), true, fds[1]);
  });

  // The sender stays open: each record must arrive before the run ends.
  send_log(sender, "first");
  EXPECT_EQ(read_line(fds[0]), "{\"message\":\"first\",\"type\":\"log\"}\n");
  send_progress(sender, 0.25f);
  EXPECT_EQ(read_line(fds[0]), R"({"event":"progress","message":"[PROGRESS] 25.0%","percent":25.0,)"
                               R"("progress":0.25,"type":"log"})"
                               "\n");
  send_stage(sender, std::string_view("stage"));
  EXPECT_EQ(read_line(fds[0]), "{\"message\":\"stage\",\"type\":\"log\"}\n");
  sender.send(event::BatchOutput{"/first"});
  sender.send(event::BatchOutput{"/second"});
  sender = ProgressSender{};
  printer.join();
  ::close(fds[1]);
  EXPECT_EQ(read_line(fds[0]), "");
  ::close(fds[0]);

  EXPECT_EQ(outcome.batch_folder, std::filesystem::path("/second"));
  EXPECT_EQ(
      std::vector<std::string>(outcome.log_tail.lines().begin(), outcome.log_tail.lines().end()),
      (std::vector<std::string>{"first", "stage"}));
}

TEST(Printer, QuietRunAndBoundedTail) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    auto [sender, receiver] = progress_channel();
    sender = ProgressSender{};
    PrinterOutcome outcome = run_output_printer(std::move(receiver), false, fds[1]);
    EXPECT_TRUE(outcome.log_tail.lines().empty());
    EXPECT_FALSE(outcome.log_tail.truncated());
    EXPECT_FALSE(outcome.batch_folder);
  }
  {
    auto [sender, receiver] = progress_channel();
    for (int i = 0; i < 300; ++i) send_log(sender, "line " + std::to_string(i) + " ");
    sender = ProgressSender{};
    PrinterOutcome outcome = run_output_printer(std::move(receiver), false, fds[1]);
    ASSERT_EQ(outcome.log_tail.lines().size(), 256u);
    EXPECT_EQ(outcome.log_tail.lines().back(), "line 299 ");
    EXPECT_TRUE(outcome.log_tail.truncated());
  }
  ::close(fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  ::close(fds[0]);
  // Every line was printed, also those the tail dropped.
  EXPECT_EQ(all.find("[ENGINE] line 0 \n"), 0u);
  EXPECT_NE(all.find("[ENGINE] line 299 \n"), std::string::npos);
}

// A private key's first line dropped while the reader was slow still
// hides the lines of its body that are printed.
TEST(Printer, ALineDroppedForASlowReaderStillCarriesItsSecret) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    auto [sender, receiver] = progress_channel();
    const RunRedaction redaction;
    redact_received_logs(receiver, redaction);
    send_log(sender, "-----BEGIN PRIVATE KEY-----");
    for (int i = 0; i < 5000; ++i) send_log(sender, "s3kr1tBODY" + std::to_string(i));
    send_log(sender, "-----END PRIVATE KEY-----");
    send_log(sender, "after");
    sender = ProgressSender{};
    (void)run_output_printer(std::move(receiver), false, ::fileno(out));
  }
  std::rewind(out);
  std::string all;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) all.append(buffer, n);
  std::fclose(out);
  EXPECT_EQ(all.find("s3kr1t"), std::string::npos);
  EXPECT_NE(all.find("[ENGINE] REDACTED\n"), std::string::npos);
  EXPECT_NE(all.find("[ENGINE] after\n"), std::string::npos);
}

// Once the run is cancelled its progress stops where it was; log lines
// still reach the user.
TEST(Printer, NoProgressAfterCancel) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CancelFlag cancel;
  auto [sender, receiver] = progress_channel();
  std::thread printer([&, receiver = std::move(receiver)]() mutable {
    (void)run_output_printer(std::move(receiver), true, fds[1], cancel);
  });
  send_progress(sender, 0.25f);
  // The printer has written the first line once it can be read.
  char first[512];
  ASSERT_GT(::read(fds[0], first, sizeof first), 0);
  cancel.set();
  send_progress(sender, 0.5f);
  send_log(sender, "stopping");
  sender = ProgressSender{};
  printer.join();
  ::close(fds[1]);
  std::string rest;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
  ::close(fds[0]);
  EXPECT_NE(std::string_view(first).find("25.0%"), std::string_view::npos);
  EXPECT_EQ(rest.find("progress"), std::string::npos) << rest;
  EXPECT_NE(rest.find("stopping"), std::string::npos) << rest;
}

TEST(FileNames, Sanitized) {
  EXPECT_EQ(sanitized_file_name("a/b: c?."), "a_b_ c_");
  EXPECT_EQ(sanitized_file_name("..."), "converted");
  EXPECT_EQ(sanitized_file_name("  "), "converted");
  EXPECT_EQ(sanitized_file_name(""), "converted");
  EXPECT_EQ(sanitized_file_name("diffuse/light"), "diffuse_light");
  EXPECT_EQ(sanitized_file_name("t\x01\"*<>|\\\u0085x"), "t________x");
  EXPECT_EQ(sanitized_file_name("빛 층"), "빛 층");
}

}  // namespace
}  // namespace vlmr
