#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlmr {

// The three themes; their indexes are the payload of SelectTheme.
enum class ThemeKey : std::uint8_t { Light = 0, Dark = 1, ProDark = 2 };

// "light", "dark", "pro-dark".
std::string_view theme_key_text(ThemeKey key);

// Exact, case-sensitive: "light"/"windows", "dark"/"auto"/"system",
// "pro-dark"/"default"/"macos"; anything else is none.
std::optional<ThemeKey> parse_theme_name(std::string_view name);

// An 8-bit sRGB colour with alpha 0..1.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0;
  float a = 1.0f;
  bool operator==(const Rgba&) const = default;
};
constexpr Rgba grey(std::uint8_t level, float alpha = 1.0f) { return {level, level, level, alpha}; }

// The toolkit theme: its name, base palette and the derived entries the
// studio replaces.
struct StudioTheme {
  ThemeKey key = ThemeKey::ProDark;
  std::string name;  // "VLMR pro-dark"
  bool dark = true;  // only the light theme is light
  Rgba background, text, primary, success, warning, danger;
  Rgba on_primary;  // text on the primary base and strong shades
  Rgba secondary;   // all three secondary shades
};

// A name that parses to none gives the pro-dark theme.
StudioTheme build_theme(std::string_view name);

// The ten grey tokens every widget style paints with.
struct StudioPalette {
  Rgba base, sunken, surface, field, border, text, muted, hover, accent, on_accent;
  bool operator==(const StudioPalette&) const = default;
};

// Light tokens for a light theme; pro-dark tokens for the theme named
// exactly "VLMR pro-dark"; else the dark tokens.
StudioPalette studio_palette(const StudioTheme& theme);

// A control that cannot act now (it waits for a job) is told apart at a
// glance by both its text and its border, faded toward the base: the
// text halfway from the muted tone, the border halfway from its own.
Rgba disabled_text(const StudioPalette& palette);
Rgba disabled_border(const StudioPalette& palette);

// The widget styles as one style sheet: buttons by their "studio" property
// (selected_choice, secondary, active_tab, inactive_tab, ghost, primary,
// menu_trigger), containers by theirs (panel, outlined, sunken, plain,
// scrim, video, dark_panel, card_media, card_badge, card_fade,
// card_outline[_highlighted], busy_fill, segment_indicator[_selected]),
// labels (muted, segment_label[_selected]), text fields, editors, pick lists
// with their popups, check boxes, progress bars and rules. A swatch's
// colour is its own widget's.
std::string studio_style_sheet(const StudioTheme& theme);

// "#rrggbb" or "rgba(r, g, b, a)".
std::string css_colour(const Rgba& colour);

}  // namespace vlmr
