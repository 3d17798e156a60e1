/*
 * Serves a local socket in the state folder so that a later start can bring this window forward.
 * The constructor listens, answer handles one connection, and bring_forward does the visible work.
 * A matching request gets the reply; another is closed without one.
 */
#include "desktop/window_requests.h"

#include <QLocalSocket>
#include <QTimer>
#include <QWidget>

#include "app/workspace/folder_claim.h"

namespace vlmr {

namespace {

// A start that asks and then says nothing is let go after this.
constexpr int kRequestMilliseconds = 2000;

}  // namespace

void bring_forward(QWidget* window) {
  window->show();
  // Clears just the minimised bit, so a maximised window stays maximised.
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->raise();
  window->activateWindow();
}

WindowRequests::WindowRequests(QWidget* window, const std::filesystem::path& folder)
    : window_(window) {
  const QString path = QString::fromStdString((folder / kWindowSocketName).native());
  // Only this user may connect.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left behind would make listen fail.
  QLocalServer::removeServer(path);
  if (!server_.listen(path)) return;
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) answer(socket);
  });
}

void WindowRequests::answer(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  // The socket is the timer's context, so a socket already deleted is not aborted.
  QTimer::singleShot(kRequestMilliseconds, socket, [socket] { socket->abort(); });
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    // Peeked, so a request that arrives in pieces is read again from its start; the extra byte
    // makes a longer one fail the comparison.
    const QByteArray request = socket->peek(kShowWindowRequest.size() + 1);
    if (request.size() < static_cast<qsizetype>(kShowWindowRequest.size())) return;
    if (request.toStdString() == kShowWindowRequest) {
      bring_forward(window_);
      socket->write(kWindowShownReply.data(), static_cast<qint64>(kWindowShownReply.size()));
      socket->flush();
    }
    socket->disconnectFromServer();
  });
}

}  // namespace vlmr
