#include "report/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string executable_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// Runs with another current folder and puts the old one back.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;
  ~ScopedCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(LogTail, KeepsWithinLineAndByteBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::size_t kept;
    bool truncated;
  };
  std::vector<std::string> numbered(300);
  for (std::size_t i = 0; i < numbered.size(); ++i) numbered[i] = std::to_string(i);
  const Case cases[] = {
      {"300 short lines", numbered, 256, true},
      {"256 short lines", std::vector<std::string>(numbered.begin(), numbered.begin() + 256), 256,
       false},
      {"five of 20000 bytes", std::vector<std::string>(5, std::string(20000, 'x')), 3, true},
      {"one of exactly 64 KiB", {std::string(65536, 'x')}, 1, false},
      {"64 KiB after a short line", {"a", std::string(65536, 'x')}, 1, true},
      {"empty lines count", std::vector<std::string>(257, ""), 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogTail tail;
    EXPECT_FALSE(tail.truncated());
    for (const std::string& line : c.lines) tail.push(line);
    ASSERT_EQ(tail.lines().size(), c.kept);
    EXPECT_EQ(tail.truncated(), c.truncated);
    EXPECT_TRUE(std::equal(tail.lines().begin(), tail.lines().end(), c.lines.end() - c.kept));
    std::size_t bytes = 0;
    for (const std::string& line : tail.lines()) bytes += line.size();
    EXPECT_EQ(tail.bytes(), bytes);
    EXPECT_LE(bytes, LogTail::kMaxBytes);
  }
}

TEST(LogTail, OverLongLineKeepsItsEndFromACharacterStart) {
  LogTail ascii;
  std::string line = "head" + std::string(69996, 'x');
  line.back() = 'z';
  ascii.push(line);
  ASSERT_EQ(ascii.lines().size(), 1u);
  EXPECT_EQ(ascii.lines().front(), line.substr(70000 - 65536));
  EXPECT_EQ(ascii.bytes(), 65536u);
  EXPECT_TRUE(ascii.truncated());

  // 23334 three-byte characters: the cut point falls inside a character, so
  // the kept text starts at the next one and is one byte short.
  std::string korean;
  for (int i = 0; i < 23334; ++i) korean += "가";
  LogTail wide;
  wide.push(korean);
  ASSERT_EQ(wide.lines().size(), 1u);
  EXPECT_EQ(wide.lines().front().size(), 65535u);
  EXPECT_EQ(wide.lines().front().substr(0, 3), "가");
  EXPECT_TRUE(wide.truncated());
}

TEST(LogTail, TruncatedStaysSet) {
  LogTail tail;
  for (int i = 0; i < 257; ++i) tail.push("line");
  ASSERT_TRUE(tail.truncated());
  tail.push("more");
  EXPECT_TRUE(tail.truncated());
}

TEST(RedactArgument, TouchesOnlyTheSecretsOfAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@updates.example.com/m.json?token=abc#frag",
       "https://updates.example.com/m.json?token=REDACTED"},
      {"https://u:p@host/x?token=abc", "https://host/x?token=REDACTED"},
      {"--update-manifest-url=https://updates.example.com/m.json?token=abc&sig",
       "--update-manifest-url=https://updates.example.com/m.json?token=REDACTED&REDACTED"},
      {"-u=http://127.0.0.1:8080/m.json#t=1", "-u=http://127.0.0.1:8080/m.json"},
      {"HTTPS://User@Updates.Example.com/M.json", "https://updates.example.com/M.json"},
      // A password holding "/" breaks the parse: only the scheme stays.
      {"https://user:pa/ss@updates.example.com/", "https://REDACTED"},
      // The public parameters of a video link stay; the words around it too.
      {"https://www.youtube.com/watch?v=AAAAAAAAAAA stalls at 50%",
       "https://www.youtube.com/watch?v=AAAAAAAAAAA stalls at 50%"},
      {"see https://www.youtube.com/watch?v=ID&list=PL1&t=30&si=track3r, then 50%",
       "see https://www.youtube.com/watch?v=ID&list=PL1&t=30&si=REDACTED, then 50%"},
      // Addresses without secrets and other texts stay byte for byte.
      {"https://Updates.example.com/m.json", "https://Updates.example.com/m.json"},
      {"https://updates.example.com/m.json?", "https://updates.example.com/m.json?"},
      {"--binary-base-url=https://tools.example.com/bin",
       "--binary-base-url=https://tools.example.com/bin"},
      {"convert", "convert"},
      {"--crf=23", "--crf=23"},
      {"--input=/clips/a?b#c.mp4", "--input=/clips/a?b#c.mp4"},
      {"note=https://x.example/?q=1", "note=https://x.example/?q=REDACTED"},
      {"curl 'https://u:p@a.example/x?token=s3' now",
       "curl 'https://a.example/x?token=REDACTED' now"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_argument(input), expected) << input;
}

TEST(RedactArgument, RemovesEverySecretAndKeepsTheWordsAround) {
  const std::pair<const char*, const char*> cases[] = {
      // The user and password of any address.
      {"ffmpeg -i rtsp://admin:hunter2@10.0.0.5:554/live -t 5",
       "ffmpeg -i rtsp://10.0.0.5:554/live -t 5"},
      {"ftp://me:hunter2@files.example/a.mov", "ftp://files.example/a.mov"},
      {"RTMPS://key@live.example/app", "RTMPS://live.example/app"},
      {"srt://host:9000?mode=caller", "srt://host:9000?mode=caller"},
      {"ftp://me:pa/ss@files.example/a.mov", "ftp://files.example/a.mov"},
      {"'rtsp://me:pa ss@cam/live' fails", "'rtsp://cam/live' fails"},
      {"rtsp://cam/live?token=abc&ch=1", "rtsp://cam/live?token=REDACTED&ch=1"},
      // Header values, to the closing quote or the line's end.
      {"curl -H 'Authorization: Bearer abc.def' https://a.example/x",
       "curl -H 'Authorization: REDACTED' https://a.example/x"},
      {"curl -H \"Cookie: sid=abc; theme=dark\" -o out", "curl -H \"Cookie: REDACTED\" -o out"},
      {"Authorization: Basic dXNlcjpwYXNz\nnext line", "Authorization: REDACTED\nnext line"},
      {"proxy-authorization:Digest x", "proxy-authorization:REDACTED"},
      {"-headers X-Api-Key:k3y", "-headers X-Api-Key:REDACTED"},
      // Option values, with a blank or "=", quoted values whole.
      {"yt-dlp --password hunter2 --quality 720", "yt-dlp --password REDACTED --quality 720"},
      {"tool --token=abc -v", "tool --token=REDACTED -v"},
      {"tool --api-key \"two words\" -v", "tool --api-key REDACTED -v"},
      {"tool --password 'it\"s' done", "tool --password REDACTED done"},
      {"tool --password \"it's me\" done", "tool --password REDACTED done"},
      {"ffmpeg -decryption_key 00ff -i a.mp4", "ffmpeg -decryption_key REDACTED -i a.mp4"},
      {"yt-dlp --video-password=s3 URL", "yt-dlp --video-password=REDACTED URL"},
      {"run \"tool --token abc\" now", "run \"tool --token REDACTED\" now"},
      {"tool --token --json", "tool --token --json"},
      // Pairs in free text.
      {"failed with token=abc123 at 50%", "failed with token=REDACTED at 50%"},
      {"password=\"a b c\" then", "password=REDACTED then"},
      {"SECRET=xyz key=k1 access_token=t1", "SECRET=REDACTED key=REDACTED access_token=REDACTED"},
      {"monkey=banana keyframe=1 pass=2", "monkey=banana keyframe=1 pass=2"},
      // Words that only look alike stay.
      {"the password was wrong; key: see notes", "the password was wrong; key: see notes"},
      {"--keyframe-interval 12 --crf 23", "--keyframe-interval 12 --crf 23"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_argument(input), expected) << input;
}

TEST(RedactArgument, CommonSecretFormsGoAndTheWordsAroundStay) {
  const std::pair<const char*, const char*> cases[] = {
      // A user and password given to an option.
      {"curl -u admin:pw1 https://a.example/x", "curl -u REDACTED https://a.example/x"},
      {"curl --user 'admin:p w' -o out", "curl --user REDACTED -o out"},
      {"curl --proxy-user=admin:pw1 -o out", "curl --proxy-user=REDACTED -o out"},
      {"curl --user bob -o out", "curl --user bob -o out"},
      // A secret query name under any scheme.
      {"ffmpeg -i srt://h:9000?passphrase=pw1&mode=caller now",
       "ffmpeg -i srt://h:9000?passphrase=REDACTED&mode=caller now"},
      // JSON and YAML pairs, header values inside JSON, JSON quoted in JSON.
      {R"({"Authorization": "Bearer pw1", "Cookie": "sid=pw1", "ok": 1})",
       R"({"Authorization": "REDACTED", "Cookie": "REDACTED", "ok": 1})"},
      {R"({"password":"p\"w1","token" : "pw1",'secret': 'pw1',"n":2})",
       R"({"password":"REDACTED","token" : "REDACTED",'secret': 'REDACTED',"n":2})"},
      {R"({"msg":"login {\"password\":\"p w1\"} failed"})",
       R"({"msg":"login {\"password\":\"REDACTED\"} failed"})"},
      {R"({"msg":"password: pw1 pw2","n":1} {"msg":"a\nsecret: \"p w1\"\nb"})",
       R"({"msg":"password: REDACTED","n":1} {"msg":"a\nsecret: \"REDACTED\"\nb"})"},
      {R"({"m":"curl -H \"Cookie: sid=pw1; a=b\" -o out --password \"p w'1\" -v"})",
       R"({"m":"curl -H \"Cookie: REDACTED\" -o out --password REDACTED -v"})"},
      {"failed (exit 1): password: pw1 pw2\n[1] [tool @ 0x1] token: pw1",
       "failed (exit 1): password: REDACTED\n[1] [tool @ 0x1] token: REDACTED"},
      {"password: pw1 pw2\n  - secret: \"p w1\" # kept\n{token: pw1, n: 2}",
       "password: REDACTED\n  - secret: \"REDACTED\" # kept\n{token: REDACTED, n: 2}"},
      // Blanks around "=", camelCase and run-together names.
      {"then token = pw1 and", "then token = REDACTED and"},
      {"accessToken=pw1 clientSecret=pw1 PGPASSWORD=pw1 DB_PASS=pw1 x",
       "accessToken=REDACTED clientSecret=REDACTED PGPASSWORD=REDACTED DB_PASS=REDACTED x"},
      {"sig=pw1 signature=pw1 session=pw1 sessionId=pw1 SESSIONID=pw1 passphrase=pw1 .",
       "sig=REDACTED signature=REDACTED session=REDACTED sessionId=REDACTED SESSIONID=REDACTED "
       "passphrase=REDACTED ."},
      // Each of several secrets on a line or in a query.
      {"q?token=pw1&secret=pw1&n=1 Cookie: a=1\nX-Api-Key: pw1",
       "q?token=REDACTED&secret=REDACTED&n=1 Cookie: REDACTED\nX-Api-Key: REDACTED"},
      // Quotes concatenated into one shell word.
      {"tool --password 'it''s pw1' done", "tool --password REDACTED done"},
      {"tool --password 'it'\\''s pw1' done", "tool --password REDACTED done"},
      {"password='pw1', next", "password=REDACTED, next"},
      // Ordinary words stay.
      {"session_notes.mov passing pass=2 -pass 1 monkey=banana",
       "session_notes.mov passing pass=2 -pass 1 monkey=banana"},
      {"the session: ended; if token == x then", "the session: ended; if token == x then"},
      {"time 12:30: key:value", "time 12:30: key:value"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_argument(input), expected) << input;
}

TEST(RedactArguments, TheValueAfterALoneSecretOption) {
  EXPECT_EQ(redact_arguments({"download", "-password", "hunter2", "--token", "--json", "--key", "k",
                              "--note", "token=abc"}),
            (std::vector<std::string>{"download", "-password", "REDACTED", "--token", "--json",
                                      "--key", "REDACTED", "--note", "token=REDACTED"}));
  EXPECT_EQ(
      redact_arguments({"-u", "admin:pw1", "--user", "bob", "--note=password: pw1"}),
      (std::vector<std::string>{"-u", "REDACTED", "--user", "bob", "--note=password: REDACTED"}));
}

TEST(WriteCliBugBundle, WritesTheBundleByteForByte) {
  TempDir dir;
  const fs::path target = dir / "bug.json";
  const nlohmann::json payload = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}};
  auto result = write_cli_bug_bundle(target, {"convert", "--crf=23"}, payload);
  ASSERT_TRUE(result) << result.error();

  const std::string text = read_file(target);
  std::smatch when;
  ASSERT_TRUE(std::regex_search(
      text, when, std::regex(R"re("generatedAt": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")re")));
  const std::string expected =
      "{\n"
      "  \"arguments\": [\n"
      "    \"convert\",\n"
      "    \"--crf=23\"\n"
      "  ],\n"
      "  \"cliVersion\": \"2.0.8\",\n"
      "  \"command\": \"" +
      executable_name() +
      " convert --crf=23\",\n"
      "  \"environment\": {\n"
      "    \"arch\": \"x64\",\n"
      "    \"cwd\": \"" +
      fs::current_path().string() +
      "\",\n"
      "    \"platform\": \"linux\",\n"
      "    \"runtime\": \"brisa-native\"\n"
      "  },\n"
      "  \"generatedAt\": \"" +
      when[1].str() +
      "\",\n"
      "  \"payload\": {\n"
      "    \"alpha\": {\n"
      "      \"a\": null,\n"
      "      \"b\": true\n"
      "    },\n"
      "    \"zeta\": 1\n"
      "  },\n"
      "  \"schema\": \"zelta-cli-bug-bundle-v1\"\n"
      "}\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ((*result)["reportFile"], target.string());
  EXPECT_EQ((*result)["report"], nlohmann::json::parse(text));
  EXPECT_THAT(names_in(dir.path()), ElementsAre("bug.json"));
}

TEST(WriteCliBugBundle, NoArgumentsAndDefaultFileInCurrentFolder) {
  TempDir dir;
  ScopedCurrentDir in_dir(dir.path());
  auto result = write_cli_bug_bundle(fs::path(kDefaultCliReportFile), {}, nlohmann::json());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["reportFile"], (dir / "zelta-cli-report.json").string());
  const auto report = nlohmann::json::parse(read_file(dir / "zelta-cli-report.json"));
  EXPECT_EQ(report["command"], executable_name() + " ");
  EXPECT_EQ(report["arguments"], nlohmann::json::array());
  EXPECT_EQ(report["environment"]["cwd"], dir.path().string());
  EXPECT_TRUE(report["payload"].is_null());

  // A second bundle to the same default file is refused until it is moved.
  auto again = write_cli_bug_bundle(fs::path(kDefaultCliReportFile), {"x"}, nlohmann::json());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "File exists (os error 17): " + (dir / "zelta-cli-report.json").string());
}

TEST(WriteCliBugBundle, StoresNoSecretOfAnAddressArgument) {
  TempDir dir;
  auto result = write_cli_bug_bundle(
      dir / "bug.json",
      {"check-update", "--update-manifest-url=https://me:hunter2@u.example/m.json?token=s3cr3t",
       "https://u.example/m.json#k=s3cr3t"},
      nlohmann::json::object());
  ASSERT_TRUE(result) << result.error();
  const std::string text = read_file(dir / "bug.json");
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, HasSubstr("\"--update-manifest-url=https://u.example/m.json?token=REDACTED\""));
  EXPECT_THAT(text, HasSubstr(" https://u.example/m.json\""));  // in `command` too
}

TEST(WriteCliBugBundle, FailsWithoutLeavingAnything) {
  TempDir dir;
  write_file(dir / "existing.json", "keep me");
  struct Case {
    const char* name;
    fs::path target;
    std::string error;
  };
  // System errors name the path they concern.
  const Case cases[] = {
      {"existing file", dir / "existing.json",
       "File exists (os error 17): " + (dir / "existing.json").string()},
      {"missing folder", dir / "missing" / "bug.json",
       "No such file or directory (os error 2): " + (dir / "missing").string()},
      {"root folder", "/", "보고서 상위 폴더가 없습니다."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = write_cli_bug_bundle(c.target, {"convert"}, nlohmann::json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_THAT(names_in(dir.path()), ElementsAre("existing.json"));
    EXPECT_EQ(read_file(dir / "existing.json"), "keep me");
  }
}

}  // namespace
}  // namespace vlmr
