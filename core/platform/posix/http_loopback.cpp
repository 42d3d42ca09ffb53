// Plain HTTP to 127.0.0.1 over a socket, for frpc's admin API.
//
// The status poll runs all day in a host that lives in the tray. libcurl, which the platform's
// calls need, is loaded only while one runs (it brings TLS and protocol libraries worth some
// 5 MiB resident); a request to a port on this machine needs none of it. The vendored
// cpp-httplib stays out of the core: its inline definitions would clash with Debian's shared
// build, which the tests link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "platform/http.hpp"

namespace tovra::http {
namespace {

using Clock = std::chrono::steady_clock;

// A head longer than this is not a reply frpc would send.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string base64(std::string_view in) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

std::string system_text(int error) { return std::generic_category().message(error); }

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// One exchange: the limits it runs under and the reasons it may end early.
class Exchange {
  public:
    Exchange(const Settings& settings, const ReplyHandlers& handlers)
        : settings_(settings), handlers_(handlers), started_(Clock::now()) {
        if (settings.deadline.count() > 0) hard_end_ = started_ + settings.deadline;
        if (settings.end_by && (!hard_end_ || *settings.end_by < *hard_end_))
            hard_end_ = settings.end_by;
    }

    enum class Wait { Ready, TimedOut, Stopped, Failed };

    // Waits for `events` on fd until `soft_end` (the time-out) or the exchange's hard end, asking
    // about cancellation at least once a second.
    Wait wait(int fd, short events, Clock::time_point soft_end) {
        for (;;) {
            const auto now = Clock::now();
            if (hard_end_ && now >= *hard_end_) {
                past_hard_end_ = true;
                return Wait::TimedOut;
            }
            if (now >= soft_end) return Wait::TimedOut;
            auto until = std::min(soft_end, now + std::chrono::seconds(1));
            if (hard_end_) until = std::min(until, *hard_end_);
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 1)));
            if (n < 0 && errno != EINTR) return Wait::Failed;
            if (n > 0) return Wait::Ready;
            if (handlers_.cancelled && handlers_.cancelled()) return Wait::Stopped;
        }
    }

    // Why a wait timed out, as the libcurl client says it.
    std::string timeout_cause(bool head_done) const {
        if (past_hard_end_ && settings_.deadline.count() > 0 &&
            (!settings_.end_by || started_ + settings_.deadline <= *settings_.end_by))
            return "no complete reply within " + std::to_string(settings_.deadline.count()) +
                   " seconds";
        if (past_hard_end_) return "the time allowed has passed";
        return std::string(head_done ? "no data received for " : "no reply received within ") +
               std::to_string(settings_.timeout.count()) + " seconds";
    }

    Clock::time_point started() const { return started_; }
    std::chrono::seconds timeout() const { return settings_.timeout; }

  private:
    const Settings& settings_;
    const ReplyHandlers& handlers_;
    Clock::time_point started_;
    std::optional<Clock::time_point> hard_end_;
    bool past_hard_end_ = false;
};

// The body's framing, as the head announced it.
struct Framing {
    std::optional<std::uint64_t> length;  // Content-Length
    bool chunked = false;
};

// Takes a chunked body apart as it arrives; what is left over waits for more bytes.
class Dechunker {
  public:
    // Appends what `in` completes to `out`; false on a malformed chunk.
    bool feed(std::string_view in, std::string& out) {
        pending_.append(in);
        for (;;) {
            if (done_) return true;
            if (left_ == 0) {
                if (after_chunk_) {
                    if (pending_.size() < 2) return true;
                    if (pending_.compare(0, 2, "\r\n") != 0) return false;
                    pending_.erase(0, 2);
                    after_chunk_ = false;
                }
                const std::size_t eol = pending_.find("\r\n");
                if (eol == std::string::npos) return pending_.size() < 1024;
                std::uint64_t size = 0;
                std::size_t i = 0;
                for (; i < eol; ++i) {
                    const char c = pending_[i];
                    int digit = c >= '0' && c <= '9'   ? c - '0'
                                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                       : -1;
                    if (digit < 0) break;
                    if (size > (std::uint64_t{1} << 40)) return false;
                    size = size * 16 + static_cast<unsigned>(digit);
                }
                if (i == 0 || (i < eol && pending_[i] != ';' && pending_[i] != ' ')) return false;
                pending_.erase(0, eol + 2);
                if (size == 0) {
                    // Trailers, if any, are not read: the reply is complete.
                    done_ = true;
                    return true;
                }
                left_ = size;
            }
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(left_, pending_.size()));
            if (take == 0) return true;
            out.append(pending_, 0, take);
            pending_.erase(0, take);
            left_ -= take;
            if (left_ == 0) after_chunk_ = true;
        }
    }
    bool done() const { return done_; }

  private:
    std::string pending_;
    std::uint64_t left_ = 0;
    bool after_chunk_ = false;
    bool done_ = false;
};

class LoopbackClient final : public Client {
  public:
    explicit LoopbackClient(const Settings& settings) : settings_(settings) {}

  protected:
    Outcome perform_checked(const Request& request, const ReplyHandlers& handlers) override;

  private:
    Settings settings_;
};

std::string request_text(const Request& request, const LoopbackTarget& target) {
    std::string out = request.method == Method::Post ? "POST " : "GET ";
    out += target.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port) +
           "\r\nAccept: */*\r\nConnection: close\r\n";
    if (request.basic_auth)
        out += "Authorization: Basic " +
               base64(request.basic_auth->user + ":" + request.basic_auth->password) + "\r\n";
    for (const auto& [name, value] : request.headers)
        out += name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
    if (request.method == Method::Post) {
        const std::size_t size = request.json_body ? request.json_body->size() : 0;
        if (request.json_body) out += "Content-Type: application/json\r\n";
        out += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    out += "\r\n";
    if (request.method == Method::Post && request.json_body) out += *request.json_body;
    return out;
}

Framing framing_of(std::string_view head, std::string& content_type) {
    Framing f;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t next = head.find("\r\n", pos + 2);
        std::string_view line = head.substr(
            pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
        pos = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = text::to_lower_ascii(line.substr(0, colon));
        const std::string_view value = text::trim(line.substr(colon + 1));
        if (name == "content-type") {
            content_type = std::string(value);
        } else if (name == "content-length") {
            std::uint64_t n = 0;
            bool ok = !value.empty();
            for (char c : value) {
                if (c < '0' || c > '9' || n > (std::uint64_t{1} << 50)) ok = false;
                if (ok) n = n * 10 + static_cast<unsigned>(c - '0');
            }
            if (ok) f.length = n;
        } else if (name == "transfer-encoding") {
            f.chunked = text::to_lower_ascii(value).find("chunked") != std::string::npos;
        }
    }
    return f;
}

Outcome LoopbackClient::perform_checked(const Request& request, const ReplyHandlers& handlers) {
    const auto target = loopback_target(request.url);
    if (!target) return {Outcome::Kind::NoReply, std::string(kNotLoopback)};
    Exchange x(settings_, handlers);
    const auto head_end = x.started() + x.timeout();
    auto no_reply = [&](std::string cause, bool timed_out = false) {
        return Outcome{Outcome::Kind::NoReply, std::move(cause), timed_out};
    };
    auto ended = [&](Exchange::Wait w, bool head_done) {
        const auto kind = head_done ? Outcome::Kind::BodyFailed : Outcome::Kind::NoReply;
        if (w == Exchange::Wait::Stopped) return Outcome{Outcome::Kind::Stopped, {}};
        if (w == Exchange::Wait::TimedOut) return Outcome{kind, x.timeout_cause(head_done), true};
        return Outcome{kind, system_text(errno)};
    };

    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd() < 0) return no_reply("cannot open a socket: " + system_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string where = "127.0.0.1:" + std::to_string(target->port);
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return no_reply("cannot connect to " + where + ": " + system_text(errno));
        if (auto w = x.wait(sock.fd(), POLLOUT, head_end); w != Exchange::Wait::Ready)
            return ended(w, false);
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) return no_reply("cannot connect to " + where + ": " + system_text(error));
    }

    const std::string out = request_text(request, *target);
    for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(sock.fd(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto w = x.wait(sock.fd(), POLLOUT, head_end); w != Exchange::Wait::Ready)
                return ended(w, false);
        } else if (n < 0 && errno != EINTR) {
            return no_reply("cannot send to " + where + ": " + system_text(errno));
        }
    }

    // The head: read until the blank line, within the time-out as a whole.
    std::string buffer;
    bool peer_closed = false;
    char chunk[16384];
    auto read_some = [&](Clock::time_point soft_end, bool head_done) -> std::optional<Outcome> {
        for (;;) {
            const ssize_t n = ::recv(sock.fd(), chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return std::nullopt;
            }
            if (n == 0) {
                peer_closed = true;
                return std::nullopt;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return ended(Exchange::Wait::Failed, head_done);
            if (auto w = x.wait(sock.fd(), POLLIN, soft_end); w != Exchange::Wait::Ready)
                return ended(w, head_done);
        }
    };
    std::uint16_t status = 0;
    std::size_t head_size = 0;
    for (;;) {
        const std::size_t blank = buffer.find("\r\n\r\n");
        if (blank != std::string::npos) {
            status = status_of_line(std::string_view(buffer).substr(0, buffer.find("\r\n")));
            if (status == 0) return no_reply("the reply is not HTTP");
            head_size = blank + 4;
            if (status >= 200) break;
            // An interim reply (100 Continue and the like) is not the reply.
            buffer.erase(0, head_size);
            continue;
        }
        if (peer_closed) return no_reply("the connection was closed before a reply came");
        if (buffer.size() > kMaxHead) return no_reply("the reply's head is too long");
        if (auto failed = read_some(head_end, false)) return *failed;
    }

    ReplyHead head{status, {}};
    const Framing framing =
        framing_of(std::string_view(buffer).substr(0, head_size - 2), head.content_type);
    buffer.erase(0, head_size);
    if (handlers.on_head && !handlers.on_head(head)) return {Outcome::Kind::Stopped, {}};
    // Replies that never carry a body.
    if (status == 204 || status == 304) return {Outcome::Kind::Complete, {}};

    std::uint64_t received = 0;
    Dechunker dechunker;
    std::string body;
    auto deliver = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t len = std::min(bytes.size(), kMaxPiece);
            if (handlers.on_piece && !handlers.on_piece(bytes.substr(0, len))) return false;
            bytes.remove_prefix(len);
        }
        return true;
    };
    for (;;) {
        body.clear();
        if (framing.chunked) {
            if (!dechunker.feed(buffer, body))
                return {Outcome::Kind::BodyFailed, "the reply's chunked body is malformed"};
        } else {
            const std::uint64_t wanted =
                framing.length ? *framing.length - received : std::uint64_t{buffer.size()};
            body.assign(buffer, 0,
                        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted)));
        }
        buffer.clear();
        received += body.size();
        if (!deliver(body)) return {Outcome::Kind::Stopped, {}};
        const bool complete =
            framing.chunked ? dechunker.done() : framing.length && received >= *framing.length;
        if (complete) return {Outcome::Kind::Complete, {}};
        if (peer_closed) {
            // Without a length or chunks, the end of the connection ends the body.
            if (!framing.chunked && !framing.length) return {Outcome::Kind::Complete, {}};
            return {Outcome::Kind::BodyFailed,
                    "the connection was closed before the reply was complete"};
        }
        if (auto failed = read_some(Clock::now() + x.timeout(), true)) return *failed;
    }
}

}  // namespace

Result<std::unique_ptr<Client>> make_loopback_client(const Settings& settings) {
    return std::unique_ptr<Client>(std::make_unique<LoopbackClient>(settings));
}

}  // namespace tovra::http
