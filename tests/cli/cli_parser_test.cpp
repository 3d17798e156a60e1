// The argument parser.
#include "cli/cli_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlmr {
namespace {

using Args = std::vector<std::string>;

// One row of the success table: the arguments given and the whole parse result expected from them.
// Rows that must be refused go in ParseFailure instead, since their outcome is an error text.
struct ParseCase {
  // Becomes the last part of the test's name, as in Cases/ParseTest.GivesCommandAndOptions/Empty,
  // so gtest needs it to be unique within the suite and made of letters and digits.
  const char* name;
  // Holds the words without the program's own name; the Empty row passes none at all and still
  // parses.
  Args args;
  // The command that results, which need not be the first word: {"version", "-h"} gives help,
  // {"--check-tools"} gives tools, and a preset without a command gives convert.
  std::string command;
  // The option map after aliases, presets and defaults have been applied. A value is a list, so
  // repeats add up: --tool ffmpeg --tool=deno gives {"ffmpeg", "deno"}. A flag given without a
  // word is stored as "true".
  OptionMap options;
};

// Empty because a row carries its own data, which GetParam() hands to the test. Success and
// failure need separate fixtures, as a fixture has one parameter type.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesCommandAndOptions) {
  const ParseCase& c = GetParam();
  auto parsed = parse_cli_args(c.args);
  // Ends the case on failure, because the checks below read through parsed, which then holds an
  // error and no result.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->command, c.command);
  // Compares the maps whole, so an option the parser adds by itself must be listed too. That is
  // why the convert rows carry crf 23 although their arguments don't name it, save the row where
  // --quality 18 makes it 18.
  EXPECT_EQ(parsed->options, c.options);
  // The arguments are kept as typed: after --fps 30, raw_args still holds "--fps" while the
  // options hold framerate.
  EXPECT_EQ(parsed->raw_args, c.args);
  EXPECT_TRUE(parsed->command_line_run);
}

// Where a bare word goes depends on what came before. After download it is a url, after --input it
// joins that list, and a link without a command is an input. "--json false" takes the boolean
// word, but "--json clip.mov" leaves the file name to input, and so does "--version yes" with yes.
// A preset fills in what was not given: with qa_hq, --fps 30 stays and no resolution is added
// beside --res. Gif output sets type to clip-to-gif under convert, even over a given video-to-mp4;
// under download it is just lower-cased.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"Empty", {}, "help", {}},
        ParseCase{"BareWordsJoinInput",
                  {"convert", "--input", "a.mov", "b.mov", "c.mov"},
                  "convert",
                  {{"crf", {"23"}}, {"input", {"a.mov", "b.mov", "c.mov"}}}},
        ParseCase{"BareWordAfterDownloadIsUrl",
                  {"download", "https://example.com/v"},
                  "download",
                  {{"url", {"https://example.com/v"}}}},
        ParseCase{"LinkWithoutCommandIsInput",
                  {"--dry-run", "https://example.com/v"},
                  "help",
                  {{"dry-run", {"true"}}, {"input", {"https://example.com/v"}}}},
        ParseCase{"InvalidUtf8LeftToTheRules",
                  {"inspect", "--input", std::string("a\xff")},
                  "inspect",
                  {{"input", {std::string("a\xff")}}}},
        ParseCase{"EmptyInlineValue", {"inspect", "--input="}, "inspect", {{"input", {""}}}},
        ParseCase{"JsonTakesBooleanWord",
                  {"version", "--json", "false"},
                  "version",
                  {{"json", {"false"}}}},
        ParseCase{"JsonLeavesFileName",
                  {"version", "--json", "clip.mov"},
                  "version",
                  {{"input", {"clip.mov"}}, {"json", {"true"}}}},
        ParseCase{"CommandFlagsStored",
                  {"--help", "--version"},
                  "version",
                  {{"help", {"true"}}, {"version", {"true"}}}},
        ParseCase{"CommandFlagTakesNoBooleanWord",
                  {"--version", "yes"},
                  "version",
                  {{"input", {"yes"}}, {"version", {"true"}}}},
        ParseCase{"LegacyConvertInlineType",
                  {"--convert=video-to-mp4", "--input", "a.mov"},
                  "convert",
                  {{"crf", {"23"}}, {"input", {"a.mov"}}, {"type", {"video-to-mp4"}}}},
        ParseCase{"LegacyConvertInlineInput",
                  {"--convert=a.mov"},
                  "convert",
                  {{"crf", {"23"}}, {"input", {"a.mov"}}}},
        ParseCase{"LegacyConvertNextType",
                  {"--convert", "seq-to-mp4", "--input=a.0001.png"},
                  "convert",
                  {{"crf", {"23"}}, {"input", {"a.0001.png"}}, {"type", {"seq-to-mp4"}}}},
        ParseCase{"LegacyConvertWithoutInputIsFlag",
                  {"--convert", "a.mov"},
                  "convert",
                  {{"convert", {"true"}}, {"crf", {"23"}}, {"input", {"a.mov"}}}},
        ParseCase{"LegacyDownloadInline",
                  {"--download=https://example.com/v"},
                  "download",
                  {{"url", {"https://example.com/v"}}}},
        ParseCase{"DashHAnywhere", {"version", "-h"}, "help", {}},
        ParseCase{
            "Aliases",
            {"convert", "--input", "a", "--fps", "30", "--jpeg", "80", "--dryrun", "--exit-json"},
            "convert",
            {{"crf", {"23"}},
             {"dry-run", {"true"}},
             {"framerate", {"30"}},
             {"input", {"a"}},
             {"jpg-quality", {"80"}},
             {"json", {"true"}}}},
        ParseCase{"CheckToolsSelectsTools", {"--check-tools"}, "tools", {{"tools", {"true"}}}},
        ParseCase{"NegativeAndDashValues",
                  {"grid", "--cols", "-5", "--rows", "-"},
                  "grid",
                  {{"cols", {"-5"}}, {"rows", {"-"}}}},
        ParseCase{"RepeatsAppend",
                  {"tools", "--tool", "ffmpeg", "--tool=deno"},
                  "tools",
                  {{"tool", {"ffmpeg", "deno"}}}},
        ParseCase{"PresetWithoutCommandConverts",
                  {"--preset", "simple", "--input", "a.mov"},
                  "convert",
                  {{"alpha", {"false"}},
                   {"crf", {"23"}},
                   {"frame-num", {"false"}},
                   {"framerate", {"24"}},
                   {"input", {"a.mov"}},
                   {"preset", {"simple"}},
                   {"resolution", {"original"}},
                   {"timecode", {"false"}},
                   {"type", {"video-to-mp4"}},
                   {"video-codec", {"h264"}}}},
        ParseCase{"PresetKeepsGivenOptionsAndRes",
                  {"convert", "--presetName", "qa_hq", "--fps", "30", "--res", "1920x1080",
                   "--quality", "18"},
                  "convert",
                  {{"alpha", {"false"}},
                   {"crf", {"18"}},
                   {"frame-num", {"true"}},
                   {"framerate", {"30"}},
                   {"output-format", {"png"}},
                   {"preset", {"qa_hq"}},
                   {"quality", {"18"}},
                   {"res", {"1920x1080"}},
                   {"timecode", {"true"}},
                   {"type", {"video-to-seq"}}}},
        ParseCase{"PresetAfterGridNotApplied",
                  {"grid", "--preset", "simple"},
                  "grid",
                  {{"preset", {"simple"}}}},
        ParseCase{"ImageFormatMoves",
                  {"convert", "--format", "jpeg"},
                  "convert",
                  {{"crf", {"23"}}, {"output-format", {"jpeg"}}}},
        ParseCase{"ContainerFormatStays",
                  {"convert", "--format", "mp4"},
                  "convert",
                  {{"crf", {"23"}}, {"format", {"mp4"}}}},
        ParseCase{"GifShortcut",
                  {"convert", "--output-format", "GIF", "--type", "video-to-mp4"},
                  "convert",
                  {{"crf", {"23"}}, {"output-format", {"gif"}}, {"type", {"clip-to-gif"}}}},
        ParseCase{"GifLowerCasedOutsideConvert",
                  {"download", "--output-format", "Gif", "x"},
                  "download",
                  {{"output-format", {"gif"}}, {"url", {"x"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseFailure {
  const char* name;
  Args args;
  // Matched in full. An unknown option is quoted as typed, but a missing value is reported under
  // the canonical name: --fps with nothing after it gives the text for --framerate.
  std::string error;
};

class ParseFailureTest : public ::testing::TestWithParam<ParseFailure> {};

TEST_P(ParseFailureTest, FailsWithText) {
  auto parsed = parse_cli_args(GetParam().args);
  // Must come before error() is read, which is valid when parsed holds no result.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// In "--jsonl-progress true frobnicate" the flag takes true, so frobnicate is the first bare word
// left and is judged as a command. A file name in that place is refused as well, unlike the link
// accepted in the table above. "--input --out-dir x" fails because --out-dir is not taken as the
// value, whereas -5 and a lone dash are.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFailureTest,
    ::testing::Values(
        ParseFailure{"UnknownOption", {"version", "--colour"}, "알 수 없는 옵션: --colour"},
        ParseFailure{"TwoDashesAlone", {"--"}, "알 수 없는 옵션: --"},
        ParseFailure{"ValueBeforeOption",
                     {"convert", "--input", "--out-dir", "x"},
                     "--input 값이 필요합니다."},
        ParseFailure{"AliasNamedCanonically", {"convert", "--fps"}, "--framerate 값이 필요합니다."},
        ParseFailure{"UnknownPreset",
                     {"convert", "--preset", "fancy"},
                     "알 수 없는 프리셋입니다. --presets로 확인해주세요."},
        ParseFailure{
            "MistypedCommand", {"convrt", "--input", "a.mov"}, "지원하지 않는 명령입니다."},
        ParseFailure{"CommandInOtherCase", {"SERVE"}, "지원하지 않는 명령입니다."},
        ParseFailure{"FileNameFirst", {"clip.mov"}, "지원하지 않는 명령입니다."},
        ParseFailure{"MistypedAfterOptions", {"--json", "convrt"}, "지원하지 않는 명령입니다."},
        ParseFailure{"MistypedAfterFlagValue",
                     {"--jsonl-progress", "true", "frobnicate", "--input", "a.mov"},
                     "지원하지 않는 명령입니다."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vlmr
