#pragma once

#include <QImage>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/message.h"
#include "app/workspace_views/timeline_model.h"

namespace vlmr {

// The editor's timeline strip: ruler, filmstrip, waveform, scenes, IN, OUT
// and the playhead, 144 px high. It changes nothing itself: every gesture
// goes out as a Message through `send`. Its only memory is which handle has
// focus, which is being dragged and the last modifiers; a new `key` (another
// page or media) forgets them.
class TimelineWidget : public QWidget {
 public:
  explicit TimelineWidget(std::function<void(Message)> send, QWidget* parent = nullptr);

  // The value built from the state; `filmstrip` images are drawn side by side.
  void set_timeline(Timeline timeline, std::vector<QImage> filmstrip = {});
  const Timeline& timeline() const { return timeline_; }
  // The focus request that follows a handle move.
  void focus_handle(TimelineHandle handle);
  TimelineFocus handle_focus() const { return focus_; }
  // The keyboard stops of the three handles, playhead, IN and OUT in this
  // order: children the shell focuses by id and the Tab cycle passes
  // through. A stop hands the keys on to the strip, which alone holds the
  // toolkit's focus; `focused_stop` tells which stop the strip stands for.
  QWidget* handle_stop(TimelineHandle handle) const;
  QWidget* focused_stop() const;
  // Whether the key press would move the focused handle, so the window's
  // shortcuts leave it to the strip.
  bool takes_key(const QKeyEvent& event) const;
  std::optional<TimelineHandle> dragging() const { return dragging_; }

  QSize sizeHint() const override { return QSize(400, static_cast<int>(kTimelineHeight)); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void reset_interaction();
  void update_cursor(bool over);

  std::function<void(Message)> send_;
  Timeline timeline_;
  std::vector<QImage> filmstrip_;
  TimelineFocus focus_;
  std::optional<TimelineHandle> dragging_;
  TimelineModifiers modifiers_;
  std::array<QWidget*, 3> stops_{};
};

// "timeline press: local=Point { x: …, y: … } bounds=Rectangle { … } in=… out=… handle=…"
std::string timeline_trace_line(double x, double y, double bx, double by, double bw, double bh,
                                double in_time, double out_time, TimelineHandle handle);

}  // namespace vlmr
