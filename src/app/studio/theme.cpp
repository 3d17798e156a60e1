/*
 * Turns a theme name into colours and then into a Qt style sheet. build_theme resolves the name to
 * a key and fills the theme, studio_palette picks the matching greys from the finished theme, and
 * studio_style_sheet writes the rules from both. Widgets choose a look through their studio
 * property, whose value the selectors match. The sheet relies on Qt's cascade: between selectors
 * of equal weight the later rule wins, so the order of the rules is part of the result.
 */
#include "app/studio/theme.h"

#include <fmt/format.h>

namespace vlmr {

std::string_view theme_key_text(ThemeKey key) {
  switch (key) {
    case ThemeKey::Light:
      return "light";
    case ThemeKey::Dark:
      return "dark";
    case ThemeKey::ProDark:
      break;
  }
  return "pro-dark";
}

std::optional<ThemeKey> parse_theme_name(std::string_view name) {
  if (name == "light" || name == "windows") return ThemeKey::Light;
  // Matching is exact, so "Dark" is unknown, and "auto" and "system" simply mean dark: no system
  // setting is read.
  if (name == "dark" || name == "auto" || name == "system") return ThemeKey::Dark;
  if (name == "pro-dark" || name == "default" || name == "macos") return ThemeKey::ProDark;
  return std::nullopt;
}

StudioTheme build_theme(std::string_view name) {
  StudioTheme t;
  // An unknown name falls back to pro-dark without any report to the caller.
  t.key = parse_theme_name(name).value_or(ThemeKey::ProDark);
  // studio_palette compares this text with "VLMR pro-dark", so a new format here must be carried
  // over there too.
  t.name = fmt::format("VLMR {}", theme_key_text(t.key));
  t.success = {40, 165, 90};
  t.warning = {225, 145, 30};
  t.danger = {220, 65, 65};
  switch (t.key) {
    case ThemeKey::Light:
      // Only the light theme writes this flag; the two dark ones rely on the initial value in
      // StudioTheme.
      t.dark = false;
      t.background = grey(244);
      t.text = grey(32);
      t.primary = grey(41);
      t.on_primary = grey(255);
      t.secondary = grey(242);
      break;
    case ThemeKey::Dark:
      t.background = grey(11);
      t.text = grey(237);
      t.primary = grey(229);
      t.on_primary = grey(20);
      t.secondary = grey(32);
      break;
    case ThemeKey::ProDark:
      t.background = grey(38);
      t.text = grey(237);
      t.primary = grey(222);
      t.on_primary = grey(20);
      t.secondary = grey(55);
      break;
  }
  return t;
}

StudioPalette studio_palette(const StudioTheme& theme) {
  if (!theme.dark)
    return {grey(244), grey(236), grey(255), grey(242), grey(213),
            grey(32),  grey(100), grey(230), grey(41),  grey(255)};
  // Both dark themes share the dark flag, so the name tells them apart; any other dark theme gets
  // the last palette. The ten values are positional and must keep the member order of
  // StudioPalette.
  if (theme.name == "VLMR pro-dark")
    return {grey(38),  grey(33),  grey(45), grey(55),  grey(68),
            grey(237), grey(190), grey(65), grey(222), grey(25)};
  return {grey(11),  grey(9),   grey(21), grey(32),  grey(43),
          grey(237), grey(164), grey(41), grey(229), grey(20)};
}

namespace {

Rgba halfway(const Rgba& from, const Rgba& to) {
  const auto mid = [](std::uint8_t a, std::uint8_t b) {
    // The added 1 rounds halves up: 213 and 244 give 458 / 2 = 229. The largest sum, 511 / 2, is
    // 255 and still fits the byte.
    return static_cast<std::uint8_t>((unsigned{a} + unsigned{b} + 1) / 2);
  };
  return {mid(from.r, to.r), mid(from.g, to.g), mid(from.b, to.b), 1.0f};
}

}  // namespace

Rgba disabled_text(const StudioPalette& p) { return halfway(p.muted, p.base); }
Rgba disabled_border(const StudioPalette& p) { return halfway(p.border, p.base); }

std::string css_colour(const Rgba& c) {
  // {5, 10, 20} at full alpha becomes #050a14; {24, 24, 24} at 0.82 becomes rgba(24, 24, 24,
  // 0.82).
  if (c.a >= 1.0f) return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
  return fmt::format("rgba({}, {}, {}, {:.2f})", c.r, c.g, c.b, c.a);
}

std::string studio_style_sheet(const StudioTheme& theme) {
  const StudioPalette p = studio_palette(theme);
  const auto c = [](const Rgba& colour) { return css_colour(colour); };
  // A copy, so that the alpha set on it leaves the accent of the primary buttons as it was.
  Rgba selection = p.accent;
  selection.a = 0.3f;
  std::string css;
  const auto rule = [&css](std::string_view selector, std::string body) {
    // Doubled braces print as single ones, so a label rule comes out as "QLabel { color: #202020;
    // }" and a line break.
    css += fmt::format("{} {{ {} }}\n", selector, body);
  };
  rule("QWidget#studio-root", fmt::format("background: {}; color: {};", c(p.base), c(p.text)));
  rule("QLabel", fmt::format("color: {};", c(p.text)));
  // Qt does not restyle a widget by itself when its studio property changes; it must be polished
  // again for the new value to take effect.
  rule("QLabel[studio=\"muted\"]", fmt::format("color: {};", c(p.muted)));
  // Buttons: fill, text, border, radius by status.
  rule("QPushButton", fmt::format("background: {}; color: {}; border: 1px solid {}; "
                                  "border-radius: 6px; padding: 6px 12px;",
                                  c(p.base), c(p.text), c(p.border)));
  // This weighs the same as a bare [studio=...] selector, so a variant further down that sets a
  // fill overrides it and must give its own hover fill if it wants one.
  rule("QPushButton:hover, QPushButton:pressed", fmt::format("background: {};", c(p.hover)));
  rule("QPushButton:disabled",
       fmt::format("color: {}; border-color: {};", c(disabled_text(p)), c(disabled_border(p))));
  rule("QPushButton[studio=\"selected_choice\"]",
       fmt::format("background: {}; border: 1px solid {};", c(p.hover), c(p.muted)));
  // The chosen card keeps its fill while it waits, and loses its outline.
  rule("QPushButton[studio=\"selected_choice\"]:disabled",
       fmt::format("border-color: {};", c(disabled_border(p))));
  rule("QPushButton[studio=\"active_tab\"]",
       fmt::format("background: {}; border: none;", c(p.hover)));
  rule("QPushButton[studio=\"inactive_tab\"]", "background: transparent; border: none;");
  rule("QPushButton[studio=\"inactive_tab\"]:hover", fmt::format("background: {};", c(p.hover)));
  rule("QPushButton[studio=\"ghost\"]", "background: transparent; border: none; border-radius: 0;");
  rule("QPushButton[studio=\"ghost\"]:hover", fmt::format("background: {};", c(p.hover)));
  rule("QPushButton[studio=\"primary\"]",
       fmt::format("background: {}; color: {}; border: 1px solid {};", c(p.accent), c(p.on_accent),
                   c(p.accent)));
  rule("QPushButton[studio=\"primary\"]:hover", fmt::format("background: {};", c(p.text)));
  // A pressed button is also hovered; this later rule of equal weight brings the accent back over
  // the hover fill.
  rule("QPushButton[studio=\"primary\"]:pressed", fmt::format("background: {};", c(p.accent)));
  // The plain disabled rule sets no fill and comes earlier, so without this one a disabled primary
  // button would keep the accent.
  rule("QPushButton[studio=\"primary\"]:disabled",
       fmt::format("background: {}; color: {}; border: 1px solid {};", c(p.hover), c(p.muted),
                   c(p.border)));
  // These greys are fixed and do not follow the palette, so the trigger looks the same in each
  // theme.
  rule("QPushButton[studio=\"menu_trigger\"]",
       fmt::format("background: {}; color: {}; border: none; border-radius: 4px;",
                   c(grey(24, 0.82f)), c(grey(238))));
  rule("QPushButton[studio=\"menu_trigger\"]:hover",
       fmt::format("background: {};", c(grey(24, 0.98f))));
  // Containers.
  rule("QFrame[studio=\"panel\"]", fmt::format("background: {}; border: 1px solid {}; "
                                               "border-radius: 8px;",
                                               c(p.surface), c(p.border)));
  rule("QFrame[studio=\"outlined\"]",
       fmt::format("background: transparent; border: 1px solid {}; border-radius: 8px;",
                   c(p.border)));
  rule("QFrame[studio=\"sunken\"]", fmt::format("background: {}; border: none;", c(p.sunken)));
  rule("QFrame[studio=\"plain\"]", "background: transparent; border: none;");
  rule("QFrame[studio=\"scrim\"]", fmt::format("background: {};", c(grey(0, 0.6f))));
  rule("QFrame[studio=\"video\"]", "background: #000000; border-radius: 6px;");
  rule("QFrame[studio=\"dark_panel\"]",
       fmt::format("background: {}; border-radius: 6px;", c(grey(12))));
  rule("QFrame[studio=\"card_media\"]",
       fmt::format("background: {}; border: none; border-radius: 12px;", c(grey(23))));
  rule("QFrame[studio=\"card_badge\"]",
       fmt::format("background: {}; border: none; border-radius: 3px;", c(grey(18, 0.8f))));
  // The upper 45 percent stays clear: on a card 200 px high the darkening starts at 90 px and
  // reaches alpha 0.94 at the bottom edge.
  rule("QFrame[studio=\"card_fade\"]",
       fmt::format("border: none; border-radius: 12px; background: qlineargradient(x1: 0, y1: 0, "
                   "x2: 0, y2: 1, stop: 0 transparent, stop: 0.45 transparent, stop: 1 {});",
                   c(grey(14, 0.94f))));
  rule("QFrame[studio=\"card_outline\"]",
       "background: transparent; border: 0px solid transparent; border-radius: 12px;");
  rule("QFrame[studio=\"card_outline_highlighted\"]",
       fmt::format("background: transparent; border: 1px solid {}; border-radius: 12px;",
                   c(grey(210, 0.65f))));
  rule("QFrame[studio=\"busy_fill\"]", fmt::format("background: {}; border: none;", c(theme.text)));
  rule("QFrame[studio=\"segment_indicator\"]", "background: transparent; border: none;");
  rule("QFrame[studio=\"segment_indicator_selected\"]",
       fmt::format("background: {}; border: none;", c(p.text)));
  // The property is matched as a whole, so segment_label_selected gets nothing from this rule and
  // needs its own colour.
  rule("QLabel[studio=\"segment_label\"]", fmt::format("color: {};", c(p.muted)));
  rule("QLabel[studio=\"segment_label_selected\"]", fmt::format("color: {};", c(p.text)));
  rule("QFrame[studio=\"divider\"]", fmt::format("background: {}; border: none;", c(p.border)));
  // Fields.
  rule("QLineEdit", fmt::format("background: {}; color: {}; border: 1px solid {}; "
                                "border-radius: 6px; selection-background-color: {};",
                                c(p.field), c(p.text), c(p.border), c(selection)));
  // Only the colour changes; the 1 px width stays, so the field's contents do not shift.
  rule("QLineEdit:hover, QLineEdit:focus", fmt::format("border-color: {};", c(p.muted)));
  // Placed after the hover and focus rule, which weighs the same, so a disabled field keeps the
  // faded border.
  rule("QLineEdit:disabled",
       fmt::format("color: {}; border-color: {};", c(disabled_text(p)), c(disabled_border(p))));
  rule("QPlainTextEdit", fmt::format("background: {}; color: {}; border: 1px solid {}; "
                                     "border-radius: 6px; selection-background-color: {};",
                                     c(p.field), c(p.text), c(p.border), c(selection)));
  rule("QPlainTextEdit:focus", fmt::format("border-color: {};", c(p.muted)));
  rule("QComboBox", fmt::format("background: {}; color: {}; border: 1px solid {}; "
                                "border-radius: 6px;",
                                c(p.field), c(p.text), c(p.border)));
  rule("QComboBox:hover, QComboBox:on", fmt::format("border-color: {};", c(p.muted)));
  rule("QComboBox:disabled",
       fmt::format("color: {}; border-color: {};", c(disabled_text(p)), c(disabled_border(p))));
  // The arrow sits inside the field's own frame, with no button box of the
  // toolkit's drawn over the frame's end.
  rule("QComboBox::drop-down",
       "subcontrol-origin: padding; subcontrol-position: center right; width: 20px; "
       "border: none; background: transparent;");
  // The pick list's popup is a window of its own: it takes the field's
  // colours here, not the toolkit's light defaults.
  rule("QComboBox QAbstractItemView",
       fmt::format("background: {}; color: {}; border: 1px solid {}; outline: none; "
                   "selection-background-color: {}; selection-color: {};",
                   c(p.field), c(p.text), c(p.border), c(p.hover), c(p.text)));
  rule("QCheckBox", fmt::format("color: {};", c(p.text)));
  rule("QCheckBox:disabled", fmt::format("color: {};", c(disabled_text(p))));
  // A bar at 0 shows its empty track.
  rule("QProgressBar",
       fmt::format("background: {}; border: none; border-radius: 3px;", c(p.border)));
  // The chunk is drawn as a part of its own, so it repeats the track's 3 px radius. Its colour
  // comes from the theme, so a change to the palette's accent alone does not reach it.
  rule("QProgressBar::chunk", fmt::format("background: {}; border-radius: 3px;", c(theme.primary)));
  return css;
}

}  // namespace vlmr
