#pragma once
// One running copy per user. The first copy listens on a local socket named after the app
// identifier and the user, in a folder only the user can reach; a later copy connects, checks
// that the listener is its own user's, hands over and ends, and the first copy shows its window.
#include <QObject>
#include <QString>

#include "local_socket.hpp"

namespace tovra::shell {

class SingleInstance final : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(QString key, QObject* parent = nullptr);

    // The socket name for this user: the identifier plus a digest of the user name (which may hold
    // characters a socket or pipe name cannot).
    static QString key_for_current_user();
    // Where this user's copies meet: the name above inside the user's private runtime folder (a
    // pipe name on Windows); empty when there is no such folder.
    static QString socket_for_current_user();

    // Becomes the first copy (true) or, when another copy of this user answers, hands over to it
    // (false). An empty key runs without a guard.
    bool claim_or_hand_over();

  Q_SIGNALS:
    void handed_over();

  private:
    bool hand_over();

    QString key_;
    LocalListener listener_;
};

}  // namespace tovra::shell
