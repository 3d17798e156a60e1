#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlmr {

// Seconds since a job's start on the monotonic clock, with the fraction;
// none when the start is unknown. A start in the future counts as none.
using Elapsed = std::optional<double>;

// "m:ss" of the whole seconds: 7 → "0:07", 750 → "12:30".
std::string elapsed_clock(Elapsed elapsed);

// "{label}{dots} · m:ss": one to three dots that cycle 0.7 times a second;
// "취소 처리 중" replaces the label while a cancel is pending. The title
// (label or cancel text) is shown in the interface language `language`.
std::string job_status_label(std::string_view label, bool cancelling, Elapsed elapsed,
                             std::uint8_t language = 0);

// The moving bar of work without a known fraction: fill portions of the
// space before it, the bar (always 20) and the space after it (sum 101).
struct BusyPortions {
  std::uint16_t before = 1, bar = 20, after = 80;
  bool operator==(const BusyPortions&) const = default;
};
BusyPortions busy_portions(Elapsed elapsed);

// The progress row of the main job: the moving bar without a fraction,
// else a bar of the fraction kept to 0..1 and its floor percentage of the
// fraction as given ("170%" for 1.7, "0%" below zero).
struct ProgressRow {
  bool indeterminate = true;
  float bar = 0;
  std::string percent;
  BusyPortions busy;
  bool operator==(const ProgressRow&) const = default;
};
ProgressRow progress_row(std::optional<float> progress, Elapsed elapsed);

// What the sidebar's job card shows.
struct JobCardFacts {
  bool busy = false;
  bool cancelling = false;
  std::string_view label;
  Elapsed elapsed;
  bool reference_loading = false;  // a link check waits or runs, on any page
  bool probing = false;            // a probe runs, on any page
  std::uint8_t language = 0;       // the interface language's index
  // What the job just refused: a file asked for, or a press on a control
  // that waits for it.
  enum class Refused : std::uint8_t { None, File, Control };
  Refused refused = Refused::None;
};
// How long the job card says why what was asked during the job did not happen.
inline constexpr std::chrono::seconds kRefusalShownFor{4};
// Every text in the interface language.
struct JobCard {
  enum class Form : std::uint8_t { None, Job, Loading };
  Form form = Form::None;
  std::string badge;
  std::string title;  // at most 16 characters and "…", once translated
  std::string hint;
  std::string elapsed;  // "0:07 경과", job form only
};
JobCard job_card(const JobCardFacts& facts);

}  // namespace vlmr
