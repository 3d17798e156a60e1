/*
 * Turns a job's elapsed time, progress and state into the texts and bar proportions the views
 * show. Nothing is kept between calls: dots and moving bar are computed from the elapsed time
 * alone, so an animation advances only when the caller asks again with a later time. All times
 * pass through seconds_of first, which lets the arithmetic after it assume a finite value of zero
 * or more.
 */
#include "app/workspace_views/job_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/studio/view_text.h"
#include "foundation/numeric.h"

namespace vlmr {
namespace {

double seconds_of(Elapsed elapsed) {
  // An unknown, negative, NaN or infinite time becomes 0; NaN already fails the comparison.
  return elapsed && *elapsed > 0 && std::isfinite(*elapsed) ? *elapsed : 0.0;
}

}  // namespace

std::string elapsed_clock(Elapsed elapsed) {
  const auto s = saturating_cast<std::uint64_t>(seconds_of(elapsed));
  // Minutes are not carried into hours: 3725 s gives "62:05".
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string job_status_label(std::string_view label, bool cancelling, Elapsed elapsed,
                             std::uint8_t language) {
  const double t = seconds_of(elapsed) * 0.7;
  // The fraction of the cycle picks the count: 1 s gives 0.7, times 3 is 2.1, so three dots.
  const int dots = saturating_cast<int>(std::floor((t - std::floor(t)) * 3.0)) + 1;
  return fmt::format(
      "{}{} · {}", translate(language, cancelling ? std::string_view("취소 처리 중") : label),
      std::string(static_cast<std::size_t>(std::clamp(dots, 1, 3)), '.'), elapsed_clock(elapsed));
}

BusyPortions busy_portions(Elapsed elapsed) {
  const double t = 0.7 * seconds_of(elapsed);
  const double phase = t - std::trunc(t);
  const auto d = saturating_cast<std::uint16_t>(std::clamp(phase * 80.0, 0.0, 65535.0));
  // Capping at 79 keeps both outer portions at 1 or more. At 0.9 s the phase 0.63 gives 50.4, so
  // offset 50 and portions 51, 20 and 30.
  const std::uint16_t offset = std::min<std::uint16_t>(d, 79);
  return {static_cast<std::uint16_t>(offset + 1), 20, static_cast<std::uint16_t>(80 - offset)};
}

ProgressRow progress_row(std::optional<float> progress, Elapsed elapsed) {
  ProgressRow row;
  row.busy = busy_portions(elapsed);
  if (!progress) return row;
  row.indeterminate = false;
  const float f = *progress;
  // NaN needs its own test because clamp would pass it through.
  row.bar = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
  // The percentage is computed in single precision, as the fraction is.
  row.percent = fmt::format("{}%", saturating_cast<std::uint32_t>(std::floor(f * 100.0f)));
  return row;
}

JobCard job_card(const JobCardFacts& f) {
  JobCard card;
  const auto text = [&f](std::string_view korean) { return translate(f.language, korean); };
  if (f.busy) {
    card.form = JobCard::Form::Job;
    card.badge = text("● 작업 진행 중");
    // Shortened after translation, so the limit applies to the text actually shown.
    card.title = ellipsize(text(f.cancelling ? std::string_view("취소 처리 중") : f.label), 16);
    using R = JobCardFacts::Refused;
    card.hint =
        text(f.refused == R::File ? "작업 중에는 파일을 열 수 없습니다 · 끝난 뒤 다시 시도하세요"
             : f.refused == R::Control ? "작업 중에는 바꿀 수 없습니다 · 끝난 뒤 다시 시도하세요"
                                       : "화면 이동 가능 · 조작은 잠시 대기");
    card.elapsed = text(fmt::format("{} 경과", elapsed_clock(f.elapsed)));
    return card;
  }
  // A running job has already returned above, so it hides any loading; with neither, the form
  // stays None.
  if (!f.reference_loading && !f.probing) return card;
  card.form = JobCard::Form::Loading;
  card.badge = text("● 불러오는 중");
  card.title =
      ellipsize(text(f.reference_loading ? "레퍼런스 정보 확인 중…" : "미디어 분석 중…"), 16);
  card.hint = text("미디어 정보를 읽고 있어요");
  return card;
}

}  // namespace vlmr
