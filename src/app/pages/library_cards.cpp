/*
 * Works out what a library card shows and how cards fill the width, from plain values and without
 * touching files.
 */
#include "app/pages/library_cards.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/text.h"
#include "foundation/translate.h"

namespace vlmr {

// Takes 12 off the width and leaves gaps of 6, with as many columns, up to three, as keep cards at
// least 250 wide. Width 600 leaves 588, 594 / 256 gives 2 columns, and each card is (588 - 6) / 2
// = 291.
LibraryGrid library_grid(float width) {
  const float usable = std::max(width - 12.0f, 1.0f);
  const int columns = std::clamp(static_cast<int>(std::floor((usable + 6.0f) / 256.0f)), 1, 3);
  const float card = std::max((usable - static_cast<float>(columns - 1) * 6.0f) / columns, 1.0f);
  return {columns, card};
}

std::optional<std::string> duration_badge(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0)) return std::nullopt;
  // Rounds up, so 59.2 seconds show as "01:00" and a short clip never as "00:00".
  const double up = std::ceil(*seconds);
  // Converting a double of 2^64 or more to an integer is undefined, so such values are capped
  // first.
  const std::uint64_t d = up >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(up);
  if (d < 3600) return fmt::format("{:02}:{:02}", d / 60, d % 60);
  return fmt::format("{}:{:02}:{:02}", d / 3600, (d / 60) % 60, d % 60);
}

bool is_audio_kind(std::string_view kind) {
  for (std::string_view audio : {"flac", "mp3", "m4a", "wav", "aac", "ogg"})
    if (kind == audio) return true;
  return false;
}

// A missing file outranks the kind in the status, while the symbol still follows the kind.
CardPlaceholder card_placeholder(const CardItem& item) {
  const bool audio = is_audio_kind(item.kind);
  const bool folder = item.kind == "directory";
  CardPlaceholder face{audio ? "♪" : folder ? "▤" : "▧", "미리보기 없음"};
  if (!item.exists) {
    face.status = "파일을 찾을 수 없음";
  } else if (audio) {
    face.status = "오디오";
  } else if (folder) {
    face.status = "시퀀스 · 결과 모음";
  } else if (!item.has_entry) {
    face.status = "불러오는 중…";
  }
  return face;
}

std::string card_kind_label(std::string_view kind, std::uint8_t language) {
  if (kind == "directory") return translate(language, "모음");
  return unicode_upper(kind);
}

// The order of the pushes is the order returned. A missing file outside the history keeps only
// copying the path and removal.
std::vector<std::string_view> item_menu_actions(const MenuFacts& f) {
  std::vector<std::string_view> actions;
  if (f.exists) actions.push_back("열기");
  if (f.exists && !f.audio && !f.busy && !f.probing) actions.push_back("Convert로 가져오기");
  if (f.exists) actions.push_back("폴더에서 보기");
  actions.push_back("경로 복사");
  if (!f.show_history) actions.push_back("라이브러리에서 제거");
  return actions;
}

}  // namespace vlmr
