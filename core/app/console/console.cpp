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

constexpr const char* kCookieName = "tovra_console";
// A page that is reloaded opens a new stream before the old one notices it is gone; a few more
// are allowed, but not so many that the streams hold every request thread.
constexpr std::size_t kMaxStreams = 4;
constexpr std::size_t kRequestThreads = 12;
constexpr std::size_t kMaxRequestBody = 8u << 20;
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

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        const auto first = part.find_first_not_of(' ');
        part = first == std::string::npos ? "" : part.substr(first);
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
            part[name.size()] == '=')
            return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return {};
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
    Impl() : secret_(random_credential() + random_credential()) {}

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

        server_.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
        // The port is this console's alone: no second server may share it (the library's
        // default on POSIX lets another of the user's programs bind it too and take requests).
        server_.set_socket_options(
            [](socket_t sock) { exclusive_port(static_cast<std::intptr_t>(sock)); });
        server_.set_payload_max_length(kMaxRequestBody);
        server_.set_default_headers({
            {"Content-Security-Policy", console_content_policy(settings.image_origins)},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Cache-Control", "no-store"},
        });
        server_.set_pre_routing_handler([this](const httplib::Request& req,
                                               httplib::Response& res) { return guard(req, res); });
        server_.Post("/api/invoke", [this](const httplib::Request& req, httplib::Response& res) {
            invoke(req, res);
        });
        server_.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            stream(req, res);
        });
        server_.Post("/api/view", [this](const httplib::Request& req, httplib::Response& res) {
            view(req, res);
        });
        server_.Get("/api/console", [this](const httplib::Request&, httplib::Response& res) {
            const char* frame = window_op_ ? "page" : "browser";
            res.set_content(json{{"os", os_type_}, {"frame", frame}}.dump(), "application/json");
        });
        server_.Post("/api/window", [this](const httplib::Request& req, httplib::Response& res) {
            window(req, res);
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
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the server runs would be lost and leave it serving for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    }

    void stop() {
        if (stopped_.exchange(true)) return;
        hub_.close_all();
        if (listener_.joinable()) {
            server_.stop();
            listener_.join();
        }
        if (executor_) executor_->stop(std::chrono::seconds(5));
    }

    EventSink& events() { return hub_; }
    void end_streams() { hub_.end_streams(); }
    void submit(const std::string& cmd, const std::string& args_json) {
        if (executor_ && !stopped_.load()) executor_->submit(cmd, args_json, [](const Answer&) {});
    }
    int port() const { return port_; }
    const std::string& secret() const { return secret_; }

  private:
    bool own_host(const std::string& host) const {
        return host == own_hosts_[0] || lower(host) == own_hosts_[1];
    }
    bool own_origin(const std::string& origin) const {
        return origin == "http://" + own_hosts_[0] || lower(origin) == "http://" + own_hosts_[1];
    }

    httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
        using Handled = httplib::Server::HandlerResponse;
        // A foreign name resolving to loopback (DNS rebinding) would otherwise be same-origin
        // with the console for the browser.
        if (!own_host(req.get_header_value("Host"))) {
            refuse(res, 403, "拒绝：主机名不符");
            return Handled::Handled;
        }
        if (req.path == "/" && req.has_param("k")) {
            if (!equal_in_constant_time(req.get_param_value("k"), secret_)) {
                refuse(res, 403, "拒绝：密钥不符");
                return Handled::Handled;
            }
            // The secret leaves the address bar and the history; the cookie is sent to this
            // origin only and is out of reach of scripts.
            res.set_header("Set-Cookie", std::string(kCookieName) + "=" + secret_ +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            res.set_redirect("/", 303);
            return Handled::Handled;
        }
        std::string presented = cookie_value(req, kCookieName);
        const bool by_cookie = !presented.empty();
        if (!by_cookie) {
            const std::string auth = req.get_header_value("Authorization");
            const std::string scheme = "Bearer ";
            if (auth.size() > scheme.size() && lower(auth.substr(0, scheme.size())) == "bearer ")
                presented = auth.substr(scheme.size());
        }
        if (presented.empty()) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401, "需要控制台密钥：请用启动时给出的完整地址打开");
            return Handled::Handled;
        }
        if (!equal_in_constant_time(presented, secret_)) {
            refuse(res, 403, "拒绝：密钥不符");
            return Handled::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            // A browser always names the page that sends a POST; a cookie sent on behalf of a
            // foreign page must not act. A bearer client (a script) may send none.
            const bool has_origin = req.has_header("Origin");
            if (has_origin ? !own_origin(req.get_header_value("Origin")) : by_cookie) {
                refuse(res, 403, "拒绝：来源不符");
                return Handled::Handled;
            }
        }
        return Handled::Unhandled;
    }

    void invoke(const httplib::Request& req, httplib::Response& res) {
        Answer answer;
        auto request = read_request(req.body, *table_);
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
    void window(const httplib::Request& req, httplib::Response& res) {
        if (!window_op_) {
            refuse(res, 404, "这个窗口没有自绘的边框");
            return;
        }
        auto body = json::parse(req.body, nullptr, false);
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
    void view(const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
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

    const std::string secret_;
    std::map<std::string, PageFile> page_;
    std::string os_type_;
    std::function<void(const std::string&)> window_op_;
    const CommandTable* table_ = nullptr;
    std::unique_ptr<CommandExecutor> executor_;
    StreamHub hub_;
    httplib::Server server_;
    std::thread listener_;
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
std::string Console::window_url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/?k=" + secret();
}

bool is_window_op(const std::string& op) {
    return op == "minimize" || op == "toggleMaximize" || op == "close" || op == "startDrag";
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

std::string console_content_policy(const std::vector<std::string>& image_origins) {
    std::string images = "'self' data:";
    for (const auto& origin : image_origins)
        if (!origin.empty()) images += " " + origin;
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
