// The option accessors.
#include "cli/cli_option_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vlmr {
namespace {

TEST(Options, FlagTruthAndValues) {
  const OptionMap options = {{"a", {"0"}},     {"b", {"No"}},    {"c", {"OFF"}},
                             {"d", {"false"}}, {"e", {""}},      {"f", {"1"}},
                             {"g", {"yes"}},   {"h", {"maybe"}}, {"i", {"off", "on"}}};
  for (const char* off : {"a", "b", "c", "d", "i", "missing"})
    EXPECT_FALSE(has_option(options, off)) << off;
  for (const char* on : {"e", "f", "g", "h"}) EXPECT_TRUE(has_option(options, on)) << on;
  EXPECT_EQ(option_value(options, "i"), "off");
  EXPECT_EQ(option_value(options, "missing"), std::nullopt);

  ParsedArgs args;
  args.options = options;
  EXPECT_EQ(option_value_or(args, "h", "x"), "maybe");
  EXPECT_EQ(option_value_or(args, "missing", "x"), "x");
}

TEST(Options, NumberReads) {
  const OptionMap options = {{"big", {"256"}},  {"plus", {"+7"}},        {"neg", {"-1"}},
                             {"space", {" 1"}}, {"u32", {"4294967296"}}, {"max", {"4294967295"}},
                             {"f", {"1e3"}},    {"bad", {"1.5x"}}};
  EXPECT_EQ(option_u8(options, "big", 0).error(), "--big 값이 올바르지 않습니다.");
  EXPECT_EQ(*option_u8(options, "plus", 0), 7);
  EXPECT_FALSE(option_u8(options, "neg", 0));
  EXPECT_FALSE(option_u8(options, "space", 0));
  EXPECT_EQ(*option_u8(options, "missing", 9), 9);
  EXPECT_FALSE(option_u32(options, "u32", 0));
  EXPECT_EQ(*option_u32(options, "max", 0), 4294967295u);
  EXPECT_EQ(*option_usize(options, "u32", 0), 4294967296ull);
  EXPECT_EQ(*option_f64(options, "f", 0), 1000.0);
  EXPECT_EQ(option_f64(options, "bad", 0).error(), "--bad 값이 올바르지 않습니다.");

  using R = std::variant<std::uint32_t, DecimalError>;
  EXPECT_EQ(parse_decimal_u32(""), R(DecimalError::Empty));
  EXPECT_EQ(parse_decimal_u32("+"), R(DecimalError::Empty));
  EXPECT_EQ(parse_decimal_u32("-"), R(DecimalError::InvalidDigit));
  EXPECT_EQ(parse_decimal_u32("12a"), R(DecimalError::InvalidDigit));
  EXPECT_EQ(parse_decimal_u32("4294967296"), R(DecimalError::Overflow));
  EXPECT_EQ(parse_decimal_u32("+0042"), R(42u));
}

TEST(Options, ImageFormatAndResolution) {
  EXPECT_EQ(*image_format_option({}), ImageFormat::Png);
  EXPECT_EQ(*image_format_option({{"output-format", {"jpeg"}}}), ImageFormat::Jpeg);
  EXPECT_EQ(*image_format_option({{"output-format", {"exr"}}}), ImageFormat::Exr);
  EXPECT_EQ(image_format_option({{"output-format", {"PNG"}}}).error(), "이미지 출력 형식 오류");
  EXPECT_EQ(resolution_option({{"res", {"a"}}, {"resolution", {"b"}}}), "b");
  EXPECT_EQ(resolution_option({{"res", {"a"}}}), "a");
  EXPECT_EQ(resolution_option({}), std::nullopt);
}

TEST(Options, TimeTexts) {
  struct Case {
    const char* text;
    double seconds;
    const char* error;
  };
  const Case cases[] = {{"0:75", 75, nullptr},
                        {"1:30", 90, nullptr},
                        {"01:02:03.5", 3723.5, nullptr},
                        {"12.25", 12.25, nullptr},
                        {"-0", 0, nullptr},
                        {"1:2:3:4", 0, "시간 형식 오류"},
                        {":30", 0, "시간 형식 오류"},
                        {"1:x", 0, "시간 형식 오류"},
                        {"-1", 0, "시간은 0 이상의 유한한 값이어야 합니다."},
                        {"nan", 0, "시간은 0 이상의 유한한 값이어야 합니다."},
                        {"inf", 0, "시간은 0 이상의 유한한 값이어야 합니다."},
                        {"1e308:1e308", 0, "시간 범위 초과"}};
  for (const auto& c : cases) {
    auto seconds = parse_time_seconds(c.text);
    if (c.error) {
      ASSERT_FALSE(seconds) << c.text;
      EXPECT_EQ(seconds.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(seconds) << c.text << ": " << seconds.error();
      EXPECT_EQ(*seconds, c.seconds) << c.text;
      EXPECT_FALSE(std::signbit(*seconds)) << c.text;
    }
  }
}

}  // namespace
}  // namespace vlmr
