#pragma once

#include <QLocalServer>
#include <QObject>
#include <filesystem>

class QLocalSocket;
class QWidget;

namespace vlmr {

// The owning window's side of one window per state folder: listens on the
// folder's socket (the claim's lock held, so a socket left by an ended run
// is removed first) and answers each later start that asks by bringing the
// window forward. A request is a few bytes read within a deadline; nothing
// it says opens or reads a file.
class WindowRequests : public QObject {
 public:
  WindowRequests(QWidget* window, const std::filesystem::path& folder);
  bool listening() const { return server_.isListening(); }

 private:
  void answer(QLocalSocket* socket);

  QWidget* window_;
  QLocalServer server_;
};

// Shows `window` in front: restored when minimised, raised and active.
void bring_forward(QWidget* window);

}  // namespace vlmr
