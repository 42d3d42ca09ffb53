#include "app/console/console.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

#include "app/application.hpp"
#include "app/command_executor.hpp"
#include "app/console/free_memory.hpp"
#include "app/console/head_gate.hpp"
#include "app/console/health.hpp"
#include "app/console/port_option.hpp"
#include "app/event_batch.hpp"
#include "base/build_config.hpp"
#include "base/json_strict.hpp"
#include "frpc/admin_api.hpp"
#include "frpc/engine.hpp"
#include "httplib.h"
#include "platform/paths.hpp"

namespace tovra {

namespace {

// The header a page sends its session in, on every request.
constexpr const char* kSessionHeader = "X-Tovra-Session";
// A page that is reloaded opens a new stream before the old one notices it is gone; a few more
// are allowed, but not so many that the streams hold every worker.
constexpr std::size_t kMaxStreams = 4;
constexpr std::size_t kMaxRequestBody = 8u << 20;
constexpr std::size_t kMaxSessionBody = 1024;
// A window's address carries a ticket, not the secret: it opens one session, once, and only
// while the window that was given it is starting.
constexpr auto kTicketLife = std::chrono::seconds(30);
constexpr std::size_t kMaxTickets = 16;
// Each page load holds one; the oldest gives way (a page that long gone no longer asks).
constexpr std::size_t kMaxSessions = 32;
// Events wait this long for the rest of their batch: the page takes log lines in at most this
// often, so smaller batches would only wake it more.
constexpr auto kBatchInterval = std::chrono::milliseconds(100);
// Lines the page does not show (its log view is hidden) wait this long; any other event still
// goes at kBatchInterval, so states are never late for it.
constexpr auto kHiddenLinesInterval = std::chrono::milliseconds(1000);
// A comment line this often lets a stream notice that its reader has gone.
constexpr auto kKeepAlive = std::chrono::seconds(15);

struct PageFile {
    std::string content;
    std::string type;
    std::string gzip;  // the same bytes gzipped at build time; empty when there is none
};

// Whether the request's Accept-Encoding takes gzip: the token itself or "*", not refused with
// q=0. Anything the header does not say is not assumed.
bool accepts_gzip(std::string_view header) {
    bool gzip = false;
    bool star = false;
    bool gzip_named = false;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        std::size_t end = header.find(',', pos);
        if (end == std::string_view::npos) end = header.size();
        std::string part(header.substr(pos, end - pos));
        pos = end + 1;
        std::transform(part.begin(), part.end(), part.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        part.erase(std::remove_if(part.begin(), part.end(),
                                  [](unsigned char c) { return c == ' ' || c == '\t'; }),
                   part.end());
        const auto semi = part.find(';');
        const std::string token = part.substr(0, semi);
        bool refused = false;
        if (semi != std::string::npos) {
            const auto q = part.find("q=", semi);
            if (q != std::string::npos) {
                const std::string value = part.substr(q + 2);
                refused = value.find_first_not_of("0.") == std::string::npos;
            }
        }
        if (token == "gzip" || token == "x-gzip") {
            gzip_named = true;
            gzip = !refused;
        } else if (token == "*") {
            star = !refused;
        }
    }
    return gzip_named ? gzip : star;
}

std::string content_type_of(const std::filesystem::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
    };
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The page is read once into memory: it is small, a request can then never name a file outside
// it, and paths that are not in the system's narrow code page (a user folder in Chinese) work.
Result<std::map<std::string, PageFile>> load_page(const std::filesystem::path& dir) {
    std::map<std::string, PageFile> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) return fail("无法读取界面文件: " + it->path().filename().string());
        auto rel = std::filesystem::relative(it->path(), dir, ec).generic_u8string();
        files["/" + std::string(rel.begin(), rel.end())] = {text.str(),
                                                            content_type_of(it->path())};
    }
    if (ec || files.find("/index.html") == files.end()) return fail("找不到界面文件 (index.html)");
    // "x.js.gz" beside "x.js" is that file's compressed form, not a file of its own.
    for (auto it = files.begin(); it != files.end();) {
        const std::string& name = it->first;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
            auto plain = files.find(name.substr(0, name.size() - 3));
            if (plain != files.end()) {
                plain->second.gzip = std::move(it->second.content);
                it = files.erase(it);
                continue;
            }
        }
        ++it;
    }
    return files;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void refuse(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

// Set by a handler whose request body was not read to its end: the connection cannot carry
// another request and closes after the answer.
thread_local bool close_after_answer = false;

// Reads a body of at most `cap` bytes, whether its length was declared or it came in chunks.
std::optional<std::string> read_body(const httplib::ContentReader& reader, httplib::Response& res,
                                     std::size_t cap) {
    std::string body;
    bool over = false;

    const bool whole = reader([&](const char* data, std::size_t n) {
        if (body.size() + n > cap) {
            over = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (whole) return body;
    close_after_answer = true;
    res.set_header("Connection", "close");
    if (over)
        refuse(res, 413, "请求体过大");
    else
        refuse(res, 400, "请求体不完整");
    return std::nullopt;
}

// The library's server, driven one request at a time by the gate's workers instead of its own
// thread per connection.
class GatedServer final : public httplib::Server {
  public:
    bool serve_one(httplib::Stream& stream, bool& closed) {
        return process_request(stream, false, closed, nullptr);
    }
    socket_t listener() const { return svr_sock_; }
    void close_listener() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
    }
};

// One connection as the library reads it: first the bytes the gate has already read, then the
// socket, waiting at most the library's time-outs; nothing is read ahead, so what is left after
// a request goes back to the gate whole.
class GateStream final : public httplib::Stream {
  public:
    GateStream(socket_t sock, std::string buffered) : sock_(sock), buffered_(std::move(buffered)) {}
    bool is_readable() const override {
        return offset_ < buffered_.size() ||
               httplib::detail::select_read(sock_, CPPHTTPLIB_READ_TIMEOUT_SECOND, 0) > 0;
    }
    bool is_writable() const override {
        return httplib::detail::select_write(sock_, CPPHTTPLIB_WRITE_TIMEOUT_SECOND, 0) > 0 &&
               httplib::detail::is_socket_alive(sock_);
    }
    ssize_t read(char* ptr, std::size_t size) override {
        if (offset_ < buffered_.size()) {
            const std::size_t n = std::min(size, buffered_.size() - offset_);
            std::copy_n(buffered_.data() + offset_, n, ptr);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        if (httplib::detail::select_read(sock_, CPPHTTPLIB_READ_TIMEOUT_SECOND, 0) <= 0) return -1;
        return httplib::detail::read_socket(sock_, ptr, size, CPPHTTPLIB_RECV_FLAGS);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) return -1;
        return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_remote_ip_and_port(sock_, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        httplib::detail::get_local_ip_and_port(sock_, ip, port);
    }
    socket_t socket() const override { return sock_; }
    std::string left() const { return buffered_.substr(offset_); }

  private:
    socket_t sock_;
    std::string buffered_;
    std::size_t offset_ = 0;
};

// Who may use the console's API: a holder of the per-run secret (a script, as a bearer token) or
// a page that traded a window's one-time ticket for a session. Nothing here rides on a cookie: a
// browser sends cookies to every port of a host, web storage only to the page's own origin.
class Credentials {
  public:
    explicit Credentials(std::string secret) : secret_(std::move(secret)) {}
    const std::string& secret() const { return secret_; }

    std::string issue_ticket() {
        std::string ticket = random_credential() + random_credential();
        std::lock_guard lock(mutex_);
        if (tickets_.size() >= kMaxTickets) tickets_.erase(tickets_.begin());
        tickets_.push_back({ticket, std::chrono::steady_clock::now() + kTicketLife});
        return ticket;
    }
    // A ticket opens one session, once: used or expired, it opens nothing.
    std::optional<std::string> redeem(const std::string& ticket) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(tickets_, [&](const Ticket& t) { return t.expires <= now; });
        auto it = tickets_.end();
        for (auto t = tickets_.begin(); t != tickets_.end(); ++t)
            if (equal_in_constant_time(t->code, ticket)) it = t;
        if (it == tickets_.end()) return std::nullopt;
        tickets_.erase(it);
        std::string session = random_credential() + random_credential();
        if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
        sessions_.push_back(session);
        return session;
    }
    bool allows(const std::string& session, const std::string& authorization) const {
        if (!session.empty()) {
            std::lock_guard lock(mutex_);
            bool found = false;
            for (const auto& s : sessions_) found |= equal_in_constant_time(s, session);
            return found;
        }
        const std::string scheme = "bearer ";
        return authorization.size() > scheme.size() &&
               lower(authorization.substr(0, scheme.size())) == scheme &&
               equal_in_constant_time(authorization.substr(scheme.size()), secret_);
    }

  private:
    struct Ticket {
        std::string code;
        std::chrono::steady_clock::time_point expires;
    };
    const std::string secret_;
    mutable std::mutex mutex_;
    std::vector<Ticket> tickets_;
    std::vector<std::string> sessions_;
};

// What a request's head is refused with before anything runs for it, or nothing. The gate asks
// before a worker takes the request and the server asks again before routing, from one rule.
struct Refusal {
    int status;
    std::string text;
};
struct HeadFacts {
    std::string method;
    std::string path;
    std::string host;
    std::string origin;
    bool has_origin = false;
    std::string session;
    std::string authorization;
};

// Reads one request as tovra-cli reads a line: a JSON object with a string `cmd` and an optional
// `args`; a key repeated inside the arguments is that argument's error.
struct Request {
    std::string cmd;
    std::string args_json;
};
std::variant<Request, Answer> read_request(const std::string& body, const CommandTable& table) {
    auto parsed = parse_json_noting_repeats(body);
    if (!parsed) return error_answer("请求不是合法的 JSON: " + parsed.error());
    json& request = parsed->value;
    const bool has_cmd =
        request.is_object() && request.contains("cmd") && request["cmd"].is_string();
    if (const auto& repeated = parsed->repeated) {
        if (has_cmd && !repeated->path.empty() && repeated->path.front() == "args") {
            RepeatedKey in_args{{repeated->path.begin() + 1, repeated->path.end()}, repeated->key};
            return table.argument_repeated(request["cmd"].get<std::string>(), in_args);
        }
        return error_answer("请求不是合法的 JSON: " + repeated_key_message(*repeated));
    }
    if (!has_cmd) return error_answer("请求必须是带有字符串 cmd 的 JSON 对象");
    Request out{request["cmd"].get<std::string>(), "{}"};
    if (auto it = request.find("args"); it != request.end()) out.args_json = it->dump();
    return out;
}

// What a page says of itself (POST /api/view).
enum class ViewState { Visible, Hidden, Gone };

std::optional<ViewState> view_state_of(const std::string& text) {
    if (text == "visible") return ViewState::Visible;
    if (text == "hidden") return ViewState::Hidden;
    if (text == "gone") return ViewState::Gone;
    return std::nullopt;
}

// A page's name for itself: short, and of characters that need no care anywhere.
bool valid_view(const std::string& view) {
    return !view.empty() && view.size() <= 64 &&
           std::all_of(view.begin(), view.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '-' || c == '_';
           });
}

// Hands every event to each open stream's own batcher, so a slow reader bounds and drops only
// its own backlog, and an event with no stream open is not kept (nobody subscribed to it).
// An open stream is a page; a page someone can see (not minimised, not in a background tab)
// counts as watched: the first one to be and the last one to stop being are told to `watched`.
// Whether any page is open at all goes to `pages`.
class StreamHub final : public EventSink {
  public:
    // Called under the hub's lock; the engine they reach never emits under its own lock.
    void on_watched(std::function<void(bool)> watched, std::function<void(bool)> pages) {
        std::lock_guard lock(mutex_);
        watched_ = std::move(watched);
        pages_ = std::move(pages);
    }
    void emit(std::string_view name, std::string payload_json) noexcept override {
        std::lock_guard lock(mutex_);
        for (auto& stream : streams_) stream.batcher->emit(name, payload_json);
    }
    // `view` names the page (empty: a client that names none); a page that reconnects its
    // stream while hidden stays hidden.
    std::shared_ptr<EventBatcher> open(const std::string& view) {
        std::lock_guard lock(mutex_);
        if (closed_ || streams_.size() >= kMaxStreams) return nullptr;
        const bool hidden = !view.empty() && std::find(hidden_views_.begin(), hidden_views_.end(),
                                                       view) != hidden_views_.end();
        streams_.push_back({std::make_shared<EventBatcher>(), view, hidden});
        tell_locked();
        return streams_.back().batcher;
    }
    void drop(const std::shared_ptr<EventBatcher>& stream) {
        std::lock_guard lock(mutex_);
        std::erase_if(streams_, [&](const Stream& s) { return s.batcher == stream; });
        tell_locked();
    }
    // What a page says of itself: it can be seen, it cannot, or it is going (its window closes
    // or it is reloaded), so its streams end now instead of at a later failed write.
    void set_view(const std::string& view, ViewState state) {
        std::lock_guard lock(mutex_);
        std::erase(hidden_views_, view);
        if (state == ViewState::Hidden) {
            if (hidden_views_.size() >= kMaxStreams * 2) hidden_views_.erase(hidden_views_.begin());
            hidden_views_.push_back(view);
        }
        for (auto& stream : streams_) {
            if (stream.view != view) continue;
            stream.hidden = state == ViewState::Hidden;
            if (state == ViewState::Gone) stream.batcher->close();
        }
        if (state == ViewState::Gone)
            std::erase_if(streams_, [&](const Stream& s) { return s.view == view; });
        tell_locked();
    }
    // Whether the page shows its log lines now (its Logs tab, on screen); false when no open
    // stream has that name (the page says it again when its stream opens).
    bool show_lines(const std::string& view, bool shown) {
        std::lock_guard lock(mutex_);
        bool found = false;
        for (auto& stream : streams_) {
            if (stream.view != view) continue;
            stream.batcher->set_lines_shown(shown);
            found = true;
        }
        return found;
    }
    // The streams open now end (their reader is known to be gone); later ones may open.
    void end_streams() {
        std::lock_guard lock(mutex_);
        for (auto& stream : streams_) stream.batcher->close();
        streams_.clear();
        tell_locked();
    }
    void close_all() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The application may end once the console has stopped.
        watched_ = nullptr;
        pages_ = nullptr;
        for (auto& stream : streams_) stream.batcher->close();
    }

  private:
    struct Stream {
        std::shared_ptr<EventBatcher> batcher;
        std::string view;
        bool hidden = false;
    };
    void tell_locked() {
        const bool watched = std::any_of(streams_.begin(), streams_.end(),
                                         [](const Stream& s) { return !s.hidden; });
        if (watched != was_watched_) {
            was_watched_ = watched;
            if (watched_) watched_(watched);
        }
        const bool pages = !streams_.empty();
        if (pages != had_pages_) {
            had_pages_ = pages;
            if (pages_) pages_(pages);
        }
    }

    std::mutex mutex_;
    bool closed_ = false;
    std::vector<Stream> streams_;
    std::vector<std::string> hidden_views_;
    bool was_watched_ = false;
    bool had_pages_ = false;
    std::function<void(bool)> watched_;
    std::function<void(bool)> pages_;
};

// One message for the whole batch: a browser dispatches each message as a task of its own, so a
// message per log line would cost the page per line even where it shows none of them.
std::string event_lines(const std::vector<EventBatcher::Event>& events) {
    std::string text = "data: [";
    for (const auto& e : events) {
        if (text.size() > 7) text += ',';
        text += "{\"event\":";
        text += json_string_text(e.name);
        text += ",\"payload\":";
        // A data line ends at a line break; the core's payloads are compact, but make sure.
        if (e.payload_json.find_first_of("\r\n") == std::string::npos) {
            text += e.payload_json;
        } else {
            auto value = json::parse(e.payload_json, nullptr, false);
            text += value.is_discarded() ? "null" : value.dump();
        }
        text += '}';
    }
    text += "]\n\n";
    return text;
}

}  // namespace

class Console::Impl {
  public:
    Impl() : credentials_(random_credential() + random_credential()) {}

    Status start(Application& app, const ConsoleSettings& settings) {
        auto page = load_page(settings.page_dir);
        if (!page) return page.failure();
        page_ = std::move(*page);
        os_type_ = settings.os_type;
        window_op_ = settings.window_op;
        executor_ = std::make_unique<CommandExecutor>(
            [&app](const std::string& name, const std::string& args) {
                return app.run_text(name, args);
            });
        table_ = &app.table();
        hub_.on_watched([&app](bool watched) { app.set_window_open(watched); },
                        settings.pages_open);

        // The port is this console's alone: no second server may share it (the library's
        // default on POSIX lets another of the user's programs bind it too and take requests).
        server_.set_socket_options(
            [](socket_t sock) { exclusive_port(static_cast<std::intptr_t>(sock)); });
        server_.set_default_headers({
            {"Content-Security-Policy", console_content_policy(settings.image_origins)},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Cache-Control", "no-store"},
        });
        server_.set_pre_routing_handler([this](const httplib::Request& req,
                                               httplib::Response& res) { return guard(req, res); });
        using Reader = httplib::ContentReader;
        server_.Post("/api/session", [this](const httplib::Request&, httplib::Response& res,
                                            const Reader& r) { open_session(r, res); });
        // Behind the guard: only a holder of the secret or of a session gets one.
        server_.Post(
            "/api/ticket", [this](const httplib::Request&, httplib::Response& res, const Reader&) {
                res.set_content(json{{"ticket", issue_ticket()}}.dump(), "application/json");
            });
        server_.Post("/api/invoke", [this](const httplib::Request&, httplib::Response& res,
                                           const Reader& r) { invoke(r, res); });
        server_.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            stream(req, res);
        });
        server_.Post("/api/view", [this](const httplib::Request&, httplib::Response& res,
                                         const Reader& r) { view(r, res); });
        server_.Get("/api/console", [this](const httplib::Request&, httplib::Response& res) {
            const char* frame = window_op_ ? "page" : "browser";
            res.set_content(json{{"os", os_type_}, {"frame", frame}}.dump(), "application/json");
        });
        server_.Post("/api/window", [this](const httplib::Request&, httplib::Response& res,
                                           const Reader& r) { window(r, res); });
        server_.Get("/healthz", [engine = app.context().engine](const httplib::Request&,
                                                                httplib::Response& res) {
            const HealthAnswer health = health_answer(engine->summary());
            res.status = health.status;
            res.set_content(health.body, "application/json");
        });
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            serve_page(req, res);
        });

        const int bound =
            settings.port == 0
                ? server_.bind_to_any_port("127.0.0.1")
                : (server_.bind_to_port("127.0.0.1", settings.port) ? settings.port : -1);
        if (bound <= 0) return fail("控制台无法监听 127.0.0.1:" + std::to_string(settings.port));
        port_ = bound;
        own_hosts_ = {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)};
        give_back_large_blocks();
        gate_ = std::make_unique<HeadGate>(
            GateLimits{}, [this](const RequestHead& head) { return admit(head); },
            [this](socket_t sock, std::string buffered) { serve(sock, std::move(buffered)); });
        if (auto gated = gate_->start(server_.listener()); !gated) {
            server_.close_listener();
            return gated;
        }
        return {};
    }

    void stop() {
        if (stopped_.exchange(true)) return;
        hub_.close_all();
        if (gate_) {
            // Streams see the closed listener as the server's end and finish their answers.
            server_.close_listener();
            gate_->stop();
        }
        if (executor_) executor_->stop(std::chrono::seconds(5));
    }

    EventSink& events() { return hub_; }
    void end_streams() { hub_.end_streams(); }
    void submit(const std::string& cmd, const std::string& args_json) {
        if (executor_ && !stopped_.load()) executor_->submit(cmd, args_json, [](const Answer&) {});
    }
    int port() const { return port_; }
    const std::string& secret() const { return credentials_.secret(); }
    std::string issue_ticket() { return credentials_.issue_ticket(); }

  private:
    bool own_host(const std::string& host) const {
        return host == own_hosts_[0] || lower(host) == own_hosts_[1];
    }
    bool own_origin(const std::string& origin) const {
        return origin == "http://" + own_hosts_[0] || lower(origin) == "http://" + own_hosts_[1];
    }

    std::optional<Refusal> refusal(const HeadFacts& head) const {
        // A foreign name resolving to loopback (DNS rebinding) would otherwise be same-origin
        // with the console for the browser.
        if (!own_host(head.host)) return Refusal{403, "拒绝：主机名不符"};
        // The page's files are no secret: a window's first load carries no session yet.
        if (head.path.rfind("/api/", 0) != 0) return std::nullopt;
        const bool post = head.method != "GET" && head.method != "HEAD";
        // A browser names the page that sends a POST; one from a foreign page must not act.
        if (post && head.has_origin && !own_origin(head.origin))
            return Refusal{403, "拒绝：来源不符"};
        if (head.path == "/api/session") return std::nullopt;
        if (head.session.empty() && head.authorization.empty())
            return Refusal{401, "需要控制台会话：请从托盘或程序重新打开窗口"};
        if (!credentials_.allows(head.session, head.authorization))
            return Refusal{403, "拒绝：会话无效"};
        return std::nullopt;
    }

    // The gate's question, asked of a complete head before any worker takes it.
    Admission admit(const RequestHead& head) const {
        HeadFacts facts{head.method,
                        head.path,
                        head.header("Host"),
                        head.header("Origin"),
                        !head.header("Origin").empty(),
                        head.header(kSessionHeader),
                        head.header("Authorization")};
        if (auto refused = refusal(facts)) return {canned_response(refused->status, refused->text)};
        const std::string length = head.header("Content-Length");
        const bool session = head.path == "/api/session";
        const std::size_t cap = session ? kMaxSessionBody : kMaxRequestBody;
        const std::size_t declared =
            length.empty() || length.size() > 12 ? 0 : std::stoull("0" + length);
        if (length.size() > 12 || declared > cap) return {canned_response(413, "请求体过大")};
        // The one request with a body that comes before any credential: its (small) body comes
        // whole, with its length declared, before a worker spends any time on it.
        if (session) {
            if (length.empty()) return {canned_response(411, "请求须声明长度")};
            return {std::nullopt, declared};
        }
        return {};
    }

    // A worker's turn with one connection: one request, then the connection goes back to the
    // gate to wait for its next one, without a worker.
    void serve(socket_t sock, std::string buffered) {
        GateStream stream(sock, std::move(buffered));
        bool closed = false;
        close_after_answer = false;
        const bool answered = server_.serve_one(stream, closed);
        if (answered && !closed && !close_after_answer && !stopped_.load()) {
            gate_->give_back(sock, stream.left());
            return;
        }
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
    }

    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
        using Handled = httplib::Server::HandlerResponse;
        HeadFacts facts{req.method,
                        req.path,
                        req.get_header_value("Host"),
                        req.get_header_value("Origin"),
                        req.has_header("Origin"),
                        req.get_header_value(kSessionHeader),
                        req.get_header_value("Authorization")};
        if (auto refused = refusal(facts)) {
            if (refused->status == 401) res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, refused->status, refused->text);
            return Handled::Handled;
        }
        return Handled::Unhandled;
    }

    // Trades a window's ticket for the page's session, which the page keeps in its own storage.
    void open_session(const httplib::ContentReader& reader, httplib::Response& res) {
        auto body = read_body(reader, res, kMaxSessionBody);
        if (!body) return;
        auto parsed = json::parse(*body, nullptr, false);
        const auto ticket = parsed.is_object() ? parsed.find("ticket") : parsed.end();
        if (ticket == parsed.end() || !ticket->is_string()) {
            refuse(res, 400, "缺少窗口票据");
            return;
        }
        auto session = credentials_.redeem(ticket->get<std::string>());
        if (!session) {
            refuse(res, 403, "窗口票据无效、已用过或已过期：请从托盘或程序重新打开窗口");
            return;
        }
        res.set_content(json{{"session", *session}}.dump(), "application/json");
    }

    void invoke(const httplib::ContentReader& reader, httplib::Response& res) {
        auto body = read_body(reader, res, kMaxRequestBody);
        if (!body) return;
        Answer answer;
        auto request = read_request(*body, *table_);
        if (auto* bad = std::get_if<Answer>(&request)) {
            answer = *bad;
        } else {
            auto& [cmd, args] = std::get<Request>(request);
            auto done = std::make_shared<std::promise<Answer>>();
            auto result = done->get_future();
            executor_->submit(cmd, args, [done](Answer a) { done->set_value(std::move(a)); });
            // A command runs as long as it needs (a download takes minutes); only the console's
            // end stops the wait.
            while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
                if (stopped_.load()) {
                    refuse(res, 503, "控制台已停止");
                    return;
                }
            }
            answer = result.get();
        }
        res.set_content(answer_line(answer), "application/json");
    }

    // Not a command: a caption button must act at once, never behind a command that waits on
    // the network, so it bypasses the executor and goes straight to the host.
    void window(const httplib::ContentReader& reader, httplib::Response& res) {
        auto text = read_body(reader, res, kMaxRequestBody);
        if (!text) return;
        if (!window_op_) {
            refuse(res, 404, "这个窗口没有自绘的边框");
            return;
        }
        auto body = json::parse(*text, nullptr, false);
        const auto op = body.is_object() ? body.find("op") : body.end();
        if (op == body.end() || !op->is_string() || !is_window_op(op->get<std::string>())) {
            refuse(res, 400, "未知的窗口操作");
            return;
        }
        window_op_(op->get<std::string>());
        res.status = 204;
    }

    // A page reports whether it can be seen, and that it is going, as soon as the browser knows:
    // a minimised window is not watched, and a closed one is gone at once. It also says whether
    // its log lines are on screen: hidden, they come in larger, rarer batches.
    void view(const httplib::ContentReader& reader, httplib::Response& res) {
        auto text = read_body(reader, res, kMaxRequestBody);
        if (!text) return;
        auto body = json::parse(*text, nullptr, false);
        const auto field = [&](const char* key) {
            return body.is_object() ? body.find(key) : body.end();
        };
        const auto name = field("view");
        const auto state_field = field("state");
        const auto logs = field("logs");
        const std::string page =
            name != body.end() && name->is_string() ? name->get<std::string>() : "";
        std::optional<ViewState> state;
        if (state_field != body.end() && state_field->is_string())
            state = view_state_of(state_field->get<std::string>());
        const bool bad_state = state_field != body.end() && !state;
        const bool bad_logs = logs != body.end() && !logs->is_boolean();
        if (!valid_view(page) || bad_state || bad_logs || (!state && logs == body.end())) {
            refuse(res, 400, "无效的页面状态");
            return;
        }
        if (state) hub_.set_view(page, *state);
        if (logs != body.end() && !hub_.show_lines(page, logs->get<bool>()) && !state) {
            refuse(res, 404, "没有这个事件流");
            return;
        }
        res.status = 204;
    }

    void stream(const httplib::Request& req, httplib::Response& res) {
        const std::string page = req.get_param_value("view");
        if (req.has_param("view") && !valid_view(page)) {
            refuse(res, 400, "无效的页面名");
            return;
        }
        auto batcher = hub_.open(page);
        if (!batcher) {
            refuse(res, 503, "事件流过多");
            return;
        }
        auto opened = std::make_shared<bool>(false);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, batcher, opened](std::size_t, httplib::DataSink& sink) {
                if (!*opened) {
                    *opened = true;
                    const std::string hello = "retry: 1000\n: open\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                if (!batcher->wait(kKeepAlive)) {
                    if (stopped_.load() || batcher->closed()) {
                        sink.done();
                        return true;
                    }
                    const std::string ping = ": ping\n\n";
                    return sink.write(ping.data(), ping.size());
                }
                if (!stopped_.load()) batcher->settle(kBatchInterval, kHiddenLinesInterval);
                const std::string text = event_lines(batcher->take());
                // Blocks while the reader is slow; meanwhile the batcher bounds what waits.
                return sink.write(text.data(), text.size());
            },
            [this, batcher](bool) { hub_.drop(batcher); });
    }

    void serve_page(const httplib::Request& req, httplib::Response& res) {
        auto it = page_.find(req.path == "/" ? "/index.html" : req.path);
        if (it == page_.end()) {
            refuse(res, 404, "没有这个文件");
            return;
        }
        const PageFile& file = it->second;
        if (file.gzip.empty()) {
            res.set_content(file.content, file.type.c_str());
            return;
        }
        // Both forms vary by the request's encoding, so no cache hands one to the other.
        res.set_header("Vary", "Accept-Encoding");
        if (accepts_gzip(req.get_header_value("Accept-Encoding"))) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(file.gzip, file.type.c_str());
        } else {
            res.set_content(file.content, file.type.c_str());
        }
    }

    Credentials credentials_;
    std::map<std::string, PageFile> page_;
    std::string os_type_;
    std::function<void(const std::string&)> window_op_;
    const CommandTable* table_ = nullptr;
    std::unique_ptr<CommandExecutor> executor_;
    StreamHub hub_;
    GatedServer server_;
    std::unique_ptr<HeadGate> gate_;
    std::atomic<bool> stopped_{false};
    int port_ = 0;
    std::array<std::string, 2> own_hosts_;
};

Console::Console() : impl_(std::make_unique<Impl>()) {}
Console::~Console() { impl_->stop(); }
EventSink& Console::events() { return impl_->events(); }
Status Console::start(Application& app, const ConsoleSettings& settings) {
    return impl_->start(app, settings);
}
void Console::stop() { impl_->stop(); }
void Console::end_streams() { impl_->end_streams(); }
void Console::submit(const std::string& cmd, const std::string& args_json) {
    impl_->submit(cmd, args_json);
}
int Console::port() const { return impl_->port(); }
const std::string& Console::secret() const { return impl_->secret(); }
std::string Console::window_url() {
    // In the fragment: a browser never sends it, so it reaches no server and no Referer.
    return "http://127.0.0.1:" + std::to_string(port()) + "/#ticket=" + impl_->issue_ticket();
}

bool is_window_op(const std::string& op) {
    return op == "minimize" || op == "toggleMaximize" || op == "close" || op == "startDrag" ||
           op == "pickFrpc";
}

Result<std::filesystem::path> find_page_dir() {
    std::vector<std::filesystem::path> candidates;
    if (auto exe = platform::executable_path()) {
        const auto bin = exe->parent_path();
        candidates.push_back(bin / "ui");
        candidates.push_back(bin.parent_path() / "share" / "tovra" / "ui");
    }
    if (const std::string dev = build::kDevSourceDir; !dev.empty())
        candidates.push_back(platform::path_from_utf8(dev) / "ui" / "dist");
    std::error_code ec;
    for (const auto& dir : candidates)
        if (std::filesystem::is_regular_file(dir / "index.html", ec)) return dir;
    return fail("找不到界面文件：程序旁没有 ui 文件夹");
}

// True for an origin on this machine: another program's port, whatever the platform's address.
bool loopback_origin(const std::string& origin) {
    const auto scheme_end = origin.find("://");
    std::string host = lower(origin.substr(scheme_end == std::string::npos ? 0 : scheme_end + 3));
    if (host.rfind('[', 0) == 0) return host.rfind("[::1]", 0) == 0;
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.ends_with(".localhost") || host.rfind("127.", 0) == 0 ||
           host == "0.0.0.0" || host.empty();
}

std::string console_content_policy(const std::vector<std::string>& image_origins) {
    std::string images = "'self' data:";
    // No request of the page may reach another port of this machine: a listener there could be
    // anyone's. Announcement images come only from the operator's own (remote) origin.
    for (const auto& origin : image_origins)
        if (!origin.empty() && !loopback_origin(origin)) images += " " + origin;
    // Styles allow inline attributes: the sanitised announcement markdown and the page's
    // animations set them. Scripts come from the page's own files only.
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " +
           images +
           "; connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'";
}

std::string default_platform_origin() {
    const std::string base = build::kDefaultApiBase;
    const auto scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return {};
    const auto path_start = base.find('/', scheme_end + 3);
    return base.substr(0, path_start);
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
    // The length is no secret (the console's secret has a fixed one); the contents are compared
    // in full whatever the first difference.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace tovra
