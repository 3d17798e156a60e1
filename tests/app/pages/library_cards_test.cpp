/*
 * Checks the pure functions behind the library page: the grid layout, the duration badge, the
 * placeholder face of a card and the entries of its menu. Each takes plain values and returns what
 * is to be shown, so no window or file is needed. The tables put their rows on either side of the
 * points where a result changes.
 */
#include "app/pages/library_cards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vlmr {
namespace {

TEST(LibraryGrid, OneColumnPerFull256PixelsUpToThree) {
  struct Case {
    float width;
    int columns;
    float card;
  };
  // The expected cards fit (width - 6 * (columns + 1)) / columns. At 518 that is (518 - 18) / 2 =
  // 250, while 517 still has one column of 517 - 12 = 505. Width 0 gives one column and a card of
  // 1, never zero or negative.
  const Case cases[] = {{517, 1, 505}, {518, 2, 250},         {773, 2, 377.5f},
                        {774, 3, 250}, {5000, 3, 1658.6666f}, {0, 1, 1}};
  for (const auto& c : cases) {
    const LibraryGrid grid = library_grid(c.width);
    EXPECT_EQ(grid.columns, c.columns) << c.width;
    EXPECT_NEAR(grid.card_width, c.card, 0.01) << c.width;
  }
}

TEST(DurationBadge, RoundsUpToWholeSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  // 59.2 rounds up to 60 and carries into the minutes; 3599.5 becomes 3600, where the hour field
  // first appears. Zero, negative, non-finite and absent durations get no badge.
  const std::pair<std::optional<double>, std::optional<std::string>> cases[] = {
      {0.4, "00:01"},
      {59.2, "01:00"},
      {3599.5, "1:00:00"},
      {3725, "1:02:05"},
      {0.0, std::nullopt},
      {-3, std::nullopt},
      {inf, std::nullopt},
      {std::nan(""), std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [seconds, badge] : cases)
    EXPECT_EQ(duration_badge(seconds), badge) << seconds.value_or(-1);
}

TEST(LibraryCardFace, GlyphAndStatusByKindAndEntry) {
  struct Case {
    CardItem item;
    std::string_view glyph, status;
  };
  // A false third field means the file is missing, which wins over the audio status too. The
  // second field tells a preview still loading from one that is not available.
  const Case cases[] = {
      {{"mp4", false, true}, "▧", "불러오는 중…"},
      {{"mp4", true, true}, "▧", "미리보기 없음"},
      {{"mp4", true, false}, "▧", "파일을 찾을 수 없음"},
      {{"wav", false, true}, "♪", "오디오"},
      {{"wav", true, false}, "♪", "파일을 찾을 수 없음"},
      // The audio test is case-sensitive.
      {{"FLAC", true, true}, "▧", "미리보기 없음"},
      {{"directory", true, true}, "▤", "시퀀스 · 결과 모음"},
  };
  for (const auto& c : cases) {
    const CardPlaceholder face = card_placeholder(c.item);
    EXPECT_EQ(face.glyph, c.glyph) << c.item.kind;
    EXPECT_EQ(face.status, c.status) << c.item.kind;
  }
  EXPECT_EQ(card_kind_label("Mp4", 0), "MP4");
  EXPECT_EQ(card_kind_label("directory", 0), "모음");
}

TEST(ItemMenuActions, OfferedByPresenceKindAndWork) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(item_menu_actions({}),
            (V{"열기", "Convert로 가져오기", "폴더에서 보기", "경로 복사", "라이브러리에서 제거"}));
  // A missing file keeps only the entries that do not have to open it, and in the history view
  // removal goes as well.
  EXPECT_EQ(item_menu_actions({.exists = false}), (V{"경로 복사", "라이브러리에서 제거"}));
  EXPECT_EQ(item_menu_actions({.exists = false, .show_history = true}), (V{"경로 복사"}));
  // Audio, a running job and a running probe each take away the import entry and nothing else.
  const V without_import{"열기", "폴더에서 보기", "경로 복사", "라이브러리에서 제거"};
  EXPECT_EQ(item_menu_actions({.audio = true}), without_import);
  EXPECT_EQ(item_menu_actions({.busy = true}), without_import);
  EXPECT_EQ(item_menu_actions({.probing = true}), without_import);
}

}  // namespace
}  // namespace vlmr
