// What the scripted desktop drivers share: lines for the test that runs
// them, and steps taken on the program's own event loop.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "desktop/shell.h"

namespace vlmr::driver {

// One line on standard output, at once: the test reads it while the
// program runs.
inline void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs `step` on every turn of a 50 ms clock until it answers true.
inline void poll(DesktopShell& shell, std::function<bool()> step) {
  auto* timer = new QTimer(&shell);
  QObject::connect(timer, &QTimer::timeout, &shell, [timer, step = std::move(step)] {
    if (step()) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(50);
}

}  // namespace vlmr::driver
