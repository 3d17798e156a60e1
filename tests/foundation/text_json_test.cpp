/*
 * Checks the text and JSON helpers: UTF-8 repair and fault finding, trimming, number parsing, file
 * name fitting, error texts, and reading and writing JSON. Most tests run a table of inputs
 * against exact results, because callers see these texts and sizes as they are. Invalid input is
 * expected to come back as an empty optional, an error value or replacement characters, not as an
 * exception. The record tests at the end also depend on call order, since the first failure blocks
 * the reads after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "foundation/errors.h"
#include "foundation/json_io.h"
#include "foundation/record_fields.h"
#include "foundation/text.h"
#include "test_support.h"

namespace vlmr {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  // EF BF BD is U+FFFD, the replacement character. ED allows only 80 to 9F as its second byte, so
  // in ED A0 80 each byte is a fault of its own and three replacements come out, while the valid
  // start E2 82 gives just one.
  const std::pair<std::string, std::string> cases[] = {
      {"plain 한글", "plain 한글"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(FirstUtf8Fault, NamesTheFirstBadSequenceAsAStrictDecoderDoes) {
  struct Case {
    std::string_view bytes;
    std::optional<Utf8Fault> fault;
  };
  // Each fault holds the byte offset, the number of bytes in the bad sequence, and whether the
  // text ended inside a sequence that more bytes could have completed. E2 82 followed by ( has
  // length 2 because two bytes were still valid; F4 90 has length 1 because 90 already leads above
  // U+10FFFF.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain 한글 \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xff", Utf8Fault{2, 1, false}},
      {"\x80", Utf8Fault{0, 1, false}},
      {"\xC0\x80", Utf8Fault{0, 1, false}},          // overlong lead
      {"a\xe2(x", Utf8Fault{1, 1, false}},           // bad second byte
      {"\xE2\x82(", Utf8Fault{0, 2, false}},         // bad third byte
      {"\xED\xA0\x80", Utf8Fault{0, 1, false}},      // surrogate
      {"\xF4\x90\x80\x80", Utf8Fault{0, 1, false}},  // above U+10FFFF
      {"a\xe2\x82", Utf8Fault{1, 2, true}},          // the text ends inside it
      {"\xF0\x9F\x98", Utf8Fault{0, 3, true}},
      {"ok\xC3\xA9\xC3", Utf8Fault{4, 1, true}},  // only the first fault counts
  };
  for (const Case& c : cases) {
    const auto fault = first_utf8_fault(c.bytes);
    // Fatal, so that below this line either both faults exist or neither does.
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->offset, c.fault->offset) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->length, c.fault->length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fault->cut_short, c.fault->cut_short) << ::testing::PrintToString(c.bytes);
  }
}

TEST(TrimUnicodeWhitespace, TrimsBothEnds) {
  // Besides ASCII blanks, the ideographic space (E3 80 80) and the no-break space (C2 A0) are
  // trimmed; the blank inside the text stays.
  EXPECT_EQ(trim_unicode_whitespace(" \t\xE3\x80\x80 ffmpeg 5.1\xC2\xA0\r\n"), "ffmpeg 5.1");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(InlineBlankSize, EverySpaceSeparatorAndTheInvisibleOnes) {
  // The size is the byte length of the blank in UTF-8, or 0 if there is none. Line feed and
  // carriage return give 0, yet U+0085, U+2028 and U+2029 count. A sequence cut off after its
  // first bytes gives 0 as well.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {" ", 1},      {"\t", 1},     {"\v", 1},     {"\f", 1},       {"\u00A0", 2}, {"\u1680", 3},
      {"\u2003", 3}, {"\u202F", 3}, {"\u205F", 3}, {"\u3000", 3},   {"\u200B", 3}, {"\u00AD", 2},
      {"\uFEFF", 3}, {"\u0085", 2}, {"\u2028", 3}, {"\u2029", 3},   {"\u2060", 3}, {"\u200C", 3},
      {"\u200D", 3}, {"\n", 0},     {"\r", 0},     {"a", 0},        {"\u00A9", 0}, {"\u2010", 0},
      {"\u200E", 0}, {"\xC2", 0},   {"", 0},       {"\xE2\x80", 0},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(inline_blank_size(text, 0), size) << text;
  // The second argument is a byte offset: the blank starts after the a and takes two bytes.
  EXPECT_EQ(inline_blank_size("a\u00A0", 1), 2u);
}

TEST(ParseF64, AcceptsWholeDecimalNumbersOnly) {
  EXPECT_EQ(parse_f64("5000000"), 5000000.0);
  EXPECT_EQ(parse_f64("+2.5e1"), 25.0);
  EXPECT_EQ(parse_f64("-0.5"), -0.5);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*parse_f64("inf")));
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  // A number too large for a double becomes infinity, not a failure, so callers that need a finite
  // value must test for it.
  EXPECT_TRUE(std::isinf(*parse_f64("1e999")));
  // The whole text has to be the number: blanks around it, hexadecimal, a decimal comma or
  // trailing letters give nothing.
  for (const char* bad : {"", "N/A", " 1", "1 ", "0x10", "1,5", "+", "--1", "infx"})
    EXPECT_FALSE(parse_f64(bad).has_value()) << bad;
}

TEST(FitFileName, CutsTheStemAtACharacterBoundary) {
  struct Case {
    std::string stem;
    std::string rest;
    std::size_t limit;
    std::string name;
  };
  // The limit counts bytes and the rest is kept whole: 8 less 4 for .mp4 leaves abcd. Each Korean
  // character takes 3 bytes, so 8 less 2 leaves room for two. If the rest alone exceeds the limit,
  // the stem disappears and the name is still too long.
  const Case cases[] = {
      {"short", ".mp4", 255, "short.mp4"}, {"abcdef", ".mp4", 8, "abcd.mp4"},
      {"가나다", ".x", 7, "가.x"},  // 5 bytes left: the second character would be cut
      {"가나다", ".x", 8, "가나.x"},       {"abc", "_too_long_already", 4, "_too_long_already"},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_file_name(c.stem, c.rest, c.limit), c.name) << c.name;
}

TEST(ParseDecimal, WholeUnsignedNumbersOnly) {
  using R = std::variant<std::uint8_t, DecimalError>;
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), R(std::uint8_t{255}));
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), R(DecimalError::Overflow));
  // The plus sign is taken off first, and no digits remain after it.
  EXPECT_EQ(parse_decimal<std::uint8_t>("+"), R(DecimalError::Empty));
  EXPECT_EQ(parse_decimal<std::uint8_t>("-1"), R(DecimalError::InvalidDigit));
  // The largest 64-bit value still fits. This form returns an optional and so drops the reason for
  // a failure.
  EXPECT_EQ(parse_whole_number<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_whole_number<std::uint32_t>(" 1"), std::nullopt);
}

// The rules callers narrow the parse with: the HTTP lengths and ranges take
// no "+" and at most 19 digits, an upload's declared length a bound of its own.
TEST(ParseDecimal, RulesNarrowWhatIsTaken) {
  using R = std::variant<std::uint64_t, DecimalError>;
  // Any 19 digits fit in 64 bits, since 9999999999999999999 is below 18446744073709551615.
  const DecimalRules<std::uint64_t> http{.plus_sign = false, .max_digits = 19};
  const DecimalRules<std::uint64_t> bounded{.max = 1000};
  // max_digits counts leading zeros, so twenty digits overflow even when their value is 1. A wrong
  // character outranks an overflow: 99999x is an invalid digit although 99999 is already above the
  // bound of 1000.
  const std::tuple<std::string_view, DecimalRules<std::uint64_t>, R> cases[] = {
      {"", {}, DecimalError::Empty},
      {"", http, DecimalError::Empty},
      {"+7", {}, std::uint64_t{7}},
      {"+7", http, DecimalError::InvalidDigit},
      {"9999999999999999999", http, std::uint64_t{9999999999999999999u}},
      {"00000000000000000001", http, DecimalError::Overflow},  // 20 digits
      {"00000000000000000001", {}, std::uint64_t{1}},
      {"18446744073709551616", {}, DecimalError::Overflow},
      {"1000", bounded, std::uint64_t{1000}},
      {"1001", bounded, DecimalError::Overflow},
      {"+99999999999999999999999", bounded, DecimalError::Overflow},
      {"99999x", bounded, DecimalError::InvalidDigit},
      {"5", {.max = 3}, DecimalError::Overflow},  // a bound below one digit
  };
  for (const auto& [text, rules, expected] : cases)
    EXPECT_EQ(parse_decimal<std::uint64_t>(text, rules), expected) << text;
}

TEST(ErrorTexts, SystemAndJsonForms) {
  EXPECT_EQ(io_error_text(17), "File exists (os error 17)");
  EXPECT_EQ(io_error_text(2), "No such file or directory (os error 2)");
  // An error code gives the same form of text as a plain errno number.
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  EXPECT_EQ(json_error_text("trailing characters", 2, 7), "trailing characters at line 2 column 7");
  EXPECT_EQ(json_error_text("no position", 0, 0), "no position");
}

TEST(JsonIo, ParseErrorsCarryLineAndColumn) {
  auto broken = parse_json("{\n  \"a\": 1,\n  x");
  ASSERT_FALSE(broken.ok());
  // The x is the third character of the third line, behind two blanks.
  EXPECT_THAT(broken.error(), ::testing::EndsWith(" at line 3 column 3"));
  // The JSON library starts its messages with its own exception name and number, which must not
  // reach the user.
  EXPECT_THAT(broken.error(), ::testing::Not(::testing::HasSubstr("[json.exception")));

  // With true, a name repeated within one object is refused at any depth. The same name in two
  // sibling objects is fine, as the last check shows.
  auto twice = parse_json(R"({"a": {"b": 1, "b": 2}})", true);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `b`");
  EXPECT_TRUE(parse_json(R"({"a": {"b": 1}, "c": {"b": 2}})", true).ok());
}

TEST(JsonIo, DumpNeverThrowsOnInvalidText) {
  // The library's own dump throws on invalid UTF-8 by default; here the bad byte becomes U+FFFD.
  nlohmann::json value = {{"path", std::string("/media/\xff.mp4")}};
  EXPECT_EQ(dump_json(value), "{\"path\":\"/media/\xEF\xBF\xBD.mp4\"}");
}

TEST(DumpJsonInMemberOrder, MatchesDumpJsonAndOrdersNamedMembers) {
  // The members are out of order on purpose: nlohmann::json keeps them sorted by name, so the
  // plain output starts with f.
  const nlohmann::json value = nlohmann::json::parse(
      R"({"z":[1,{"b":2,"a":[]}],"release":{"b":1,"a":{},"c":"\u00e9"},"n":null,"f":1.5})");
  for (int indent : {-1, 2})
    EXPECT_EQ(dump_json_in_member_order(value, indent, {}), dump_json(value, indent)) << indent;
  // The named members come first in the order given, c and then b; the remaining a follows.
  // Objects that are not listed stay sorted.
  EXPECT_EQ(dump_json_in_member_order(value, -1, {{"release", {"c", "b"}}}),
            R"({"f":1.5,"n":null,"release":{"c":"é","b":1,"a":{}},"z":[1,{"a":[],"b":2}]})");
}

TEST(RecordFields, ReadsMembersInOrderAndKeepsTheFirstFailure) {
  struct Case {
    const char* json;
    std::string expected;  // the two members' texts, or the first failure
  };
  // An array is read by position and an object by name, whatever its order; the unknown member x
  // is ignored.
  const Case named[] = {
      {R"({"b":"2","a":"1","x":0})", "1 2"},
      {R"(["1","2"])", "1 2"},
      {R"(["1"])", "invalid length 1, expected struct Pair"},
      {R"({"b":"2"})", "missing field `a`"},
      {R"({"a":1})", "missing field `b`"},  // every member is looked up before any is read
      {R"("pair")", "invalid type: string \"pair\", expected struct Pair"},
  };
  for (const Case& c : named) {
    const auto value = nlohmann::json::parse(c.json);
    RecordFields fields(value, "struct Pair");
    const nlohmann::json* a = fields.member(0, "a");
    const nlohmann::json* b = fields.member(1, "b");
    // Has to come before a and b are used, because a failed lookup returns null.
    if (fields.failure()) {
      EXPECT_EQ(fields.failure()->text, c.expected) << c.json;
      // After the first failure even a member that is present is refused, so later reads cannot
      // hide the cause.
      EXPECT_EQ(fields.member(0, "a"), nullptr) << c.json;
      continue;
    }
    EXPECT_EQ(a->get<std::string>() + " " + b->get<std::string>(), c.expected) << c.json;
  }

  // The typed reads of an object record stop at their first failure.
  const auto value = nlohmann::json::parse(R"({"name":7,"count":1})");
  RecordFields fields(value);
  // A starting value that the record does not contain shows whether a failed read touches its
  // target.
  std::string name = "kept";
  std::uint32_t count = 0;
  fields.text("name", name);
  // count holds a valid 1, but the failure of name comes first, so it is not read and stays 0.
  fields.u32("count", count);
  auto read = fields.finish(0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace vlmr
