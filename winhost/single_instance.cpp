#include "single_instance.hpp"

#include <memory>
#include <thread>
#include <vector>

#include "base/identity.hpp"
#include "updater/digest.hpp"

namespace tovra::winhost {

namespace {

constexpr char kShowRequest[] = "show\n";
constexpr DWORD kPipeFlags =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::wstring env(const wchar_t* name) {
    wchar_t value[512];
    const DWORD n = ::GetEnvironmentVariableW(name, value, 512);
    return n > 0 && n < 512 ? std::wstring(value, n) : std::wstring();
}

// The pipe the desktop app has always used: the identifier and the first 16 hex digits of the
// SHA-256 of the user's name, so copies of different users never meet.
std::wstring pipe_name() {
    std::wstring user = env(L"USER");
    if (user.empty()) user = env(L"USERNAME");
    updater::Sha256 hash;
    hash.update(narrow(user));
    auto hex = hash.hex_digest();
    const std::string digest = hex ? hex->substr(0, 16) : std::string(16, '0');
    const std::string key = std::string(identity::kIdentifier) + "-" + digest;
    return L"\\\\.\\pipe\\" + std::wstring(key.begin(), key.end());
}

std::vector<char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

// A pipe someone else put there first is not obeyed.
bool served_by_this_user(HANDLE pipe, ULONG& pid) {
    if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
    UniqueHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!server) return false;
    const auto theirs = token_user(server.get());
    const auto ours = token_user(::GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return false;
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                      reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

}  // namespace

SingleInstance::SingleInstance() : name_(pipe_name()) {}

SingleInstance::~SingleInstance() {
    if (claim_ != nullptr) ::CloseHandle(claim_);  // the listening thread ends with the process
}

bool SingleInstance::claim() {
    // Creating the mutex is one atomic step: of two copies started together exactly one creates
    // it. It lives in the session's namespace, where another user's copies never look.
    const std::wstring key = name_.substr(name_.rfind(L'\\') + 1);
    claim_ = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + key).c_str());
    if (claim_ != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) return false;
    first_ = ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                kPipeFlags, PIPE_UNLIMITED_INSTANCES, 0, 512, 0, nullptr);
    // Someone holds the pipe's name without the mutex: not one of ours to hand over to, so this
    // copy runs on its own rather than refuse to start.
    return true;
}

bool SingleInstance::hand_over() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        UniqueHandle pipe(
            ::CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe.get() == INVALID_HANDLE_VALUE) {
            if (::GetLastError() != ERROR_PIPE_BUSY) return false;
            ::WaitNamedPipeW(name_.c_str(), 500);
            continue;
        }
        ULONG pid = 0;
        if (!served_by_this_user(pipe.get(), pid)) return false;
        ::AllowSetForegroundWindow(pid);
        DWORD written = 0;
        return ::WriteFile(pipe.get(), kShowRequest, sizeof kShowRequest - 1, &written, nullptr) !=
               FALSE;
    }
    return false;
}

void SingleInstance::listen(HWND window, UINT message) {
    if (first_ == INVALID_HANDLE_VALUE) return;  // no pipe: every launch runs, none is lost
    std::thread([name = name_, pipe = first_, window, message]() mutable {
        while (pipe != INVALID_HANDLE_VALUE) {
            if (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
                char buffer[64];
                DWORD got = 0;
                ::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr);
                // Any hand-over shows the window; what it carries is not used.
                ::PostMessageW(window, message, 0, 0);
            }
            // The next instance exists before this one goes, so the name is never free for a
            // later copy to claim as the first.
            HANDLE next = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, kPipeFlags,
                                             PIPE_UNLIMITED_INSTANCES, 0, 512, 0, nullptr);
            ::DisconnectNamedPipe(pipe);
            ::CloseHandle(pipe);
            pipe = next;
        }
    }).detach();
    first_ = INVALID_HANDLE_VALUE;
}

}  // namespace tovra::winhost
