#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/desktop_state.h"
#include "app/subscription.h"
#include "app/task.h"

class QWidget;

namespace vlmr {

class RootView;

// The desktop start settings.
inline constexpr const char* kWindowTitle = "VLMR Encoder";
inline constexpr int kWindowWidth = 1440, kWindowHeight = 900;
inline constexpr int kMinimumWidth = 1040, kMinimumHeight = 700;
inline constexpr int kTextSize = 16;
// The latest the work left for after the first frame waits.
inline constexpr std::chrono::milliseconds kFirstFrameDeadline{1000};

// Registers Pretendard Regular and Medium from the program's own data and
// makes Pretendard at size 16 the default font: the faces of the Korean and
// English interface.
void register_interface_fonts();
// Registers Noto Sans CJK from the program's own data, once: the faces of
// the Japanese and Chinese interface and of every letter Pretendard lacks.
// Its ten faces take most of the font set-up's time, so the window
// registers them after its first frame unless that frame needs them.
void register_cjk_fonts();
bool cjk_fonts_registered();
// Both, at once.
void register_embedded_fonts();
// Whether a text shown in `window` (a label, a field, a pick list's shown
// entry or a check box) has a letter that Pretendard lacks.
bool shows_letters_beyond_pretendard(const QWidget* window);

// Runs the application: every message goes through `dispatch`, which
// applies it, runs its task, re-computes the subscription (starting,
// re-timing or stopping the one timer) and syncs the views. Once the window
// has painted its first frame, the pages not yet made are made one per turn
// of the event loop.
class DesktopShell : public QObject {
 public:
  explicit DesktopShell(DesktopState state);
  ~DesktopShell() override;

  void dispatch(Message message);
  // The answer of the start-up tool resolution, applied like a message.
  void take_media_tools(Result<MediaTools> tools);
  // Runs `work` once the window has painted its first frame (at once when
  // it has, and at kFirstFrameDeadline at the latest), for what that frame
  // does not need.
  void after_first_frame(std::function<void()> work);
  DesktopState& state() { return state_; }
  QWidget* window() const;
  RootView* root() const { return root_; }
  const QTimer& timer() const { return timer_; }
  std::uint64_t ticks() const { return ticks_; }
  std::uint64_t subscription_changes() const { return subscription_changes_; }
  // The kind of the last message dispatched other than a timer tick, for
  // whoever watches the shell.
  std::optional<MessageKind> last_message() const { return last_message_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void run_task(Task task);
  void open_dialog(const FileDialog& dialog);
  void apply_subscription();
  void run_after_first_frame();

  DesktopState state_;
  RootView* root_ = nullptr;
  QTimer timer_;
  QTimer page_builder_;
  bool first_painted_ = false;
  std::vector<std::function<void()>> after_first_frame_;
  Subscription subscription_;
  std::uint64_t ticks_ = 0;
  std::uint64_t subscription_changes_ = 0;
  std::optional<MessageKind> last_message_;
  // The chooser open now, if any; there is never a second.
  QPointer<QWidget> chooser_;
  // The control that held the focus when the window was left (a chooser
  // opened); it keeps it when the window comes back.
  QPointer<QWidget> focus_when_left_;
  // Background image loads; each answers through the event loop and is
  // joined when the shell goes.
  std::vector<std::thread> background_loads_;
};

// Ends the program's event loop at once, with every window hidden, however
// many choosers, pick lists or tooltips are open: the main window's close,
// the exit task and the quit signals all end this way, never through the
// toolkit's last-window count.
void end_program();

// Lets SIGTERM, SIGINT and SIGHUP close the application like the window's
// close button: a handler writes to a pipe that the event loop watches.
// Install before start-up so no signal is lost.
void install_quit_signals();
// Connects the pipe to the running application's quit.
void watch_quit_signals();

}  // namespace vlmr
