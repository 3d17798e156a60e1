#pragma once

#include <cstdint>
#include <span>

namespace vlmr {

// The nine line icons: the eight tabs in tab order, then the start
// button's arrow.
enum class IconKind : std::uint8_t {
  Sliders,
  Squares,
  Nodes,
  Folder,
  List,
  Prompt,
  Gear,
  Bubble,
  Arrow
};

// One stroke of an icon on its 16 × 16 design grid (y downwards). Every
// shape is stroked on its own, so outline corners are not joined; a filled
// circle is filled with the knob colour first.
struct IconShape {
  enum class Kind : std::uint8_t { Line, Rect, Circle, FilledCircle };
  Kind kind = Kind::Line;
  float x0 = 0, y0 = 0;  // line start, rectangle corner, circle centre
  float x1 = 0, y1 = 0;  // line end, rectangle size; x1 is a circle's radius
};

inline constexpr float kIconStroke = 1.25f;

// The shapes of `kind`, in drawing order.
std::span<const IconShape> icon_shapes(IconKind kind);

// The design grid's scale on a canvas of this width (the height does not
// count): width / 16.
inline float icon_scale(float canvas_width) { return 0.0625f * canvas_width; }

}  // namespace vlmr
