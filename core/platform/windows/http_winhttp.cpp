// The HTTP exchange on WinHTTP. TLS goes through the system (Schannel) with its default
// certificate checks; nothing here relaxes them.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/proxy_env.hpp"
#include "platform/windows/wide.hpp"

namespace tovra::http {
namespace {

using platform::win::narrow;
using platform::win::widen;

class Handle {
  public:
    explicit Handle(HINTERNET h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ != nullptr) ::WinHttpCloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HINTERNET h_;
};

// WinHTTP's own codes (12xxx) have their texts in winhttp.dll, not in the system's table.
std::string error_text(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buffer = nullptr;
        const DWORD n =
            ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::string message;
        if (n != 0 && buffer != nullptr) {
            std::wstring text(buffer, n);
            while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                                     text.back() == L' ' || text.back() == L'.'))
                text.pop_back();
            message = narrow(text);
        }
        if (buffer != nullptr) ::LocalFree(buffer);
        if (!message.empty()) return message + " (os error " + std::to_string(code) + ")";
        return "WinHTTP error " + std::to_string(code);
    }
    return platform::os_error_text(static_cast<int>(code));
}

// A time-out shows as WinHTTP's own code or, from the socket underneath, as WSAETIMEDOUT.
bool is_timeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

std::string timeout_text(bool head_done, std::chrono::seconds timeout) {
    std::string cause = head_done ? "no data received for " : "no reply received within ";
    return cause + std::to_string(timeout.count()) + " seconds";
}

std::string deadline_text(std::chrono::seconds deadline) {
    return "no complete reply within " + std::to_string(deadline.count()) + " seconds";
}

// The time-out of one wait and the overall deadline together: each blocking call gets the
// time-out, cut down to what is left of the deadline, so a server that trickles a byte now and
// then cannot hold the caller past the deadline.
class WaitBudget {
  public:
    using Clock = std::chrono::steady_clock;
    explicit WaitBudget(const Settings& s) : settings_(s), started_(Clock::now()) {}

    bool past_deadline() const {
        return (settings_.deadline.count() > 0 && Clock::now() - started_ >= settings_.deadline) ||
               past_end_by();
    }

    // The end shared with other exchanges (a set of lease bindings), when one is set.
    bool past_end_by() const { return settings_.end_by && Clock::now() >= *settings_.end_by; }

    // Milliseconds for the next wait, at least 1.
    DWORD next_wait_ms() const {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout);
        if (settings_.deadline.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                settings_.deadline - (Clock::now() - started_));
            wait = std::min(wait, left);
        }
        if (settings_.end_by) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*settings_.end_by -
                                                                               Clock::now()));
        }
        return static_cast<DWORD>(std::clamp<long long>(wait.count(), 1, 0x7fffffff));
    }

    // Applies next_wait_ms to the waits for the reply (head and body) of the request.
    void arm(HINTERNET request) const {
        DWORD ms = next_wait_ms();
        ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
        ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    }

    // The cause of a failed wait: the deadline when that is what struck.
    std::string timeout_cause(bool head_done) const {
        return past_deadline() ? deadline_text(settings_.deadline)
                               : timeout_text(head_done, settings_.timeout);
    }

  private:
    const Settings& settings_;
    Clock::time_point started_;
};

std::optional<std::uint64_t> query_number(HINTERNET request, DWORD what) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (!::WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                               WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    return value;
}

// Content-Length as a 64-bit number (the numeric query stops at 32 bits).
std::optional<std::uint64_t> content_length(HINTERNET request) {
    wchar_t buffer[32];
    DWORD size = sizeof buffer;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                               buffer, &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    std::uint64_t value = 0;
    const std::size_t chars = size / sizeof(wchar_t);
    if (chars == 0) return std::nullopt;
    for (std::size_t i = 0; i < chars; ++i) {
        if (buffer[i] < L'0' || buffer[i] > L'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(buffer[i] - L'0');
    }
    return value;
}

std::string query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                               WINHTTP_NO_HEADER_INDEX))
        return {};
    buffer.resize(size / sizeof(wchar_t));
    return narrow(buffer);
}

// "http://proxy:3128/" as WinHTTP's proxy list wants it ("proxy:3128": WinHTTP talks plain HTTP
// to its proxies); NO_PROXY's commas become the bypass list's semicolons.
std::wstring proxy_server(std::string proxy) {
    if (text::to_lower_ascii(proxy.substr(0, 7)) == "http://") proxy.erase(0, 7);
    while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
    return widen(proxy);
}
std::wstring proxy_bypass(const std::string& no_proxy) {
    std::string out;
    for (char c : no_proxy) {
        if (c == ' ' || c == '\t') continue;
        out += c == ',' ? ';' : c;
    }
    return widen(out);
}

class WinHttpClient final : public Client {
  public:
    explicit WinHttpClient(const Settings& settings, bool loopback_only = false)
        : settings_(settings), loopback_only_(loopback_only) {}

  protected:
    Outcome perform_checked(const Request& request, const ReplyHandlers& handlers) override;

  private:
    Settings settings_;
    bool loopback_only_;
};

Outcome WinHttpClient::perform_checked(const Request& request, const ReplyHandlers& handlers) {
    auto no_reply = [](std::string cause, bool timed_out = false) {
        return Outcome{Outcome::Kind::NoReply, std::move(cause), timed_out};
    };

    if (loopback_only_ && !loopback_target(request.url)) return no_reply(std::string(kNotLoopback));
    // Parse the URL first: an empty base, a base without a scheme or one with spaces fails
    // here, before anything is sent.
    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || url.find_first_of(L" \t\r\n") != std::wstring::npos ||
        !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        return no_reply("invalid URL: " + request.url);
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return no_reply("unsupported URL scheme: " + request.url);
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // No User-Agent: a null agent name sends none.
    ProxyChoice choice;
    if (!settings_.bypass_proxy) choice = proxy_from_environment(secure ? "https" : "http");
    const std::wstring server = proxy_server(choice.proxy);
    const std::wstring bypass = proxy_bypass(choice.no_proxy);
    Handle session(server.empty()
                       ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0)
                       : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.c_str(),
                                       bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                                       0));
    if (!session) return no_reply(error_text(::GetLastError()));

    const WaitBudget budget(settings_);
    if (budget.past_end_by()) return no_reply("the time allowed has passed");
    const int ms = static_cast<int>(budget.next_wait_ms());
    // Resolve, connect and send are bounded too, so an unreachable peer cannot hold the caller
    // longer than the time-out; receive bounds each read of the body.
    ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    DWORD head_ms = static_cast<DWORD>(ms);
    ::WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms,
                       sizeof head_ms);

    Handle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return no_reply(error_text(::GetLastError()));

    const wchar_t* verb = request.method == Method::Post ? L"POST" : L"GET";
    // No accept types here: the header is added below exactly as "*/*".
    Handle req(::WinHttpOpenRequest(connection.get(), verb, target.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    secure ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return no_reply(error_text(::GetLastError()));

    // A redirect is the platform's answer, not something to follow.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    ::WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

    std::wstring headers = L"Accept: */*\r\n";
    if (request.json_body) headers += L"Content-Type: application/json\r\n";
    if (request.basic_auth) {
        const std::wstring user = widen(request.basic_auth->user);
        const std::wstring password = widen(request.basic_auth->password);
        if (!::WinHttpSetCredentials(req.get(), WINHTTP_AUTH_TARGET_SERVER,
                                     WINHTTP_AUTH_SCHEME_BASIC, user.c_str(), password.c_str(),
                                     nullptr))
            return no_reply(error_text(::GetLastError()));
    }
    if (!::WinHttpAddRequestHeaders(req.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return no_reply(error_text(::GetLastError()));
    // Each further header goes on its own and only added: with the replace flag an empty value
    // means "remove the header", and the receiver must see the header even when it is empty.
    for (const auto& [name, value] : request.headers) {
        const std::wstring line = widen(name) + L": " + widen(value) + L"\r\n";
        if (!::WinHttpAddRequestHeaders(req.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                        WINHTTP_ADDREQ_FLAG_ADD))
            return no_reply(error_text(::GetLastError()));
    }

    const std::string body = request.json_body.value_or(std::string());
    const bool has_body = request.method == Method::Post;
    if (!::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              has_body && !body.empty() ? const_cast<char*>(body.data()) : nullptr,
                              has_body ? static_cast<DWORD>(body.size()) : 0,
                              has_body ? static_cast<DWORD>(body.size()) : 0, 0)) {
        const DWORD err = ::GetLastError();
        return no_reply(is_timeout(err) ? budget.timeout_cause(false) : error_text(err),
                        is_timeout(err));
    }
    budget.arm(req.get());
    if (!::WinHttpReceiveResponse(req.get(), nullptr)) {
        const DWORD err = ::GetLastError();
        return no_reply(is_timeout(err) ? budget.timeout_cause(false) : error_text(err),
                        is_timeout(err));
    }

    ReplyHead head;
    head.status =
        static_cast<std::uint16_t>(query_number(req.get(), WINHTTP_QUERY_STATUS_CODE).value_or(0));
    head.content_type = query_text(req.get(), WINHTTP_QUERY_CONTENT_TYPE);
    if (handlers.on_head && !handlers.on_head(head)) return {Outcome::Kind::Stopped, {}};

    const std::optional<std::uint64_t> expected = content_length(req.get());
    std::uint64_t received = 0;
    std::vector<char> buffer(kMaxPiece);
    while (true) {
        // Between reads: a called-off exchange ends here (a read that waits is bounded by the
        // time-out), and the deadline shortens the next wait.
        if (handlers.cancelled && handlers.cancelled()) return {Outcome::Kind::Stopped, {}};
        if (budget.past_deadline())
            return {Outcome::Kind::BodyFailed, deadline_text(settings_.deadline), true};
        budget.arm(req.get());
        // Wait for what has arrived and read only that: a read of a whole buffer would wait for
        // it to fill, so a trickle would never come back to these checks.
        DWORD available = 0;
        DWORD got = 0;
        if (!::WinHttpQueryDataAvailable(req.get(), &available) ||
            (available > 0 &&
             !::WinHttpReadData(req.get(), buffer.data(),
                                std::min(available, static_cast<DWORD>(buffer.size())), &got))) {
            const DWORD err = ::GetLastError();
            return {Outcome::Kind::BodyFailed,
                    is_timeout(err) ? budget.timeout_cause(true) : error_text(err),
                    is_timeout(err)};
        }
        if (got == 0) break;
        received += got;
        if (handlers.on_piece && !handlers.on_piece(std::string_view(buffer.data(), got)))
            return {Outcome::Kind::Stopped, {}};
    }
    // WinHTTP ends a body cut short by the peer like a complete one; the length says otherwise.
    if (expected && received < *expected)
        return {Outcome::Kind::BodyFailed,
                "the connection closed after " + std::to_string(received) + " of " +
                    std::to_string(*expected) + " bytes of the reply body"};
    return {Outcome::Kind::Complete, {}};
}

}  // namespace

Result<std::unique_ptr<Client>> make_client(const Settings& settings) {
    if (!::WinHttpCheckPlatform()) return fail("WinHTTP is not available on this system");
    return std::unique_ptr<Client>(std::make_unique<WinHttpClient>(settings));
}

// WinHTTP is part of the system and stays loaded anyway: the loopback client is the same client,
// held to 127.0.0.1 and with the proxy always bypassed.
Result<std::unique_ptr<Client>> make_loopback_client(const Settings& settings) {
    if (!::WinHttpCheckPlatform()) return fail("WinHTTP is not available on this system");
    Settings direct = settings;
    direct.bypass_proxy = true;
    return std::unique_ptr<Client>(std::make_unique<WinHttpClient>(direct, true));
}

}  // namespace tovra::http
