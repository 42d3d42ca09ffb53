/*
 * Carries a hand-over between two copies of the program through a local socket, which Qt builds on
 * a named pipe here. The listening side announces a connection and hangs up without reading; the
 * linking side connects, can check whose process serves the pipe, and sends its message. That
 * check works on the connected pipe's handle, so connect() has to succeed first.
 */
#include <windows.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <memory>
#include <vector>

#include "local_socket.hpp"

namespace tovra::shell {
namespace {

// unique_ptr skips null by itself, but INVALID_HANDLE_VALUE is not null and needs the test here.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    // The first call has no buffer and is there to learn the size; the second fills the bytes.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    // The Sid pointer in these bytes points into the same block, so they may be moved but not
    // copied elsewhere and used after the first block is gone.
    return buffer;
}

// Goes from pipe to process id, to process, to token, to SID, and compares the SID with our own. A
// step that fails answers false, so an unknown server counts as another user's.
bool pipe_server_is_current_user(qintptr descriptor) {
    ULONG server_pid = 0;
    if (!::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(descriptor), &server_pid))
        return false;
    UniqueHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
    if (!server) return false;
    std::vector<char> theirs = token_user(server.get());
    std::vector<char> ours = token_user(::GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return false;
    return ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                      reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

}  // namespace

QString local_socket_name(const QString&, const QString& key) { return key; }

struct LocalListener::State {
    QLocalServer server;
};

LocalListener::LocalListener(QObject* parent) : QObject(parent), state_(std::make_unique<State>()) {
    connect(&state_->server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = state_->server.nextPendingConnection()) {
            // Connected before the hang-up below, which may emit disconnected at once.
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // Any hand-over shows the window; the message itself carries nothing we use.
            Q_EMIT peer_connected();
            peer->disconnectFromServer();
        }
    });
}

LocalListener::~LocalListener() = default;

QString LocalListener::listen(const QString& name) {
    // The option shapes the pipe as it is created, so it has to precede listen().
    state_->server.setSocketOptions(QLocalServer::UserAccessOption);
    if (state_->server.listen(name)) return {};
    if (state_->server.serverError() == QAbstractSocket::AddressInUseError) {
        // Nobody answered on it, so it is a crashed copy's remains.
        QLocalServer::removeServer(name);
        if (state_->server.listen(name)) return {};
    }
    return state_->server.errorString();
}

struct LocalLink::State {
    QLocalSocket socket;
};

LocalLink::LocalLink() : state_(std::make_unique<State>()) {}

LocalLink::~LocalLink() { state_->socket.abort(); }

bool LocalLink::connect(const QString& name, int timeout_ms) {
    state_->socket.connectToServer(name);
    return state_->socket.waitForConnected(timeout_ms);
}

bool LocalLink::peer_is_current_user() const {
    return pipe_server_is_current_user(state_->socket.socketDescriptor());
}

void LocalLink::send(const QByteArray& message, int timeout_ms) {
    state_->socket.write(message);
    state_->socket.waitForBytesWritten(timeout_ms);
    state_->socket.disconnectFromServer();
}

}  // namespace tovra::shell
