#pragma once

#include <QLabel>
#include <QWidget>
#include <string>

#include "app/desktop_state.h"

namespace vlmr {

// The root of the window. Pages arrive with their features; until then it
// holds the status line. `sync` writes only what differs from the state.
class RootView : public QWidget {
 public:
  RootView();
  void sync(const DesktopState& state);
  void focus_next(bool backwards) { focusNextPrevChild(!backwards); }
  QLabel* status_label() const { return status_; }
  const std::string& theme_key() const { return theme_key_; }

 private:
  QLabel* status_ = nullptr;
  std::string theme_key_;
  std::string status_text_;
};

}  // namespace vlmr
