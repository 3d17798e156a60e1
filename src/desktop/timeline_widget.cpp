/*
 * Paints the timeline strip and turns mouse and key input into messages, holding no edits of its
 * own. set_timeline stores a value and its images; paintEvent asks draw_timeline for a list of
 * shapes and replays it. The mouse and key handlers ask the model functions for a time and send it
 * out, so a handle moves on screen once the next set_timeline brings the new value. One small
 * child widget per handle lets the focus cycle reach the handles, though the strip itself holds
 * the toolkit's focus.
 */
#include "desktop/timeline_widget.h"

#include <fmt/format.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

namespace vlmr {
namespace {

// A float as a debug print writes it: always with a decimal point (12.0).
std::string point_float(double value) {
  // Narrowed to float first, so the shortest digits that identify the float are printed: 0.1 stays
  // 0.1. A whole value such as 12 comes out as "12" and gains ".0"; exponents, inf and nan stay as
  // they are.
  std::string text = fmt::format("{}", static_cast<float>(value));
  if (text.find_first_of(".eE") == std::string::npos && text.find("inf") == std::string::npos &&
      text.find("nan") == std::string::npos)
    text += ".0";
  return text;
}

QColor qcolor(const TimelineColor& c) {
  // The alpha runs from 0 to 1 and is rounded by adding a half: 0.5 gives 127.5 + 0.5 = 128.
  return QColor(c.r, c.g, c.b, static_cast<int>(c.alpha * 255.0f + 0.5f));
}

TimelineModifiers modifiers_of(Qt::KeyboardModifiers m) {
  return TimelineModifiers{.shift = m.testFlag(Qt::ShiftModifier),
                           .ctrl = m.testFlag(Qt::ControlModifier),
                           .alt = m.testFlag(Qt::AltModifier),
                           .logo = m.testFlag(Qt::MetaModifier)};
}

std::optional<TimelineKey> key_of(int key) {
  switch (key) {
    case Qt::Key_Left:
      return TimelineKey::Left;
    case Qt::Key_Right:
      return TimelineKey::Right;
    case Qt::Key_Up:
      return TimelineKey::Up;
    case Qt::Key_Down:
      return TimelineKey::Down;
    case Qt::Key_Home:
      return TimelineKey::Home;
    case Qt::Key_End:
      return TimelineKey::End;
    case Qt::Key_PageUp:
      return TimelineKey::PageUp;
    case Qt::Key_PageDown:
      return TimelineKey::PageDown;
    default:
      return std::nullopt;
  }
}

Message move_message(double seconds, TimelineHandle handle) {
  return Message(MessageKind::MoveTimelineHandle, TimelineMove{seconds, handle});
}

std::optional<TimelineHandle> focused_handle(const TimelineFocus& focus) {
  if (focus.playhead) return TimelineHandle::Playhead;
  if (focus.in) return TimelineHandle::In;
  if (focus.out) return TimelineHandle::Out;
  return std::nullopt;
}

// The stops stand in the handles' own order: playhead, IN, OUT.
std::size_t stop_index(TimelineHandle handle) { return static_cast<std::size_t>(handle); }

// An empty widget that stands for one handle in the focus cycle; taking the
// focus, it gives it to the strip with that handle marked.
class HandleStop : public QWidget {
 public:
  HandleStop(TimelineWidget* timeline, TimelineHandle handle)
      : QWidget(timeline), timeline_(timeline), handle_(handle) {
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(0, 0);
  }

 protected:
  void focusInEvent(QFocusEvent*) override { timeline_->focus_handle(handle_); }

 private:
  TimelineWidget* timeline_;
  TimelineHandle handle_;
};

}  // namespace

std::string timeline_trace_line(double x, double y, double bx, double by, double bw, double bh,
                                double in_time, double out_time, TimelineHandle handle) {
  return fmt::format(
      "timeline press: local=Point {{ x: {}, y: {} }} bounds=Rectangle {{ x: {}, y: {}, width: {}, "
      "height: {} }} in={} out={} handle={}\n",
      point_float(x), point_float(y), point_float(bx), point_float(by), point_float(bw),
      point_float(bh), in_time, out_time, timeline_handle_name(handle));
}

TimelineWidget::TimelineWidget(std::function<void(Message)> send, QWidget* parent)
    : QWidget(parent), send_(std::move(send)) {
  setFixedHeight(static_cast<int>(kTimelineHeight));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Clicks alone give the strip the focus directly; Tab reaches it through the stops made below.
  setFocusPolicy(Qt::ClickFocus);
  // Moves must arrive without a button held: they set the hover cursor and refresh modifiers_,
  // which the next press reads.
  setMouseTracking(true);
  for (TimelineHandle handle :
       {TimelineHandle::Playhead, TimelineHandle::In, TimelineHandle::Out}) {
    stops_[stop_index(handle)] = new HandleStop(this, handle);
    stops_[stop_index(handle)]->setEnabled(false);
  }
}

void TimelineWidget::set_timeline(Timeline timeline, std::vector<QImage> filmstrip) {
  // Compared before the move below overwrites the old key. With the same key a running drag
  // survives, which it must, as a new value can arrive after each move message.
  if (timeline.key != timeline_.key) reset_interaction();
  // paintEvent indexes filmstrip_ by the slots drawn from this value, so the count comes from the
  // images themselves, before they are moved away.
  timeline.filmstrip_count = filmstrip.size();
  timeline_ = std::move(timeline);
  filmstrip_ = std::move(filmstrip);
  if (!timeline_.enabled) {
    focus_ = {};
    dragging_.reset();
  }
  // A disabled strip offers no stops to the focus cycle.
  for (QWidget* stop : stops_) stop->setEnabled(timeline_.enabled);
  update_cursor(underMouse());
  update();
}

void TimelineWidget::focus_handle(TimelineHandle handle) {
  // Exactly one flag is set. If a stop took the focus from the strip, focusOutEvent has just
  // cleared focus_, and this marks the handle again.
  focus_ = TimelineFocus{.playhead = handle == TimelineHandle::Playhead,
                         .in = handle == TimelineHandle::In,
                         .out = handle == TimelineHandle::Out};
  setFocus(Qt::OtherFocusReason);
  update();
}

QWidget* TimelineWidget::handle_stop(TimelineHandle handle) const {
  return stops_[stop_index(handle)];
}

QWidget* TimelineWidget::focused_stop() const {
  // focus_ outlives the loss of the window's focus, so the mark alone is not enough; hasFocus must
  // agree.
  const auto handle = focused_handle(focus_);
  return handle && hasFocus() ? handle_stop(*handle) : nullptr;
}

bool TimelineWidget::takes_key(const QKeyEvent& event) const {
  // The same three conditions as in keyPressEvent; if they part, a key would reach both the
  // shortcuts and the strip, or neither.
  return timeline_.enabled && focused_handle(focus_) && key_of(event.key());
}

void TimelineWidget::reset_interaction() {
  focus_ = {};
  dragging_.reset();
  modifiers_ = {};
}

void TimelineWidget::update_cursor(bool over) {
  // A drag comes first, so the closed hand stays while the pointer is outside the strip.
  if (dragging_) {
    setCursor(Qt::ClosedHandCursor);
  } else if (timeline_.enabled && over) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

void TimelineWidget::paintEvent(QPaintEvent*) {
  // Shapes lie in one list per kind, and `order` names kind and index. Replaying it in sequence
  // keeps later shapes above earlier ones across kinds.
  const TimelinePaint paint = draw_timeline(timeline_, focus_, width(), height());
  QPainter painter(this);
  QFont font("Pretendard");
  font.setWeight(QFont::Normal);
  for (const TimelinePaint::Item& item : paint.order) {
    switch (item.kind) {
      case TimelinePaint::Kind::Rect: {
        const TimelineRect& r = paint.rects[item.index];
        painter.fillRect(QRectF(r.x, r.y, r.width, r.height), qcolor(r.color));
        break;
      }
      case TimelinePaint::Kind::Image: {
        const TimelineImageSlot& s = paint.images[item.index];
        painter.drawImage(QRectF(s.x, s.y, s.width, s.height), filmstrip_[s.index]);
        break;
      }
      case TimelinePaint::Kind::Text: {
        const TimelineText& t = paint.texts[item.index];
        font.setPixelSize(static_cast<int>(t.size));
        painter.setFont(font);
        painter.setPen(qcolor(t.color));
        const double line = t.size * 1.2;
        painter.drawText(QRectF(t.x, t.y, 1000, line), Qt::AlignLeft | Qt::AlignTop,
                         QString::fromStdString(t.text));
        break;
      }
      case TimelinePaint::Kind::Line: {
        const TimelineLine& l = paint.lines[item.index];
        painter.setPen(QPen(qcolor(l.color), l.stroke));
        painter.drawLine(QPointF(l.x, l.y0), QPointF(l.x, l.y1));
        break;
      }
      case TimelinePaint::Kind::Outline: {
        const TimelineOutline& o = paint.outlines[item.index];
        painter.setPen(QPen(qcolor(o.color), o.stroke));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(o.x, o.y, o.width, o.height));
        break;
      }
    }
  }
}

void TimelineWidget::mousePressEvent(QMouseEvent* event) {
  if (!timeline_.enabled || event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  const double x = event->position().x(), y = event->position().y();
  const double w = width();
  if (y >= kSceneBandTop) {
    // The scene under the pointer, at the unsnapped time: a snapped time
    // may sit on the neighbour's edge, or past the last scene's end.
    const double t = x / std::max(w, 1.0) * timeline_.duration;
    // x 200 in a strip 800 wide and 60 seconds long is 15 seconds. Where no scene covers that
    // time, the press goes on as a handle press.
    if (auto scene = timeline_scene_at(timeline_, t)) {
      focus_ = TimelineFocus{.playhead = true};
      send_(message_number(MessageKind::SelectScene, static_cast<std::int64_t>(*scene)));
      event->accept();
      update();
      return;
    }
  }
  const TimelineHandle handle = timeline_handle_at(timeline_, x, y, w);
  if (std::getenv("VLMR_TRACE_TIMELINE") != nullptr) {
    const QPoint origin = mapTo(window(), QPoint(0, 0));
    const std::string line = timeline_trace_line(x, y, origin.x(), origin.y(), w, height(),
                                                 timeline_.in_time, timeline_.out_time, handle);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  // Set before the message goes out: handling it may call set_timeline within send_, and that call
  // must find the drag under way.
  dragging_ = handle;
  focus_ = TimelineFocus{.playhead = handle == TimelineHandle::Playhead,
                         .in = handle == TimelineHandle::In,
                         .out = handle == TimelineHandle::Out};
  update_cursor(true);
  // The press alone already moves the handle to the pointer, with the modifiers of the last move
  // or key press.
  send_(move_message(timeline_drag_time(timeline_, handle, modifiers_, x, w), handle));
  event->accept();
  update();
}

void TimelineWidget::mouseMoveEvent(QMouseEvent* event) {
  modifiers_ = modifiers_of(event->modifiers());
  if (!dragging_) {
    update_cursor(rect().contains(event->position().toPoint()));
    return;
  }
  // Qt sends moves here while the button is held even outside the strip, so x can be negative or
  // beyond the width.
  send_(move_message(
      timeline_drag_time(timeline_, *dragging_, modifiers_, event->position().x(), width()),
      *dragging_));
  event->accept();
}

void TimelineWidget::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing another button leaves the drag running.
  if (event->button() != Qt::LeftButton || !dragging_) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  dragging_.reset();
  update_cursor(rect().contains(event->position().toPoint()));
  send_(Message(MessageKind::RefreshFrame));
  event->accept();
}

void TimelineWidget::keyPressEvent(QKeyEvent* event) {
  // Stored before the checks, so a modifier pressed without a handle in focus still counts for the
  // next press or drag.
  modifiers_ = modifiers_of(event->modifiers());
  const auto key = key_of(event->key());
  const auto handle = focused_handle(focus_);
  if (!timeline_.enabled || !key || !handle) {
    QWidget::keyPressEvent(event);
    return;
  }
  send_(move_message(timeline_key_time(timeline_, *handle, *key, modifiers_), *handle));
  event->accept();
}

void TimelineWidget::focusOutEvent(QFocusEvent* event) {
  // Only the window losing focus ends a drag and forgets the modifiers: the
  // focus request that follows each handle move passes through the handle's
  // stop and back while the button is still held. A click or Tab elsewhere
  // gives up the handle's focus; a stop of this strip sets it again at once.
  if (event->reason() == Qt::ActiveWindowFocusReason) {
    // focus_ is kept here, so the handle is still marked when the window comes back.
    dragging_.reset();
    modifiers_ = {};
  } else if (event->reason() != Qt::PopupFocusReason) {
    focus_ = {};
  }
  update_cursor(underMouse());
  update();
  QWidget::focusOutEvent(event);
}

}  // namespace vlmr
