/*
 * Checks the numbers and texts shown while a job or a probe is going on: the saturating cast, the
 * progress row, the moving bar, the job card and the status label. The functions take what they
 * need as arguments, elapsed seconds and language index included, so no clock or application state
 * is involved. Without a language the texts are Korean; the tests pass 1 for English, 2 for
 * Japanese and 3 for Chinese.
 */
#include "app/workspace_views/job_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/numeric.h"
#include "foundation/translate.h"

namespace vlmr {
namespace {

// A plain cast of NaN or of a value beyond the target's range is undefined in C++. Here NaN gives
// 0 and values outside the range give the nearest limit: 4294967296.0 is one above the 32-bit
// maximum and becomes 4294967295. Values in range lose their fraction towards zero, so -2.9 gives
// -2 and 255.9 gives 255.
TEST(SaturatingCast, NaNAndOutOfRangeAreDefined) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(saturating_cast<std::uint32_t>(nan), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-0.2), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(inf), 4294967295u);
  EXPECT_EQ(saturating_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
}

TEST(ProgressRow, PercentOfTheFractionAndABarKeptInRange) {
  struct Case {
    float f;
    float bar;
    std::string percent;
  };
  // The bar is held within 0 to 1, but the percent is not capped at 100: 1.7 fills the bar and
  // reads 170%. The percent is cut, not rounded, so 0.999 reads 99%, and 1e12 stops at the 32-bit
  // maximum.
  const Case cases[] = {{0.999f, 0.999f, "99%"}, {1.0f, 1.0f, "100%"},
                        {1.7f, 1.0f, "170%"},    {-0.2f, 0.0f, "0%"},
                        {0.5f, 0.5f, "50%"},     {1e12f, 1.0f, "4294967295%"}};
  for (const auto& c : cases) {
    const ProgressRow row = progress_row(c.f, 1.0);
    EXPECT_FALSE(row.indeterminate);
    EXPECT_FLOAT_EQ(row.bar, c.bar) << c.f;
    EXPECT_EQ(row.percent, c.percent) << c.f;
  }
  const ProgressRow nan = progress_row(std::nanf(""), 1.0);
  EXPECT_EQ(nan.bar, 0.0f);
  EXPECT_EQ(nan.percent, "0%");
  // Only a missing fraction is shown as indeterminate here; NaN above gives an empty bar at 0%.
  EXPECT_TRUE(progress_row(std::nullopt, 1.0).indeterminate);
}

TEST(ProgressRow, BusyBarMovesWithTheElapsedTime) {
  // The three portions add up to 101 in each case, as in 17 + 20 + 64. The middle one stays 20
  // while the outer two shift; 10 seconds is back at the start, and a negative time counts as the
  // start.
  EXPECT_EQ(busy_portions(std::nullopt), (BusyPortions{1, 20, 80}));
  EXPECT_EQ(busy_portions(0.3), (BusyPortions{17, 20, 64}));
  EXPECT_EQ(busy_portions(10.0), (BusyPortions{1, 20, 80}));
  EXPECT_EQ(busy_portions(-5.0), (BusyPortions{1, 20, 80}));
}

TEST(JobCard, FormsAndTexts) {
  // The title keeps 16 characters and then an ellipsis, counted in characters, not bytes, as "·"
  // takes several. The 16-character label further down stays whole.
  JobCard card = job_card({.busy = true, .label = "Convert · Video · H.264 · MP4", .elapsed = 7.4});
  EXPECT_EQ(card.form, JobCard::Form::Job);
  EXPECT_EQ(card.badge, "● 작업 진행 중");
  EXPECT_EQ(card.title, "Convert · Video …");
  EXPECT_EQ(card.hint, "화면 이동 가능 · 조작은 잠시 대기");
  EXPECT_EQ(card.elapsed, "0:07 경과");
  EXPECT_EQ(job_card({.busy = true, .elapsed = 750}).elapsed, "12:30 경과");
  EXPECT_EQ(job_card({.busy = true, .elapsed = 59.9}).elapsed, "0:59 경과");
  EXPECT_EQ(job_card({.busy = true, .label = "0123456789abcdef"}).title, "0123456789abcdef");
  EXPECT_EQ(job_card({.busy = true, .cancelling = true, .label = "x"}).title, "취소 처리 중");
  // A job wins over a probe; a link check over a probe.
  EXPECT_EQ(job_card({.busy = true, .probing = true}).form, JobCard::Form::Job);
  card = job_card({.probing = true});
  EXPECT_EQ(card.form, JobCard::Form::Loading);
  EXPECT_EQ(card.badge, "● 불러오는 중");
  EXPECT_EQ(card.title, "미디어 분석 중…");
  EXPECT_EQ(card.hint, "미디어 정보를 읽고 있어요");
  EXPECT_EQ(job_card({.reference_loading = true, .probing = true}).title, "레퍼런스 정보 확인 중…");
  EXPECT_EQ(job_card({}).form, JobCard::Form::None);
}

TEST(JobCard, EveryTextInTheInterfaceLanguage) {
  // The Korean label is short enough to stay whole, so the cut in the title shows that translation
  // comes before shortening.
  JobCard card = job_card({.busy = true, .label = "편집 캐시 준비", .elapsed = 7.4, .language = 1});
  EXPECT_EQ(card.badge, "● Job running");
  EXPECT_EQ(card.title, "Preparing edit c…");
  EXPECT_EQ(card.hint, "You can switch pages · controls wait for now");
  EXPECT_EQ(card.elapsed, "0:07 elapsed");
  card = job_card({.probing = true, .language = 3});
  EXPECT_EQ(card.badge, "● 正在加载");
  EXPECT_EQ(card.hint, translate(3, "미디어 정보를 읽고 있어요"));
  EXPECT_EQ(job_card({.busy = true, .elapsed = 61, .language = 2}).elapsed, "1:01 経過");
}

TEST(JobStatusLabel, DotsCycleAndTheClockCounts) {
  // The samples fit one dot more per half second, cycling through three: 0.5 shows two, 1.0 shows
  // three, and 61.0 is step 122, which leaves 2 when divided by 3 and shows three again. A missing
  // time counts as 0.
  EXPECT_EQ(job_status_label("변환", false, std::nullopt), "변환. · 0:00");
  EXPECT_EQ(job_status_label("변환", false, 1.0), "변환... · 0:01");
  EXPECT_EQ(job_status_label("변환", true, 61.0), "취소 처리 중... · 1:01");
  EXPECT_EQ(job_status_label("변환", false, 0.5), "변환.. · 0:00");
  // In another interface language the title is translated, cancel text too.
  EXPECT_EQ(job_status_label("영상 변환", false, 1.0, 1), "Video conversion... · 0:01");
  EXPECT_EQ(job_status_label("영상 변환", true, 61.0, 2), "キャンセル処理中... · 1:01");
}

}  // namespace
}  // namespace vlmr
