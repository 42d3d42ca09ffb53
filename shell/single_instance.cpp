#include "single_instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>

#include "base/identity.hpp"
#include "foreground.hpp"
#include "local_socket.hpp"
#include "platform/paths.hpp"

namespace tovra::shell {

namespace {
constexpr int kConnectMs = 1000;
constexpr int kWriteMs = 1000;
// The request a later copy sends; its arguments and working directory are not used.
constexpr char kShowRequest[] = "show\n";
}  // namespace

SingleInstance::SingleInstance(QString key, QObject* parent)
    : QObject(parent), key_(std::move(key)) {
    connect(&listener_, &LocalListener::peer_connected, this, &SingleInstance::handed_over);
}

QString SingleInstance::socket_for_current_user() {
    // In the user's private runtime folder nobody else can listen on the name first (a name in
    // the shared temp folder could be taken by any local user, who would then make every launch
    // hand over to them and quit). Without such a folder there is no guard: every launch runs.
    auto dir = platform::private_runtime_dir();
    if (!dir) {
        qWarning("single instance: no private runtime folder: %s", dir.error().c_str());
        return {};
    }
    return local_socket_name(QString::fromStdString(dir->string()), key_for_current_user());
}

QString SingleInstance::key_for_current_user() {
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty()) user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty()) user = QDir::homePath();
    const QByteArray digest =
        QCryptographicHash::hash(user.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QString::fromUtf8(identity::kIdentifier.data(),
                             static_cast<qsizetype>(identity::kIdentifier.size())) +
           "-" + QString::fromLatin1(digest);
}

bool SingleInstance::claim_or_hand_over() {
    if (key_.isEmpty()) return true;
    // Two copies started at the same moment must not both remove each other's socket and listen;
    // the lock makes check-then-listen one step. A crashed holder's lock is taken over.
    auto dir = platform::private_runtime_dir();
    QLockFile lock(dir ? QString::fromStdString(
                             (*dir / (key_for_current_user().toStdString() + ".lock")).string())
                       : QString());
    lock.setStaleLockTime(0);
    const bool locked = lock.tryLock(5000);
    if (hand_over()) return false;
    if (const QString why = listener_.listen(key_); !why.isEmpty()) {
        // Without the socket a later copy cannot find us; run anyway rather than refuse to start.
        qWarning("single instance: cannot listen on %s: %s", qPrintable(key_), qPrintable(why));
    }
    if (locked) lock.unlock();
    return true;
}

bool SingleInstance::hand_over() {
    LocalLink link;
    if (!link.connect(key_, kConnectMs)) return false;
    if (!link.peer_is_current_user()) {
        // Not our own first copy: never quit on a stranger's word; run as a copy of our own.
        qWarning("single instance: %s is held by another user; starting anyway", qPrintable(key_));
        return false;
    }
    allow_foreground_handover();
    // Delivery is best effort: the second copy ends with code 0 whatever happens next.
    link.send(kShowRequest, kWriteMs);
    return true;
}

}  // namespace tovra::shell
