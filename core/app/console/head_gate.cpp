/*
 * Keeps connections on one thread until their request head, and as much body as the admission asks
 * for, has arrived, so a slow client occupies no worker. The gate's thread accepts sockets, reads
 * them without blocking, scans each head as it grows and asks the admit callback about it. It then
 * answers and closes the socket itself or queues it with the bytes read so far for a pool worker.
 * A worker can hand a kept-alive socket back, which wakes the gate's thread through a datagram
 * socket. The list of waiting connections belongs to that thread alone; the returned sockets, the
 * counts and the stop flag are shared under a mutex.
 */
#include "app/console/head_gate.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/console/socket_wait.hpp"

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;

// The size check keeps std::equal from reading past the end of b. The casts are needed because
// tolower is undefined for a negative char.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Lines are split at the newline only, so a carriage return can still stand at the end and is cut
// with the blanks.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

const char* reason_of(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// A datagram socket connected to itself: a byte sent to it wakes the gate's wait, and the system
// delivers it nothing from anyone else.
socket_t wake_socket() {
    socket_t sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock == INVALID_SOCKET) return sock;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        httplib::detail::close_socket(sock);
        return INVALID_SOCKET;
    }
    httplib::detail::set_nonblocking(sock, true);
    return sock;
}

void close_now(socket_t sock) {
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
}

// Best effort: the socket does not block, and a peer that reads nothing gets nothing.
void answer_and_close(socket_t sock, const std::string& text) {
    httplib::detail::send_socket(sock, text.data(), text.size(), CPPHTTPLIB_SEND_FLAGS);
    close_now(sock);
}

}  // namespace

// Scans from the first byte with a throwaway state, for a caller that has all the bytes at once.
HeadScan scan_head(std::string_view bytes, const GateLimits& limits) {
    HeadScanState state;
    return scan_head(bytes, limits, state);
}

// Resumes at state.pos, so bytes seen in an earlier call are not scanned again; the caller must
// pass the same bytes, only longer. For "GET / HTTP/1.1\r\n\r\n" the newline at 15 closes line
// one, and the one at 17 ends an empty line, so the head is complete with size 18. A complete
// result leaves pos on that last newline, and a later call with more body gives the same answer.
HeadScan scan_head(std::string_view bytes, const GateLimits& limits, HeadScanState& state) {
    std::size_t& line_start = state.line_start;
    std::size_t& lines = state.lines;
    const auto refused = [](int status) { return HeadScan{HeadScan::Kind::Refused, 0, status}; };
    for (std::size_t& i = state.pos; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\0') return refused(400);
        if (c != '\n') {
            // The carriage return counts towards the limit: with max_line 10, a line may hold ten
            // bytes before its newline.
            if (i - line_start >= limits.max_line) return refused(431);
            continue;
        }
        // The carriage return is subtracted only if it belongs to this line; the i > line_start
        // test also keeps a newline at index 0 from looking at the byte before the buffer.
        const std::size_t length = i - line_start - (i > line_start && bytes[i - 1] == '\r');
        // An empty line ends the head only after at least one line with text, the request line.
        if (length == 0 && lines > 0) return {HeadScan::Kind::Complete, i + 1, 0};
        // An empty line before the request line is tolerated, as the protocol asks.
        if (length > 0 && ++lines > limits.max_headers + 1) return refused(431);
        line_start = i + 1;
    }
    // Reached only while the head is unfinished, so body bytes behind a complete head do not count
    // here.
    if (bytes.size() >= limits.max_head) return refused(431);
    return {};
}

// Searching from the first newline skips the request line. The first header of that name wins, and
// a missing header gives the same empty string as one with an empty value.
std::string RequestHead::header(std::string_view name) const {
    std::size_t pos = text.find('\n');
    while (pos != std::string_view::npos && pos + 1 < text.size()) {
        const std::size_t start = pos + 1;
        const std::size_t end = text.find('\n', start);
        const std::string_view line =
            text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        if (const auto colon = line.find(':');
            colon != std::string_view::npos && same_name(trimmed(line.substr(0, colon)), name))
            return std::string(trimmed(line.substr(colon + 1)));
        pos = end;
    }
    return {};
}

// Splits the request line at its first two spaces: "GET /api/events?view=7 HTTP/1.1" gives method
// "GET" and path "/api/events". Leading empty lines, which the scan tolerates, must go first, or
// the request line would be sought in an empty line. An empty method or a missing second space
// gives nullopt; what follows the second space is not examined.
std::optional<RequestHead> read_head(std::string_view head) {
    while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
    const std::string_view line = head.substr(0, head.find('\n'));
    const auto first = line.find(' ');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view target = line.substr(first + 1, second - first - 1);
    RequestHead out;
    out.method = std::string(line.substr(0, first));
    out.path = std::string(target.substr(0, target.find('?')));
    out.text = head;
    return out;
}

// The length is counted in bytes, as HTTP needs for UTF-8 text. "Connection: close" matches what
// the gate does after sending such an answer.
std::string canned_response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

class HeadGate::Impl {
  public:
    Impl(GateLimits limits, Admit admit, Serve serve)
        : limits_(limits), admit_(std::move(admit)), serve_(std::move(serve)) {}

    // The listener must not block, since accept_some takes connections until accept fails. The
    // pool exists before the thread starts because the first round may already queue work. The
    // listener stays the caller's to close; stop() does not close it.
    Status start(socket_t listener) {
        listener_ = listener;
        wake_ = wake_socket();
        if (wake_ == INVALID_SOCKET) return fail("控制台无法建立内部唤醒通道");
        httplib::detail::set_nonblocking(listener_, true);
        // A deeper queue than the library's: a flood of connections must not push the owner's
        // own out of the system's queue before the gate has taken them.
        ::listen(listener_, SOMAXCONN);
        pool_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
        thread_ = std::thread([this] { run(); });
        return {};
    }

    // Takes over a kept-alive socket with whatever was read beyond its last request. The stop flag
    // is tested under the same lock as the push, so the socket either reaches the list, which
    // run() or stop() empties, or is closed here.
    void give_back(socket_t sock, std::string buffered) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                returned_.push_back({sock, std::move(buffered)});
                sock = INVALID_SOCKET;
            }
        }
        if (sock != INVALID_SOCKET) {
            close_now(sock);
            return;
        }
        wake();
    }

    // Must not be called from the admit or serve callback, because it joins the threads they run
    // on. The gate's thread ends first, so nothing new is queued; the pool is then shut down while
    // wake_ is still open, as a worker may be inside give_back. Sockets returned after the last
    // round are closed at the end.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        if (pool_) pool_->shutdown();
        std::lock_guard lock(mutex_);
        for (auto& r : returned_) close_now(r.sock);
        returned_.clear();
        if (wake_ != INVALID_SOCKET) httplib::detail::close_socket(wake_);
        wake_ = INVALID_SOCKET;
    }

    Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

  private:
    // One connection whose request is not ready for a worker. The deadline is set once and
    // arriving bytes do not extend it, so sending a byte now and then gains no time. since decides
    // who is evicted first.
    struct Waiting {
        socket_t sock;
        std::string peer;
        std::string bytes;
        Clock::time_point since;
        Clock::time_point deadline;
        HeadScanState scan{};
        std::size_t wanted = 0;  // bytes to have before a worker takes it, once known
    };
    struct Returned {
        socket_t sock;
        std::string bytes;
    };

    void wake() {
        const char byte = 0;
        if (wake_ != INVALID_SOCKET)
            httplib::detail::send_socket(wake_, &byte, 1, CPPHTTPLIB_SEND_FLAGS);
    }

    // Takes mutex_, so it must not be called with that lock held.
    void count(std::size_t Counts::*field) {
        std::lock_guard lock(mutex_);
        ++(counts_.*field);
    }

    // Leaves w.sock invalid, and the caller must then drop the entry.
    void refuse(Waiting& w, int status, const std::string& text) {
        answer_and_close(w.sock, canned_response(status, text));
        w.sock = INVALID_SOCKET;
        count(&Counts::refused);
    }

    // Makes room for one more from `peer`: the oldest waiting connection of that peer, or of
    // all, gives way, so a flood of idle connections can never keep a newer one out.
    void make_room(const std::string& peer) {
        const auto oldest = [this](auto pred) {
            auto best = waiting_.end();
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
                if (pred(*it) && (best == waiting_.end() || it->since < best->since)) best = it;
            return best;
        };
        const auto from_peer = static_cast<std::size_t>(std::count_if(
            waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.peer == peer; }));
        auto victim = waiting_.end();
        if (from_peer >= limits_.per_peer)
            victim = oldest([&](const Waiting& w) { return w.peer == peer; });
        else if (waiting_.size() >= limits_.total)
            victim = oldest([](const Waiting&) { return true; });
        if (victim == waiting_.end()) return;
        close_now(victim->sock);
        waiting_.erase(victim);
        count(&Counts::evicted);
    }

    void accept_some(Clock::time_point now) {
        // A bounded number per round: the heads already waiting are read between rounds.
        for (int i = 0; i < 32; ++i) {
            socket_t sock = ::accept(listener_, nullptr, nullptr);
            if (sock == INVALID_SOCKET) return;
            httplib::detail::set_nonblocking(sock, true);
            std::string peer;
            int port = 0;
            httplib::detail::get_remote_ip_and_port(sock, peer, port);
            make_room(peer);
            waiting_.push_back({sock, peer, {}, now, now + limits_.head_time});
        }
    }

    // Reads what has come; true when the connection is finished with here (handed on or closed).
    bool read_some(Waiting& w) {
        char buffer[4096];
        const std::size_t bound = std::max(limits_.max_head + 1, w.wanted);
        // Room is at least 1, since a read of zero bytes would look like a closed connection. With
        // max_head 100 and 90 bytes held, it is 101 - 90 = 11.
        const std::size_t room = bound - std::min(w.bytes.size(), bound - 1);
        const auto n = httplib::detail::read_socket(w.sock, buffer, std::min(room, sizeof buffer),
                                                    CPPHTTPLIB_RECV_FLAGS);
        if (n <= 0) {
            close_now(w.sock);
            w.sock = INVALID_SOCKET;
            return true;
        }
        w.bytes.append(buffer, static_cast<std::size_t>(n));
        return settle(w);
    }

    // Decides what to do with the bytes so far; false means keep waiting. It runs again after
    // every read, so admit_ may be asked several times about the same head while its body arrives.
    bool settle(Waiting& w) {
        const HeadScan scan = scan_head(w.bytes, limits_, w.scan);
        if (scan.kind == HeadScan::Kind::Incomplete) return false;
        if (scan.kind == HeadScan::Kind::Refused) {
            refuse(w, scan.status, scan.status == 431 ? "请求头过长" : "请求无法解析");
            return true;
        }
        const auto head = read_head(std::string_view(w.bytes).substr(0, scan.size));
        if (!head) {
            refuse(w, 400, "请求无法解析");
            return true;
        }
        const Admission admission = admit_(*head);
        if (admission.answer) {
            answer_and_close(w.sock, *admission.answer);
            w.sock = INVALID_SOCKET;
            count(&Counts::refused);
            return true;
        }
        // With a head of 200 bytes and body_first 50, 250 are wanted: at 230 the connection goes
        // on waiting, under its old deadline.
        w.wanted = scan.size + admission.body_first;
        if (w.bytes.size() < w.wanted) return false;
        // ready_ counts requests queued or being served. Only the gate's thread raises it, so
        // nothing can slip in between this test and the increment.
        if (ready_.load() >= limits_.ready) {
            refuse(w, 503, "控制台正忙");
            return true;
        }
        ++ready_;
        // From here the socket belongs to serve_, which gets the head and any body bytes already
        // read; w is left without a socket so that nothing here closes it.
        socket_t sock = w.sock;
        w.sock = INVALID_SOCKET;
        pool_->enqueue([this, sock, bytes = std::move(w.bytes)]() mutable {
            serve_(sock, std::move(bytes));
            --ready_;
        });
        return true;
    }

    // Each round takes back returned sockets, waits for input or the nearest deadline, reads,
    // drops what has expired and then accepts.
    void run() {
        std::vector<SocketWait> fds;
        std::vector<Returned> back;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                // Swapped out so the sockets are handled without the lock: settle can end in
                // count(), which takes the same mutex and would deadlock.
                back.swap(returned_);
                counts_.waiting = waiting_.size();
            }
            const auto now = Clock::now();
            for (auto& r : back) {
                Waiting w{r.sock, peer_of(r.sock), std::move(r.bytes), now,
                          now + limits_.idle_time};
                // Bytes that came with the previous request may already hold the next head.
                if (w.bytes.empty() || !settle(w)) waiting_.push_back(std::move(w));
            }
            back.clear();

            const auto handle = [](socket_t sock) { return static_cast<std::intptr_t>(sock); };
            // Slot 0 is the wake socket, slot 1 the listener, and slot i + 2 belongs to
            // waiting_[i]; waiting_ must therefore not change until the results have been read.
            fds.assign({{handle(wake_)}, {handle(listener_)}});
            auto next = Clock::now() + std::chrono::seconds(1);
            for (const auto& w : waiting_) {
                fds.push_back({handle(w.sock)});
                next = std::min(next, w.deadline);
            }
            // The cast drops fractions, so 1 ms is added: with 0.4 ms left the wait is 1 ms rather
            // than 0, which would spin until the deadline. One already passed by 5 ms gives -4 and
            // is clamped to 0.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                next - Clock::now() + std::chrono::milliseconds(1));
            const int ready = wait_for_input(
                fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
            if (ready < 0) {
                // Keeps a wait that goes on failing from turning into a busy loop.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Several wakes collapse into one round. A socket is pushed before its wake byte is
            // sent, so one returned after this drain is found by the next swap or ends the next
            // wait.
            if (fds[0].ready) {
                char drain[64];
                while (httplib::detail::read_socket(wake_, drain, sizeof drain, 0) > 0) {
                }
            }
            // Heads first, then new arrivals: a flood of connections cannot starve a head that
            // has already come.
            std::vector<bool> done(waiting_.size(), false);
            for (std::size_t i = 0; i < waiting_.size(); ++i)
                if (fds[i + 2].ready) done[i] = read_some(waiting_[i]);
            const auto after = Clock::now();
            std::deque<Waiting> kept;
            for (std::size_t i = 0; i < waiting_.size(); ++i) {
                if (done[i]) continue;
                // Applies even if bytes came in this very round, and also to a complete head whose
                // wanted body is still short.
                if (after >= waiting_[i].deadline) {
                    // A connection that never sent a byte since its last answer is simply
                    // closed, as any kept-alive connection is at its end.
                    if (waiting_[i].bytes.empty()) {
                        close_now(waiting_[i].sock);
                    } else {
                        refuse(waiting_[i], 408, "请求头超时");
                    }
                    continue;
                }
                kept.push_back(std::move(waiting_[i]));
            }
            waiting_ = std::move(kept);
            // New connections join only after the list is rebuilt, because the slots above match
            // the old one.
            if (fds[1].ready) accept_some(after);
        }
        for (auto& w : waiting_) close_now(w.sock);
        waiting_.clear();
    }

    static std::string peer_of(socket_t sock) {
        std::string peer;
        int port = 0;
        httplib::detail::get_remote_ip_and_port(sock, peer, port);
        return peer;
    }

    const GateLimits limits_;
    const Admit admit_;
    const Serve serve_;
    socket_t listener_ = INVALID_SOCKET;
    socket_t wake_ = INVALID_SOCKET;
    std::unique_ptr<httplib::ThreadPool> pool_;
    std::thread thread_;
    // Raised by the gate's thread and lowered by workers, hence atomic.
    std::atomic<std::size_t> ready_{0};
    // Guards stopping_, returned_ and counts_. counts_.waiting is the figure from the start of the
    // latest round, not a live one.
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<Returned> returned_;
    Counts counts_;
    std::deque<Waiting> waiting_;  // the gate's thread only
};

HeadGate::HeadGate(GateLimits limits, Admit admit, Serve serve)
    : impl_(std::make_unique<Impl>(limits, std::move(admit), std::move(serve))) {}
// The thread must be joined before the members go, since destroying a joinable std::thread ends
// the program.
HeadGate::~HeadGate() { impl_->stop(); }
Status HeadGate::start(socket_t listener) { return impl_->start(listener); }
void HeadGate::give_back(socket_t sock, std::string buffered) {
    impl_->give_back(sock, std::move(buffered));
}
void HeadGate::stop() { impl_->stop(); }
HeadGate::Counts HeadGate::counts() const { return impl_->counts(); }

}  // namespace tovra
