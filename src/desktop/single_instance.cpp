#include "desktop/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace desktop {

namespace {

constexpr int CONNECT_WAIT_MS = 1000;
// How long a second start keeps trying while the first is still setting up its socket.
constexpr int FIRST_START_WAIT_MS = 3000;

QString name_for(const QString& settings_file) {
    const QByteArray path = QFileInfo(settings_file).absoluteFilePath().toUtf8();
    return QStringLiteral("tarnwick-agent-") +
           QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(16));
}

QString lock_path(const QString& settings_file) {
    return QFileInfo(settings_file).absoluteDir().filePath(QStringLiteral("tarnwick-agent.lock"));
}

bool ask_to_activate(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(CONNECT_WAIT_MS)) return false;
    socket.write("show\n");
    if (!socket.waitForBytesWritten(CONNECT_WAIT_MS)) return false;
    socket.disconnectFromServer();
    return true;
}

}  // namespace

SingleInstance::SingleInstance(const QString& settings_file)
    : server_name(name_for(settings_file)), lock_(lock_path(settings_file)) {
    // A program that runs for days: its lock must never count as stale by age.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

bool SingleInstance::claim(std::function<void()> on_activate) {
    // tryLock removes the lock of a program that died (its process is gone).
    if (!lock_.tryLock(0)) {
        QElapsedTimer clock;
        clock.start();
        // The first start may hold the lock but not yet listen.
        while (!ask_to_activate(server_name) && clock.elapsed() < FIRST_START_WAIT_MS) QThread::msleep(50);
        return false;
    }
    // A socket left by a program that crashed would make listen fail.
    QLocalServer::removeServer(server_name);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                     [server = server_.get(), on_activate = std::move(on_activate)] {
                         while (QLocalSocket* socket = server->nextPendingConnection()) {
                             QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                             QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, on_activate] {
                                 // Only the one request; anything else on the socket is ignored.
                                 if (socket->readAll().startsWith("show") && on_activate) on_activate();
                                 socket->disconnectFromServer();
                             });
                         }
                     });
    // Without the socket this start still runs alone: the lock is what counts.
    server_->listen(server_name);
    return true;
}

}  // namespace desktop
