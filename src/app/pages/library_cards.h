#pragma once
// The Library page's grid and the faces of its cards, as plain values the
// view draws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlmr {

inline constexpr std::size_t kLibraryItemsPerPage = 24;

// Columns and card width for the width the page is given: one column per
// full 256 px of the width less a 12 px margin (6 px gaps), 1 to 3.
struct LibraryGrid {
  int columns = 1;
  float card_width = 1;
};
LibraryGrid library_grid(float width);

// "mm:ss" below an hour, else "h:mm:ss", of the duration rounded up to
// whole seconds; none for no duration, 0, a negative or an infinite one.
std::optional<std::string> duration_badge(std::optional<double> seconds);

// A card's item as the face needs it.
struct CardItem {
  std::string kind;        // a file extension as stored, or "directory"
  bool has_entry = false;  // its thumbnail has arrived
  bool exists = true;
};

bool is_audio_kind(std::string_view kind);

// The placeholder's glyph ("♪", "▤" or "▧") and its status line (Korean
// source text).
struct CardPlaceholder {
  std::string_view glyph;
  std::string_view status;
};
CardPlaceholder card_placeholder(const CardItem& item);

// "모음" (to translate) for a folder, else the kind in upper case.
std::string card_kind_label(std::string_view kind, std::uint8_t language);

// The item menu's action keys (Korean source texts) in their order.
struct MenuFacts {
  bool exists = true;
  bool audio = false;
  bool show_history = false;
  bool busy = false;     // a main job runs
  bool probing = false;  // the input probe runs
};
std::vector<std::string_view> item_menu_actions(const MenuFacts& facts);

}  // namespace vlmr
