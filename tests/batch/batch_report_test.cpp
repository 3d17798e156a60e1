/*
 * Checks how a batch report is written, read back and held to its limits. Reports are built in
 * memory, turned into bytes or a generic JSON value, and parsed again to compare for equality;
 * malformed text must give an exact message with its position. The limits on file size, job count
 * and output location are separate functions, so each is tested by itself, with real files in a
 * temporary folder where the disk matters. Nothing is shared between the tests.
 */
#include "batch/batch_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/batch_test_support.h"
#include "foundation/json_io.h"
#include "test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using namespace batch_test;

// ---- Report file -------------------------------------------------------------

TEST(WriteBatchReport, OneSuccessfulJobIsTenLinesWithoutFinalBreak) {
  // An outcome is source, output and optional error, in that order, and the flag after the list is
  // `cancelled`. A job without an error is still written with `"error": null`, so the key is
  // present for successes too.
  const BatchReport report{{{"/in/a.mov", "/out/001_a.mp4", std::nullopt}}, false};
  auto bytes = write_batch_report(report);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"source\": \"/in/a.mov\",\n"
            "      \"output\": \"/out/001_a.mp4\",\n"
            "      \"error\": null\n"
            "    }\n"
            "  ],\n"
            "  \"cancelled\": false\n"
            "}");
}

TEST(WriteBatchReport, EscapesOnlyWhatJsonRequires) {
  const BatchReport report{
      {
          {"/in/say \"hi\"\\x\ty.mov", "/out/001_say.mp4", "exit status: 1\nboom\x01"},
          {"/in/한글/샷 01.mov", "/out/002_샷 01.mp4", "취소됨"},
      },
      true};
  auto bytes = write_batch_report(report);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"jobs\": [\n"
            "    {\n"
            "      \"source\": \"/in/say \\\"hi\\\"\\\\x\\ty.mov\",\n"
            "      \"output\": \"/out/001_say.mp4\",\n"
            "      \"error\": \"exit status: 1\\nboom\\u0001\"\n"
            "    },\n"
            "    {\n"
            "      \"source\": \"/in/한글/샷 01.mov\",\n"
            "      \"output\": \"/out/002_샷 01.mp4\",\n"
            "      \"error\": \"취소됨\"\n"
            "    }\n"
            "  ],\n"
            "  \"cancelled\": true\n"
            "}");
}

TEST(WriteBatchReport, PathThatIsNotUtf8CannotBeWritten) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. One case spoils the source and the other
  // the output, so checking just one of the two paths would not pass.
  for (const Outcome& outcome : {Outcome{"/in/bad\xff.mov", "/out/001_bad.mp4", std::nullopt},
                                 Outcome{"/in/a.mov", "/out\xfe/001_a.mp4", "x"}}) {
    const BatchReport report{{outcome}, false};
    auto bytes = write_batch_report(report);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), kInvalidUtf8);
    // The generic value is a second way out of the same report and must refuse the same paths with
    // the same text.
    auto value = batch_report_to_value(report);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), kInvalidUtf8);
  }
}

TEST(ParseBatchReport, ReadsTheWrittenFileAndTheGenericValue) {
  const BatchReport report{
      {{"/in/a \"q\".mov", "/out/001_a.mp4", std::nullopt}, {"/in/b.mov", "/out/002_b.mp4", "x"}},
      true};
  auto bytes = write_batch_report(report);
  ASSERT_TRUE(bytes.ok());
  auto parsed = parse_batch_report(*bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, report);

  auto value = batch_report_to_value(report);
  ASSERT_TRUE(value.ok());
  // The two renderings order their keys differently: the direct writer puts `jobs` first, the
  // generic dump puts `cancelled` first. The parser has to accept both.
  const std::string printed = dump_json(*value, 2);
  // Generic objects print their keys in byte order.
  EXPECT_LT(printed.find("\"cancelled\""), printed.find("\"jobs\""));
  // `find` gives the first occurrence, so this compares the keys inside the first job, where byte
  // order puts `error` ahead of `source`.
  EXPECT_LT(printed.find("\"error\""), printed.find("\"source\""));
  auto reread = parse_batch_report(printed);
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(*reread, report);
}

TEST(ParseBatchReport, AcceptedForms) {
  struct Case {
    const char* name;
    std::string bytes;
    BatchReport expected;
  };
  // The array form carries no keys, so values are taken by position: source, output, error inside
  // a job, then jobs and cancelled outside. Blanks and line breaks after the document are allowed,
  // unlike other trailing text.
  const Case cases[] = {
      {"error key absent means success",
       R"({"jobs": [{"source": "/a", "output": "/o/001_a"}], "cancelled": false})",
       {{{"/a", "/o/001_a", std::nullopt}}, false}},
      {"keys in any order, unknown keys skipped at both levels",
       R"( {"extra": {"jobs": 5, "deep": [1, {"x": []}]}, "cancelled": true,
            "jobs": [{"error": "bad", "n": [1, 2], "output": "/o", "source": "/s"}], "z": null}
           )",
       {{{"/s", "/o", "bad"}}, true}},
      {"array forms",
       R"([[["/s", "/o", null], ["/t", "/p", "e"]], false])",
       {{{"/s", "/o", std::nullopt}, {"/t", "/p", "e"}}, false}},
      {"empty job list", "{\"jobs\":[],\"cancelled\":false}\r\n\t ", {{}, false}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_batch_report(c.bytes);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

TEST(ParseBatchReport, RefusedFormsNameThePlace) {
  struct Case {
    // The text is kept beside its expected message because the columns are counted in it. For
    // instance `{"jobs": []}` is 12 characters long, and a missing field is reported at the
    // closing brace, hence column 12.
    std::string bytes;
    std::string error;  // exact, or a regular expression when it starts with "^"
  };
  // A repeated key is reported at its own closing quote: in the third row the second `jobs` fills
  // columns 14 to 19. A wrong container is reported at its opening bracket, as with the map at
  // column 10. Rows with a pattern leave the column open but still fix the wording.
  const Case cases[] = {
      {R"({"jobs": []})", "missing field `cancelled` at line 1 column 12"},
      {"{\n  \"cancelled\": true\n}", "missing field `jobs` at line 3 column 1"},
      {R"({"jobs": [], "jobs": [], "cancelled": true})",
       "duplicate field `jobs` at line 1 column 19"},
      {R"({"jobs": [{"source": "/s", "output": "/o", "source": "/t"}], "cancelled": true})",
       "duplicate field `source` at line 1 column 51"},
      {R"({"jobs": [{"output": "/o"}], "cancelled": true})",
       "missing field `source` at line 1 column 26"},
      {R"("a text")",
       "invalid type: string \"a text\", expected struct BatchReport at line 1 column 8"},
      {R"({"jobs": {}, "cancelled": true})",
       "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"jobs": [7], "cancelled": true})",
       "^invalid type: integer `7`, expected struct Outcome at line 1 column [0-9]+$"},
      {R"({"jobs": [], "cancelled": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
      {R"({"jobs": [{"source": 1, "output": "/o"}], "cancelled": true})",
       "^invalid type: integer `1`, expected a string at line 1 column [0-9]+$"},
      {R"({"jobs": [{"source": "/s", "output": "/o", "error": false}], "cancelled": true})",
       "^invalid type: boolean `false`, expected a string at line 1 column [0-9]+$"},
      {R"([[]])",
       "invalid length 1, expected struct BatchReport with 2 elements at line 1 column 4"},
      {R"([[["/s", "/o"]], true])",
       "invalid length 2, expected struct Outcome with 3 elements at line 1 column 14"},
      {R"([[], true, 3])", "^trailing characters at line 1 column [0-9]+$"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_batch_report(c.bytes);
    ASSERT_FALSE(parsed.ok()) << c.bytes;
    // MatchesRegex compares the whole message, so a pattern row is as strict as an exact one
    // except for the digits of the column.
    if (c.error.starts_with("^")) {
      EXPECT_THAT(parsed.error(), MatchesRegex(c.error)) << c.bytes;
    } else {
      EXPECT_EQ(parsed.error(), c.error) << c.bytes;
    }
  }
}

TEST(ParseBatchReport, SyntaxErrorsReadLikeEveryJsonReader) {
  // Four ways to be no JSON at all: empty input, text after the document, a comma before a closing
  // brace, and a byte that is not UTF-8 inside a string under an unknown key. The last shows that
  // skipped values are still checked.
  for (std::string bytes : {std::string(), std::string(R"({"jobs": [], "cancelled": true} x)"),
                            std::string("{\"jobs\": [\n  {\"source\": \"/s\", }]}"),
                            std::string("{\"jobs\": [], \"cancelled\": true, \"s\": \"\xff\"}")}) {
    auto parsed = parse_batch_report(bytes);
    ASSERT_FALSE(parsed.ok()) << bytes;
    auto document = parse_json(bytes);
    ASSERT_FALSE(document.ok());
    // The expected message is taken from the general parser instead of being spelled out, so the
    // two readers cannot drift apart.
    EXPECT_EQ(parsed.error(), document.error());
    EXPECT_THAT(parsed.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
  }
}

TEST(BatchReportLimits, FileSize) {
  TempDir dir;
  // Blanks are enough here, since this reader measures and returns bytes without parsing them. The
  // limit is inclusive: exactly the maximum is read, one byte more is refused.
  const std::string fits(kBatchReportMaxBytes, ' ');
  write_file(dir / "fits.json", fits);
  write_file(dir / "over.json", fits + " ");
  auto read = read_batch_report_file(dir / "fits.json");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), kBatchReportMaxBytes);
  auto over = read_batch_report_file(dir / "over.json");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "일괄 결과 보고서 크기 제한 초과");
  auto missing = read_batch_report_file(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(BatchReportLimits, JobCount) {
  BatchReport report;
  // Filled to exactly the maximum, which must pass, before a single further job tips it over.
  report.jobs.assign(kBatchReportMaxJobs, Outcome{"/s", "/o", std::nullopt});
  EXPECT_TRUE(check_batch_report_job_count(report).ok());
  report.jobs.push_back(Outcome{"/s", "/o", std::nullopt});
  auto refused = check_batch_report_job_count(report);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "일괄 결과 항목 제한 초과");
}

TEST(BatchReportLimits, OutputsMustLieInTheFolder) {
  TempDir dir;
  const fs::path job = dir / "job";
  write_file(job / "001_a.mp4", "a");
  write_file(job / "sub" / "002_b.mp4", "b");
  write_file(dir / "elsewhere.mp4", "c");
  // The link lies in the job folder and even points to a file there, yet it must be refused: a
  // result has to be a real file directly in the folder.
  fs::create_symlink(job / "001_a.mp4", job / "003_link.mp4");
  const std::string outside = "일괄 결과가 작업 폴더 밖을 가리킵니다.";
  struct Case {
    fs::path output;
    std::optional<std::string> job_error;
    std::string expected;  // empty: accepted
  };
  // A `.` in the path does no harm, but a subfolder, a climb through `..` and the folder itself
  // are refused. A missing file gets a different message from one that lies elsewhere, because a
  // finished job's result must exist.
  const Case cases[] = {
      {job / "001_a.mp4", std::nullopt, ""},
      {job / "." / "001_a.mp4", std::nullopt, ""},
      {job / "sub" / "002_b.mp4", std::nullopt, outside},
      {dir / "elsewhere.mp4", std::nullopt, outside},
      {job / "sub" / ".." / ".." / "elsewhere.mp4", std::nullopt, outside},
      {job / "003_link.mp4", std::nullopt, outside},
      {job, std::nullopt, outside},
      {job / "004_missing.mp4", std::nullopt,
       "완료 결과 확인 실패: No such file or directory (os error 2)"},
      // Failed jobs name where their result would have been.
      {dir / "elsewhere.mp4", "boom", ""},
      {job / "004_missing.mp4", "boom", ""},
  };
  for (const Case& c : cases) {
    const BatchReport report{{{"/in/x.mov", c.output, c.job_error}}, false};
    auto checked = check_batch_report_outputs(report, job);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked.ok()) << c.output << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.output;
      EXPECT_EQ(checked.error(), c.expected) << c.output;
    }
  }
}

}  // namespace
}  // namespace vlmr
