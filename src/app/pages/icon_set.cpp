/*
 * Keeps the strokes of the icons as constant tables and hands out a view of the one asked for. The
 * tables live as long as the program, so a returned span can be kept without copying. Small
 * constexpr builders fill the shared IconShape fields, whose meaning depends on the kind, and the
 * order within a table is the drawing order.
 */
#include "app/pages/icon_set.h"

#include <array>

namespace vlmr {
namespace {

using K = IconShape::Kind;
constexpr IconShape line(float x0, float y0, float x1, float y1) {
  return {K::Line, x0, y0, x1, y1};
}
// Takes a size, not a second corner: rect(9, 2, 5, 5) reaches from 9 to 14 across and from 2 to 7
// down.
constexpr IconShape rect(float x, float y, float w, float h) { return {K::Rect, x, y, w, h}; }
// The radius goes into x1; y1 has no meaning for circles and stays 0.
constexpr IconShape circle(float x, float y, float r) { return {K::Circle, x, y, r, 0}; }
constexpr IconShape knob(float x, float y, float r) { return {K::FilledCircle, x, y, r, 0}; }

// The knobs come last so that they are painted over their tracks.
constexpr std::array kSliders = {line(2, 4, 14, 4), line(2, 8, 14, 8), line(2, 12, 14, 12),
                                 knob(5, 4, 1.7f),  knob(11, 8, 1.7f), knob(7, 12, 1.7f)};
constexpr std::array kSquares = {rect(2, 2, 5, 5), rect(9, 2, 5, 5), rect(2, 9, 5, 5),
                                 rect(9, 9, 5, 5)};
constexpr std::array kNodes = {line(6, 10, 10, 6), line(2, 10, 6, 6), line(10, 10, 14, 6),
                               circle(4, 10, 2.6f), circle(12, 6, 2.6f)};
// A closed outline: each line starts where the one before ended, and the last returns to (2, 4).
constexpr std::array kFolder = {line(2, 4, 6, 4),    line(6, 4, 8, 6),    line(8, 6, 14, 6),
                                line(14, 6, 14, 13), line(14, 13, 2, 13), line(2, 13, 2, 4)};
constexpr std::array kList = {line(5, 4, 14, 4),   line(2, 4, 2.8f, 4), line(5, 8, 14, 8),
                              line(2, 8, 2.8f, 8), line(5, 12, 14, 12), line(2, 12, 2.8f, 12)};
constexpr std::array kPrompt = {line(2, 3, 6, 7), line(6, 7, 2, 11), line(8, 12, 14, 12)};
// The diagonal teeth match the straight ones in reach: 3.3 lies 4.7 from the centre on both axes,
// about 6.6 along the diagonal, against 6.5 for the straight ones.
constexpr std::array kGear = {line(8, 1.5f, 8, 4),
                              line(8, 12, 8, 14.5f),
                              line(1.5f, 8, 4, 8),
                              line(12, 8, 14.5f, 8),
                              line(3.3f, 3.3f, 5.1f, 5.1f),
                              line(10.9f, 10.9f, 12.7f, 12.7f),
                              line(3.3f, 12.7f, 5.1f, 10.9f),
                              line(10.9f, 5.1f, 12.7f, 3.3f),
                              circle(8, 8, 4),
                              circle(8, 8, 1.5f)};
// The first seven lines close the outline, with the tail's tip at (3, 14); the last two are the
// text inside.
constexpr std::array kBubble = {line(2, 2, 14, 2),  line(14, 2, 14, 11), line(14, 11, 7, 11),
                                line(7, 11, 3, 14), line(3, 14, 3, 11),  line(3, 11, 2, 11),
                                line(2, 11, 2, 2),  line(5, 5, 11, 5),   line(5, 8, 9, 8)};
constexpr std::array kArrow = {line(2, 8, 14, 8), line(9, 3, 14, 8), line(9, 13, 14, 8)};

}  // namespace

std::span<const IconShape> icon_shapes(IconKind kind) {
  switch (kind) {
    case IconKind::Sliders:
      return kSliders;
    case IconKind::Squares:
      return kSquares;
    case IconKind::Nodes:
      return kNodes;
    case IconKind::Folder:
      return kFolder;
    case IconKind::List:
      return kList;
    case IconKind::Prompt:
      return kPrompt;
    case IconKind::Gear:
      return kGear;
    case IconKind::Bubble:
      return kBubble;
    // Leaves the switch for the return below, which also serves a value outside the enumeration.
    case IconKind::Arrow:
      break;
  }
  return kArrow;
}

}  // namespace vlmr
