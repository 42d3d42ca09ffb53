// The HTTP exchange on libcurl, for the operator's platform.
//
// libcurl is loaded when an exchange begins and let go when the last one ends. The desktop host
// lives in the tray all day and speaks to the platform a few times a day, while libcurl brings
// TLS, Kerberos, LDAP and other protocol libraries worth some 5 MiB resident (OpenSSL and p11-kit
// stay once loaded: they refuse to be unloaded). Loading takes about 4 ms. Nothing of libcurl
// outlives an exchange: its threaded resolver is joined when its handle is cleaned up.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "platform/http.hpp"
#include "platform/proxy_env.hpp"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer (GCC 12's) crashes in its leak check at exit once a library with thread-local
// storage (GnuTLS, here) has been unloaded, unless it leaves __tls_get_addr alone. Only the
// sanitised builds that the tests use see this.
extern "C" const char* __lsan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

namespace tovra::http {
namespace {

using Clock = std::chrono::steady_clock;

// The part of libcurl this backend calls, looked up in the loaded library.
struct Curl {
    void* library = nullptr;
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_global_cleanup) global_cleanup = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// Loading and unloading take turns under this lock, so libcurl's global set-up and clean-up
// never overlap; the loader counts its own references when one load begins as another ends.
std::mutex& curl_lock() {
    static std::mutex lock;
    return lock;
}

void unload(Curl* curl) {
    {
        std::lock_guard hold(curl_lock());
        curl->global_cleanup();
        dlclose(curl->library);
    }
    delete curl;
}

// The loaded library, shared by every exchange under way; unloaded when the last one ends.
Result<std::shared_ptr<const Curl>> load_curl() {
    static std::weak_ptr<const Curl> current;
    std::lock_guard hold(curl_lock());
    if (auto shared = current.lock()) return std::shared_ptr<const Curl>(std::move(shared));

    auto curl = std::make_unique<Curl>();
    curl->library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (curl->library == nullptr) {
        const char* why = dlerror();
        return fail(std::string("cannot load libcurl: ") + (why ? why : "unknown error"));
    }
    bool found = true;
    auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(curl->library, name));
        found = found && fn != nullptr;
    };
    bind(curl->global_init, "curl_global_init");
    bind(curl->global_cleanup, "curl_global_cleanup");
    bind(curl->easy_init, "curl_easy_init");
    bind(curl->easy_cleanup, "curl_easy_cleanup");
    bind(curl->easy_reset, "curl_easy_reset");
    bind(curl->easy_setopt, "curl_easy_setopt");
    bind(curl->easy_perform, "curl_easy_perform");
    bind(curl->easy_strerror, "curl_easy_strerror");
    bind(curl->slist_append, "curl_slist_append");
    bind(curl->slist_free_all, "curl_slist_free_all");
    bind(curl->url, "curl_url");
    bind(curl->url_set, "curl_url_set");
    bind(curl->url_get, "curl_url_get");
    bind(curl->url_cleanup, "curl_url_cleanup");
    bind(curl->url_strerror, "curl_url_strerror");
    bind(curl->free, "curl_free");
    if (!found || curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        dlclose(curl->library);
        return fail(found ? "failed to initialise libcurl" : "this libcurl is too old");
    }
    std::shared_ptr<const Curl> shared(curl.release(),
                                       [](const Curl* c) { unload(const_cast<Curl*>(c)); });
    current = shared;
    return shared;
}

struct Transfer {
    const ReplyHandlers* handlers = nullptr;
    std::chrono::seconds timeout{};
    std::chrono::seconds deadline{};
    Clock::time_point started;
    Clock::time_point last_activity;
    ReplyHead pending;
    bool head_done = false;
    bool stopped = false;
    bool timed_out = false;
    bool past_deadline = false;

    void touch() { last_activity = Clock::now(); }

    bool deliver_head() {
        head_done = true;
        touch();  // from here the time-out bounds each body read
        if (handlers->on_head && !handlers->on_head(pending)) stopped = true;
        return !stopped;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Header lines do not restart the clock: the time-out bounds the whole head, so a server
    // trickling one header line at a time cannot hold the caller forever.
    if (std::uint16_t status = status_of_line(line); status != 0) {
        // A new header block: after an interim 1xx reply the final one follows.
        t->pending = ReplyHead{status, {}};
        return n;
    }
    if (line.empty()) {
        // End of a header block; interim replies (100 Continue and the like) are not the reply.
        if (t->pending.status >= 200 && !t->head_done && !t->deliver_head()) return 0;
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::to_lower_ascii(line.substr(0, colon)) == "content-type") {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        t->pending.content_type = std::string(value);
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->head_done && !t->deliver_head()) return 0;
    t->touch();
    std::string_view rest(data, n);
    while (!rest.empty()) {
        const std::size_t len = std::min(rest.size(), kMaxPiece);
        if (t->handlers->on_piece && !t->handlers->on_piece(rest.substr(0, len))) {
            t->stopped = true;
            return 0;
        }
        rest.remove_prefix(len);
    }
    return n;
}

// Called at least once a second while the transfer runs, also when nothing arrives; a plain
// total time-out would cut off a large download that is still making progress.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->handlers->cancelled && t->handlers->cancelled()) {
        t->stopped = true;
        return 1;
    }
    const auto now = Clock::now();
    if (now - t->last_activity >= t->timeout) {
        t->timed_out = true;
        return 1;
    }
    if (t->deadline.count() > 0 && now - t->started >= t->deadline) {
        t->past_deadline = true;
        return 1;
    }
    return 0;
}

struct SlistDeleter {
    const Curl* curl;
    void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
struct UrlDeleter {
    const Curl* curl;
    void operator()(CURLU* u) const { curl->url_cleanup(u); }
};

class CurlClient final : public Client {
  public:
    CurlClient(std::shared_ptr<const Curl> curl, CURL* easy, const Settings& settings)
        : curl_(std::move(curl)), easy_(easy), settings_(settings) {}
    ~CurlClient() override { curl_->easy_cleanup(easy_); }
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

  protected:
    Outcome perform_checked(const Request& request, const ReplyHandlers& handlers) override;

  private:
    // Declared first so that it goes last: the handle is cleaned up before the library may go.
    std::shared_ptr<const Curl> curl_;
    CURL* easy_;
    Settings settings_;
};

Outcome CurlClient::perform_checked(const Request& request, const ReplyHandlers& handlers) {
    const Curl& c = *curl_;
    // Parse the URL ourselves without guessing a scheme: a base without one, an empty base or
    // one with spaces fails here, before anything is sent.
    std::unique_ptr<CURLU, UrlDeleter> url(c.url(), UrlDeleter{&c});
    if (!url) return {Outcome::Kind::NoReply, "out of memory"};
    if (CURLUcode uc = c.url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK)
        return {Outcome::Kind::NoReply, std::string("invalid URL: ") + c.url_strerror(uc)};
    char* scheme_raw = nullptr;
    std::string scheme;
    if (c.url_get(url.get(), CURLUPART_SCHEME, &scheme_raw, 0) == CURLUE_OK) {
        scheme = text::to_lower_ascii(scheme_raw);
        c.free(scheme_raw);
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&c});
    auto add_header = [&](const std::string& h) {
        headers.reset(c.slist_append(headers.release(), h.c_str()));
    };
    // "Name;" is libcurl's way to send a header with an empty value.
    for (const auto& [name, value] : request.headers)
        add_header(value.empty() ? name + ";" : name + ": " + value);
    if (request.json_body) add_header("Content-Type: application/json");
    // No "Expect: 100-continue" round trip: some servers never answer it.
    add_header("Expect:");
    if (!headers) return {Outcome::Kind::NoReply, "out of memory"};

    long end_by_ms = 0;  // 0: no shared end
    if (settings_.end_by) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*settings_.end_by - Clock::now());
        if (left.count() <= 0) return {Outcome::Kind::NoReply, "the time allowed has passed"};
        end_by_ms = static_cast<long>(std::min<std::int64_t>(left.count(), 0x7fffffff));
    }

    Transfer t;
    t.handlers = &handlers;
    t.timeout = settings_.timeout;
    t.deadline = settings_.deadline;
    t.touch();
    t.started = t.last_activity;

    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy_;
    c.easy_reset(e);
    c.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    c.easy_setopt(e, CURLOPT_CURLU, url.get());
    c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxPiece));
    // libcurl's own timer, unlike the progress check below, strikes to the millisecond and also
    // during name resolution and connecting.
    if (end_by_ms > 0) c.easy_setopt(e, CURLOPT_TIMEOUT_MS, end_by_ms);
    if (request.basic_auth) {
        c.easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        c.easy_setopt(e, CURLOPT_USERNAME, request.basic_auth->user.c_str());
        c.easy_setopt(e, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }

    // An explicit proxy (even an empty one) stops libcurl from consulting the environment on
    // its own, so only the rule below decides.
    if (settings_.bypass_proxy) {
        c.easy_setopt(e, CURLOPT_PROXY, "");
        c.easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else {
        ProxyChoice choice = proxy_from_environment(scheme);
        c.easy_setopt(e, CURLOPT_PROXY, choice.proxy.c_str());
        c.easy_setopt(e, CURLOPT_NOPROXY, choice.no_proxy.c_str());
    }

    if (request.method == Method::Post) {
        // The body must stay alive until the transfer ends: point into the request itself.
        const char* body = request.json_body ? request.json_body->c_str() : "";
        const std::size_t size = request.json_body ? request.json_body->size() : 0;
        c.easy_setopt(e, CURLOPT_POST, 1L);
        c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        c.easy_setopt(e, CURLOPT_POSTFIELDS, body);
    } else {
        c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    c.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(e, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(e, CURLOPT_WRITEDATA, &t);
    c.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    c.easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    const CURLcode rc = c.easy_perform(e);
    // The slist, URL handle and body outlive the transfer; drop the easy handle's references.
    c.easy_reset(e);

    if (t.stopped) return {Outcome::Kind::Stopped, {}};
    if (rc == CURLE_OK) {
        if (!t.head_done) {
            // A reply without any body bytes still passed its headers through on_header; this
            // only guards against a server that ended without the blank line.
            if (!t.deliver_head()) return {Outcome::Kind::Stopped, {}};
        }
        return {Outcome::Kind::Complete, {}};
    }
    std::string cause;
    if (t.past_deadline) {
        cause =
            "no complete reply within " + std::to_string(settings_.deadline.count()) + " seconds";
    } else if (t.timed_out) {
        cause = t.head_done ? "no data received for " : "no reply received within ";
        cause += std::to_string(settings_.timeout.count()) + " seconds";
    } else {
        cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(c.easy_strerror(rc));
    }
    return {t.head_done ? Outcome::Kind::BodyFailed : Outcome::Kind::NoReply, std::move(cause),
            t.past_deadline || t.timed_out};
}

}  // namespace

Result<std::unique_ptr<Client>> make_client(const Settings& settings) {
    TOVRA_TRY_ASSIGN(auto curl, load_curl());
    CURL* easy = curl->easy_init();
    if (easy == nullptr) return fail("failed to initialise libcurl");
    return std::unique_ptr<Client>(std::make_unique<CurlClient>(std::move(curl), easy, settings));
}

}  // namespace tovra::http
