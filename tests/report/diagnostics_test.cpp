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
