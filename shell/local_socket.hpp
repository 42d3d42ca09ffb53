#pragma once
// Where a later copy of the app meets the first: a Unix socket inside the user's private folder on
// POSIX, a named pipe on Windows. On POSIX these are plain sockets: Qt's network module, with the
// Kerberos and proxy libraries it brings, would cost the host some 1.5 MiB for one socket while
// it sits in the tray all day.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

namespace tovra::shell {

// The local socket's full name for a key: a path inside the user's private folder on POSIX, where
// no other user can create it; a pipe name on Windows, where the peer check below guards it.
QString local_socket_name(const QString& private_dir, const QString& key);

// The first copy's end: reports each copy that connects, then lets it go.
class LocalListener final : public QObject {
    Q_OBJECT
  public:
    explicit LocalListener(QObject* parent = nullptr);
    ~LocalListener() override;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    // Listens on the name; only this user may connect. A name nobody answers on (what a crashed
    // copy left) is taken over, so call this only once a hand-over found nobody. Empty when
    // listening, otherwise why not.
    QString listen(const QString& name);

  Q_SIGNALS:
    void peer_connected();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A later copy's end of the meeting.
class LocalLink {
  public:
    LocalLink();
    ~LocalLink();
    LocalLink(const LocalLink&) = delete;
    LocalLink& operator=(const LocalLink&) = delete;

    // Whether a first copy answered on the name within the time.
    bool connect(const QString& name, int timeout_ms);
    // Whether the process at the other end runs as the same user as this one: a later copy only
    // hands over to its own user's first copy, never to a listener someone else put there.
    bool peer_is_current_user() const;
    // Best effort: whatever happens, the later copy ends.
    void send(const QByteArray& message, int timeout_ms);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tovra::shell
