#include "desktop/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QScrollBar>
#include <QSlider>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QUrl>
#include <utility>

#include "app/background.h"
#include "app/dialogs.h"
#include "app/job_workers.h"
#include "app/update.h"
#include "desktop/library_page.h"
#include "desktop/root_view.h"
#include "desktop/timeline_widget.h"
#include "desktop/view_kit.h"
#include "desktop/window_requests.h"
#include "foundation/translate.h"

extern "C" {
extern const char vlmr_font_regular[];
extern const char vlmr_font_regular_end[];
extern const char vlmr_font_medium[];
extern const char vlmr_font_medium_end[];
extern const char vlmr_font_cjk[];
extern const char vlmr_font_cjk_end[];
}

namespace vlmr {
namespace {

int quit_pipe[2] = {-1, -1};
bool cjk_registered = false;

QByteArray font_data(const char* begin, const char* end) {
  return QByteArray::fromRawData(begin, static_cast<qsizetype>(end - begin));
}

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

// The letter or digit of the physical key on a US layout, from the X11
// key code; QTest and other platforms give no code, and the key itself
// is used then.
char physical_key(const QKeyEvent& e) {
  static constexpr std::pair<quint32, char> kCodes[] = {
      {10, '1'}, {11, '2'}, {12, '3'}, {13, '4'}, {14, '5'}, {15, '6'}, {16, '7'}, {17, '8'},
      {18, '9'}, {19, '0'}, {24, 'q'}, {25, 'w'}, {26, 'e'}, {27, 'r'}, {28, 't'}, {29, 'y'},
      {30, 'u'}, {31, 'i'}, {32, 'o'}, {33, 'p'}, {38, 'a'}, {39, 's'}, {40, 'd'}, {41, 'f'},
      {42, 'g'}, {43, 'h'}, {44, 'j'}, {45, 'k'}, {46, 'l'}, {52, 'z'}, {53, 'x'}, {54, 'c'},
      {55, 'v'}, {56, 'b'}, {57, 'n'}, {58, 'm'}};
  if (const quint32 code = e.nativeScanCode(); code != 0) {
    for (const auto& [c, letter] : kCodes)
      if (c == code) return letter;
  }
  const int key = e.key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<char>('a' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<char>('0' + (key - Qt::Key_0));
  return 0;
}

bool is_text_input(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
         qobject_cast<const QTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
}

bool plain(const QKeyEvent& e) {
  return !(e.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// Whether the focused widget uses the key itself. A text field says so
// through the toolkit's shortcut question, so it keeps typing, editing and
// its own standard shortcuts and leaves Ctrl+O to the window; a pick list
// keeps its stepping keys and the letters of its search, a slider its
// stepping keys, the timeline the keys that move its focused handle.
bool focus_uses_key(QWidget* focus, const QKeyEvent& e) {
  if (!focus) return false;
  if (is_text_input(focus)) {
    QKeyEvent probe(QEvent::ShortcutOverride, e.key(), e.modifiers(), e.nativeScanCode(),
                    e.nativeVirtualKey(), e.nativeModifiers(), e.text(), e.isAutoRepeat(),
                    static_cast<quint16>(e.count()));
    probe.setAccepted(false);
    QApplication::sendEvent(focus, &probe);
    return probe.isAccepted();
  }
  if (const auto* timeline = dynamic_cast<const TimelineWidget*>(focus))
    return timeline->takes_key(e);
  const int key = e.key();
  const bool steps = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left ||
                     key == Qt::Key_Right || key == Qt::Key_PageUp || key == Qt::Key_PageDown ||
                     key == Qt::Key_Home || key == Qt::Key_End;
  if (qobject_cast<const QComboBox*>(focus)) {
    const bool typed = !e.text().isEmpty() && e.text().at(0).isPrint();
    return plain(e) &&
           (steps || typed || key == Qt::Key_F4 || key == Qt::Key_Enter || key == Qt::Key_Return);
  }
  if (qobject_cast<const QAbstractSlider*>(focus)) return plain(e) && steps;
  return false;
}

// Space and Enter on a focused button or card click it.
bool activate_focused(QWidget* focus, const QKeyEvent& e) {
  const int key = e.key();
  if (!focus || !plain(e) ||
      (key != Qt::Key_Space && key != Qt::Key_Enter && key != Qt::Key_Return))
    return false;
  if (auto* button = qobject_cast<QAbstractButton*>(focus)) {
    if (!e.isAutoRepeat()) button->click();
    return true;
  }
  if (auto* card = qobject_cast<LibraryCard*>(focus)) {
    if (!e.isAutoRepeat()) card->activate();
    return true;
  }
  return false;
}

RuntimeEvent key_event(const QKeyEvent& e, bool captured) {
  using Named = RuntimeEvent::NamedKey;
  RuntimeEvent r;
  r.kind = RuntimeEvent::Kind::KeyPressed;
  r.captured = captured;
  const auto mods = e.modifiers();
  r.shift = mods & Qt::ShiftModifier;
  r.ctrl = mods & Qt::ControlModifier;
  r.alt = mods & Qt::AltModifier;
  r.logo = mods & Qt::MetaModifier;
  switch (e.key()) {
    case Qt::Key_Tab:
      r.named = Named::Tab;
      return r;
    case Qt::Key_Backtab:
      r.named = Named::Tab;
      r.shift = true;
      return r;
    case Qt::Key_Space:
      r.named = Named::Space;
      return r;
    case Qt::Key_Left:
      r.named = Named::Left;
      return r;
    case Qt::Key_Right:
      r.named = Named::Right;
      return r;
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
      // A modifier change alone is no key press of the mapping.
      r.kind = RuntimeEvent::Kind::Other;
      return r;
    default:
      break;
  }
  QString text = e.text();
  // Ctrl turns letters into control characters; the physical key tells
  // the letter then.
  if (!text.isEmpty() && (text.at(0).unicode() < 0x20 || text.at(0).unicode() == 0x7f))
    text.clear();
  r.text = text.toStdString();
  r.physical = physical_key(e);
  if (r.text.empty() && r.physical == 0) r.named = Named::Other;
  return r;
}

// A GIF file for the clipboard: file managers and chat programs take the
// link (the standard list and the form GNOME and KDE file managers paste),
// image editors the GIF bytes.
QMimeData* file_clipboard_data(const std::filesystem::path& file, const std::string& gif) {
  auto* data = new QMimeData;
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
  data->setUrls({url});
  data->setData("x-special/gnome-copied-files", QByteArray("copy\n") + url.toEncoded());
  data->setData("image/gif", QByteArray(gif.data(), static_cast<qsizetype>(gif.size())));
  return data;
}

void add_interface_faces() {
  QFontDatabase::addApplicationFontFromData(font_data(vlmr_font_regular, vlmr_font_regular_end));
  QFontDatabase::addApplicationFontFromData(font_data(vlmr_font_medium, vlmr_font_medium_end));
}

void use_interface_font() {
  QFont font("Pretendard");
  font.setPixelSize(kTextSize);
  font.setWeight(QFont::Normal);
  font.setStretch(QFont::Unstretched);
  font.setStyle(QFont::StyleNormal);
  QApplication::setFont(font);
}

}  // namespace

void register_interface_fonts() {
  add_interface_faces();
  use_interface_font();
}

void register_cjk_fonts() {
  if (cjk_registered) return;
  cjk_registered = true;
  QFontDatabase::addApplicationFontFromData(font_data(vlmr_font_cjk, vlmr_font_cjk_end));
}

bool cjk_fonts_registered() { return cjk_registered; }

void register_embedded_fonts() {
  // The three faces, then the default font, in the order they always came.
  add_interface_faces();
  register_cjk_fonts();
  use_interface_font();
}

bool shows_letters_beyond_pretendard(const QWidget* window) {
  // Regular and Medium hold the same letters. The face at the size most of
  // the window's texts use, which the first frame loads anyway; a raw font
  // of the face alone, without the families that stand in for it.
  QFont interface_font("Pretendard");
  interface_font.setPixelSize(12);
  const QRawFont pretendard = QRawFont::fromFont(interface_font, QFontDatabase::Latin);
  const auto beyond = [&pretendard](const QString& text) {
    for (const char32_t c : text.toUcs4())
      if (c >= 0x20 && !pretendard.supportsCharacter(c)) return true;
    return false;
  };
  for (const QWidget* w : window->findChildren<const QWidget*>()) {
    if (!w->isVisibleTo(window)) continue;
    if (const auto* text = qobject_cast<const TextView*>(w)) {
      if (beyond(text->qtext())) return true;
    } else if (const auto* field = qobject_cast<const QLineEdit*>(w)) {
      if (beyond(field->text()) || beyond(field->placeholderText())) return true;
    } else if (const auto* list = qobject_cast<const QComboBox*>(w)) {
      if (beyond(list->currentText()) || beyond(list->placeholderText())) return true;
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
      if (beyond(button->text())) return true;
    }
  }
  return false;
}

DesktopShell::DesktopShell(DesktopState state) : state_(std::move(state)) {
  install_studio_style();
  root_ = new RootView();
  root_->setWindowTitle(kWindowTitle);
  root_->resize(kWindowWidth, kWindowHeight);
  root_->setMinimumSize(kMinimumWidth, kMinimumHeight);
  timer_.setSingleShot(false);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    ++ticks_;
    dispatch(Message(MessageKind::Tick));
  });
  // A zero timer, not a posted call: it waits for the paint and the other
  // events already queued, and a flush of posted events alone never runs it.
  page_builder_.setInterval(0);
  QObject::connect(&page_builder_, &QTimer::timeout, this, [this] {
    if (!root_->build_next_part(state_)) page_builder_.stop();
  });
  qApp->installEventFilter(this);
  // A window that is never painted (started minimised) still gets it.
  QTimer::singleShot(kFirstFrameDeadline, this, [this] { run_after_first_frame(); });
  root_->set_sender([this](Message m) { dispatch(std::move(m)); });
  root_->sync(state_);
  apply_subscription();
  // The Japanese and Chinese faces wait for the first frame unless it
  // shows one of their letters.
  if (!cjk_fonts_registered()) {
    const auto language = static_cast<Language>(state_.language);
    if (language == Language::Japanese || language == Language::Chinese ||
        shows_letters_beyond_pretendard(root_))
      register_cjk_fonts();
    else
      // After the first frame's other work, which may start threads that
      // run beside it.
      after_first_frame([this] { QTimer::singleShot(0, this, [] { register_cjk_fonts(); }); });
  }
}

DesktopShell::~DesktopShell() {
  for (std::thread& load : background_loads_)
    if (load.joinable()) load.join();
  qApp->removeEventFilter(this);
  // An open chooser goes without an answer: nothing is left to take it.
  if (chooser_) {
    chooser_->disconnect(this);
    delete chooser_;
  }
  delete root_;
}

QWidget* DesktopShell::window() const { return root_; }

void DesktopShell::dispatch(Message message) {
  // Timer ticks come whenever the clock says, so they would hide the
  // message a user's action sent; ticks() counts them instead.
  if (message.kind != MessageKind::Tick) last_message_ = message.kind;
  Task task = update_app(state_, std::move(message));
  run_task(std::move(task));
  apply_subscription();
  root_->sync(state_);
}

void DesktopShell::after_first_frame(std::function<void()> work) {
  if (first_painted_) {
    work();
    return;
  }
  after_first_frame_.push_back(std::move(work));
}

void DesktopShell::run_after_first_frame() {
  // Zero timers: they run once the paint under way is done.
  for (auto& work : std::exchange(after_first_frame_, {}))
    QTimer::singleShot(0, this, std::move(work));
}

void DesktopShell::take_media_tools(Result<MediaTools> tools) {
  apply_media_tools(state_, std::move(tools));
  apply_subscription();
  root_->sync(state_);
}

void DesktopShell::apply_subscription() {
  const Subscription next = app_subscription(state_);
  if (next == subscription_ && (timer_.isActive() == next.tick_period.has_value())) return;
  subscription_ = next;
  ++subscription_changes_;
  if (!next.tick_period) {
    timer_.stop();
    return;
  }
  timer_.setTimerType(next.tick_period->count() <= 16 ? Qt::PreciseTimer : Qt::CoarseTimer);
  timer_.start(static_cast<int>(next.tick_period->count()));
}

void DesktopShell::run_task(Task task) {
  switch (task.kind) {
    case Task::Kind::None:
      return;
    case Task::Kind::ScrollToTop:
    case Task::Kind::ScrollAllToTop: {
      // An area not made yet starts at its top.
      std::vector<QWidget*> areas;
      if (task.kind == Task::Kind::ScrollToTop) {
        areas = root_->made_registered(task.widget_id);
      } else {
        for (const char* id : kScrollAreas)
          for (QWidget* w : root_->made_registered(id)) areas.push_back(w);
      }
      for (QWidget* w : areas) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
          area->horizontalScrollBar()->setValue(0);
          area->verticalScrollBar()->setValue(0);
        }
      }
      return;
    }
    case Task::Kind::Focus:
      if (QWidget* w = root_->registered(task.widget_id)) w->setFocus(Qt::OtherFocusReason);
      return;
    case Task::Kind::FocusNext:
      root_->focus_next(task.backwards);
      return;
    case Task::Kind::Dialog:
      open_dialog(task.dialog);
      return;
    case Task::Kind::LoadBackground: {
      if (!task.path) return;
      auto answer = [this](Message m) {
        QMetaObject::invokeMethod(
            this, [this, m = std::move(m)]() mutable { dispatch(std::move(m)); },
            Qt::QueuedConnection);
      };
      const std::uint64_t request = task.request;
      auto thread = spawn_slot_thread(
          [answer, path = *task.path, request] { answer(run_background_load(path, request)); },
          [answer, request](std::string text) {
            BackgroundResult failed;
            failed.request = request;
            failed.error = std::move(text);
            answer(Message(MessageKind::BackgroundImageLoaded, std::move(failed)));
          });
      if (thread) {
        background_loads_.push_back(std::move(*thread));
      } else {
        BackgroundResult failed;
        failed.request = request;
        failed.error = thread.error();
        dispatch(Message(MessageKind::BackgroundImageLoaded, std::move(failed)));
      }
      return;
    }
    case Task::Kind::Exit:
      end_program();
      return;
    case Task::Kind::Batch:
      for (auto& t : task.batch) run_task(std::move(t));
      return;
    case Task::Kind::CopyText:
      QGuiApplication::clipboard()->setText(QString::fromStdString(task.text));
      return;
    case Task::Kind::CopyFile:
      if (task.path)
        QGuiApplication::clipboard()->setMimeData(file_clipboard_data(*task.path, task.text));
      return;
  }
}

void DesktopShell::open_dialog(const FileDialog& request) {
  // One chooser at a time: a second ask (a double click, a key pressed
  // again) brings the open one forward, so no forgotten chooser is left to
  // answer later.
  if (chooser_) {
    bring_forward(chooser_);
    return;
  }
  // Modal to the window: while it is open the window takes no clicks or
  // keys, and it stays above the window.
  auto* dialog = new QFileDialog(root_);
  chooser_ = dialog;
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  switch (request.kind) {
    case FileDialog::Kind::OpenFiles:
      dialog->setFileMode(QFileDialog::ExistingFiles);
      break;
    case FileDialog::Kind::OpenFile:
      dialog->setFileMode(QFileDialog::ExistingFile);
      break;
    case FileDialog::Kind::ChooseFolder:
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly, true);
      break;
    case FileDialog::Kind::SaveFile:
      dialog->setFileMode(QFileDialog::AnyFile);
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      break;
  }
  if (request.title) dialog->setWindowTitle(QString::fromStdString(*request.title));
  if (request.filter) {
    QStringList patterns;
    for (const auto& ext : request.filter->second)
      patterns << QStringLiteral("*.") + QString::fromStdString(ext);
    dialog->setNameFilter(QString::fromStdString(request.filter->first) + " (" +
                          patterns.join(' ') + ")");
  }
  if (request.start_folder)
    dialog->setDirectory(QString::fromStdString(request.start_folder->string()));
  if (request.suggested_name) dialog->selectFile(QString::fromStdString(*request.suggested_name));
  QObject::connect(dialog, &QFileDialog::finished, this, [this, dialog, request](int result) {
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (result == QDialog::Accepted) {
      chosen.emplace();
      for (const QString& file : dialog->selectedFiles()) chosen->emplace_back(file.toStdString());
    }
    // Answered once; the chooser goes away with its answer, and the next
    // ask opens a new one.
    dialog->disconnect(this);
    dialog->deleteLater();
    chooser_ = nullptr;
    dispatch(dialog_answer(request, chosen));
  });
  dialog->open();
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
  if (!watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (widget->window() != root_) return false;
  switch (event->type()) {
    case QEvent::Close:
      // The window's close ends the program itself, whatever chooser, pick
      // list or tooltip is open beside it: one of those counted as a window
      // still shown kept the loop, its job and its later sync alive.
      if (widget == root_) end_program();
      return false;
    case QEvent::Paint:
      if (widget == root_ && !first_painted_) {
        first_painted_ = true;
        page_builder_.start();
        run_after_first_frame();
      }
      return false;
    case QEvent::FocusIn:
      // The toolkit hands the focus to the first control when the window
      // comes back; nothing holds it then, so the keys reach the shortcuts,
      // unless the user had a control when leaving the window: it has the
      // focus again.
      if (static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason &&
          widget != focus_when_left_) {
        widget->clearFocus();
        // Once the toolkit's own focus change is over.
        if (QPointer<QWidget> back = std::exchange(focus_when_left_, nullptr))
          QMetaObject::invokeMethod(
              this,
              [this, back] {
                const QWidget* now = QApplication::focusWidget();
                if (back && back->isVisible() && back->isEnabled() &&
                    (!now || now->window() != root_))
                  back->setFocus(Qt::OtherFocusReason);
              },
              Qt::QueuedConnection);
        return false;
      }
      // Every widget the keyboard reaches shows that it holds the focus;
      // the timeline marks its focused handle itself.
      if (widget == QApplication::focusWidget() && !widget->size().isEmpty() &&
          !dynamic_cast<TimelineWidget*>(widget))
        mark_focus(widget);
      return false;
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate: {
      if (widget != root_) return false;
      const bool active = event->type() == QEvent::WindowActivate;
      // Nothing holds the focus when the window comes back, so the keys
      // reach the shortcuts, unless a control had it when the window was
      // left.
      if (!active) {
        QWidget* focused = QApplication::focusWidget();
        focus_when_left_ = focused && root_->isAncestorOf(focused) ? focused : nullptr;
      } else if (auto* focused = QApplication::focusWidget();
                 focused && focused != focus_when_left_) {
        focused->clearFocus();
      }
      dispatch(message_flag(MessageKind::WindowFocusChanged, active));
      return false;
    }
    case QEvent::KeyPress: {
      // Key presses travel from the focus widget up its parents; only the
      // first delivery is looked at. A focus left on a closed popup (a pick
      // list's list) is none of the window's: the window gets the keys.
      QWidget* focus = QApplication::focusWidget();
      if (focus && (focus->window() != root_ || !focus->isVisible())) focus = nullptr;
      if (widget != (focus ? focus : root_)) return false;
      auto* key = static_cast<QKeyEvent*>(event);
      const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
      if (!tab && activate_focused(focus, *key)) return true;
      // The focused widget keeps the keys it uses (the timeline's arrows
      // would else step the playhead); every other key reaches the window.
      const bool captured = !tab && focus_uses_key(focus, *key);
      auto message = map_runtime_event(key_event(*key, captured));
      if (!message) return false;
      dispatch(std::move(*message));
      return true;
    }
    case QEvent::MouseButtonPress:
      // A press on a control that waits for the job (disabled while it
      // runs) says why on the job card; the toolkit hands a disabled
      // control's press on to its parents, so the control itself sees it.
      if (!state_.job_running || widget->isEnabled() ||
          !(qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QSlider*>(widget) || is_text_input(widget)))
        return false;
      dispatch(Message(MessageKind::WaitingControlPressed));
      return true;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      if (!drag->mimeData()->hasUrls() || is_text_input(widget)) return false;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!drop->mimeData()->hasUrls()) return false;
      for (const QUrl& url : drop->mimeData()->urls())
        if (url.isLocalFile())
          dispatch(Message(MessageKind::FileDropped,
                           OptionalPath{std::filesystem::path(url.toLocalFile().toStdString())}));
      drop->acceptProposedAction();
      return true;
    }
    default:
      return false;
  }
}

void end_program() {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible()) window->hide();
  // Not quit(): that asks every window to close first and stops when one
  // refuses (an open chooser may); exit() ends the event loops, nested ones
  // too, at once.
  QCoreApplication::exit(0);
}

void install_quit_signals() {
  if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void watch_quit_signals() {
  if (quit_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char buffer[64];
    while (::read(quit_pipe[0], buffer, sizeof buffer) > 0) {
    }
    end_program();
  });
  // A signal that came before the loop is already in the pipe and is seen
  // at the first turn of the loop.
}

}  // namespace vlmr
