/*
 * Checks that the process serving a named pipe runs as the same user as this one, by comparing the
 * user SIDs in the two process tokens. A step that fails counts as a mismatch, so false can also
 * mean unknown.
 */
#include <windows.h>

#include <memory>
#include <vector>

#include "local_socket.hpp"

namespace tovra::shell {
namespace {

// Win32 calls differ in which of the two values marks failure, so neither is closed.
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
    // The first call has no buffer and only reports the size needed, as a SID's length varies.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    // TOKEN_USER holds a pointer into this same buffer, so the bytes must outlive any use of the
    // SID.
    return buffer;
}

}  // namespace

bool local_peer_is_current_user(qintptr descriptor) {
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

QString local_socket_name(const QString&, const QString& key) { return key; }

}  // namespace tovra::shell
