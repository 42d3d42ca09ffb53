/*
 * Runs a small loopback HTTP server that leases tunnel ports, answers update checks and serves
 * announcements and installers. Platform::start builds a DemoPlatform, whose start() loads the
 * files, registers the routes, binds the port, starts the server thread and then, if a program is
 * given, frps. The token-guarded API handlers create, bind and release leases; frps calls back on
 * the unguarded hook, which accepts or refuses a tcp or udp proxy by looking at those same leases.
 * One mutex guards the leases, the id counter and the request record, and each lease change goes
 * through keep() before the client hears of success.
 */
#include "demo_platform.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/build_config.hpp"
#include "base/json_strict.hpp"
#include "cloud/wire.hpp"
#include "frps_listener.hpp"
#include "frps_server.hpp"
#include "platform/files.hpp"

namespace tovra::demo {
namespace {

// Used both for the route registered in start() and for the path handed to frps in start_frps();
// the two have to agree or the hook is not reached.
constexpr const char* kNewProxyPath = "/frps/new-proxy";
constexpr const char* kStateFileName = "leases.json";
// new_lease_id() writes this prefix and lease_number() reads it back. Changing it would make ids
// already in a state file unreadable as numbers, so they would no longer push the counter forward.
constexpr std::string_view kLeaseIdPrefix = "lease-";

// The number in an id this platform made ("lease-7" -> 7); nullopt for any other id.
std::optional<std::uint64_t> lease_number(std::string_view id) {
    // An id shorter than the prefix is refused here too, since substr then yields the shorter
    // text. After the prefix the digits must run to the very end: "lease-" and "lease-7x" both
    // give nullopt, as does a number too large for 64 bits.
    if (id.substr(0, kLeaseIdPrefix.size()) != kLeaseIdPrefix) return std::nullopt;
    id.remove_prefix(kLeaseIdPrefix.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return n;
}

// The parsed form serves for filtering, ordering and finding a release, while the raw form is what
// the update answer sends, so fields the parser does not keep still reach the client.
struct Release {
    json raw;  // served as given
    ReleaseWire wire;
};

// Parses into a wider type first, so 70000 is seen as out of range and refused instead of wrapping
// to 4464. Empty text and trailing characters are refused as well, but 0 passes; callers that
// cannot use 0 check for it themselves.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Dotted versions compared part by part, numerically where both parts are numbers.
int compare_versions(std::string_view a, std::string_view b) {
    // Takes the text up to the next '.', '-' or '+' and moves the view past that separator. Once
    // the view is used up it keeps returning empty parts, which lets the loop below run until the
    // longer version is finished.
    auto next = [](std::string_view& s) {
        const std::size_t cut = s.find_first_of(".-+");
        std::string_view part = s.substr(0, cut);
        s = cut == std::string_view::npos ? std::string_view() : s.substr(cut + 1);
        return part;
    };
    while (!a.empty() || !b.empty()) {
        std::string_view pa = next(a);
        std::string_view pb = next(b);
        unsigned long na = 0;
        unsigned long nb = 0;
        const bool numa =
            !pa.empty() &&
            std::from_chars(pa.data(), pa.data() + pa.size(), na).ptr == pa.data() + pa.size();
        const bool numb =
            !pb.empty() &&
            std::from_chars(pb.data(), pb.data() + pb.size(), nb).ptr == pb.data() + pb.size();
        // Numeric comparison ranks 1.10 above 1.9, where text would put it below. If either part
        // is not a number both are compared as text, and a missing part is empty text, so 1.2
        // ranks below 1.2.0.
        if (numa && numb) {
            if (na != nb) return na < nb ? -1 : 1;
        } else if (pa != pb) {
            return pa < pb ? -1 : 1;
        }
    }
    return 0;
}

// Refuses the empty name, the two dot names and both kinds of slash, so that joining the result to
// a folder names an entry directly inside that folder.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos;
}

void reply_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

void reply_json(httplib::Response& res, const ordered_json& value) {
    res.status = 200;
    res.set_content(dump_compact(value), "application/json");
}

class DemoPlatform final : public Platform {
  public:
    explicit DemoPlatform(Options options) : opts_(std::move(options)) {}
    // A std::thread destroyed while still joinable ends the process, so the destructor goes
    // through stop() as well. This also cleans up after a start() that failed halfway.
    ~DemoPlatform() override { stop(); }
    DemoPlatform(const DemoPlatform&) = delete;
    DemoPlatform& operator=(const DemoPlatform&) = delete;

    Status load_data();
    Status load_state();
    Status start();

    std::uint16_t port() const override { return port_; }
    // With a real frps the port is the configured one, because frps_ is opened only when no frps
    // program is given. The result is 0 when neither is present.
    std::uint16_t frps_port() const override {
        if (frps_server_) return opts_.frps_port;
        return frps_ ? frps_->port() : 0;
    }
    std::string base_url() const override {
        const bool v6 = opts_.host.find(':') != std::string::npos;
        return "http://" + (v6 ? "[" + opts_.host + "]" : opts_.host) + ":" + std::to_string(port_);
    }
    // Returns a copy made under the lock, because server threads may append to the record while
    // the caller reads it.
    std::vector<SeenRequest> requests() const override {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::vector<Lease> leases() const override {
        std::lock_guard lock(mu_);
        return leases_;
    }
    std::uint32_t frps_pid() const override { return frps_server_ ? frps_server_->pid() : 0; }
    void stop_frps() override {
        if (frps_server_) frps_server_->stop();
    }
    Status resume_frps() override {
        if (!frps_server_) return fail("no frps is run by this platform");
        return frps_server_->resume();
    }
    // Can be called more than once, for instance explicitly and then from the destructor: the
    // thread is joined only while it is joinable, and both frps members may be null. The join
    // comes before the members are destroyed, since the server thread uses them.
    void stop() override {
        // frps first: it may still be asking the platform about a proxy.
        if (frps_server_) frps_server_->stop();
        server_.stop();
        if (thread_.joinable()) thread_.join();
        if (frps_) frps_->stop();
    }

  private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Every route records the request and checks the token before its own work.
    Handler guarded(Handler inner);

    void allocate(const httplib::Request& req, httplib::Response& res);
    void release(const httplib::Request& req, httplib::Response& res);
    void bind(const httplib::Request& req, httplib::Response& res);
    void update_check(const httplib::Request& req, httplib::Response& res);
    void download(const httplib::Request& req, httplib::Response& res);
    void new_proxy(const httplib::Request& req, httplib::Response& res);
    Status start_frps();

    // Both lookups need mu_ held, and the pointer they return points into leases_. It is good only
    // until that vector is changed or replaced, which includes the rollback in keep().
    Lease* find_lease(const std::string& id);
    Lease* lease_on_port(std::uint16_t port);
    std::string new_lease_id();
    // Called with mu_ held after a change to the leases: writes them to the state folder, or puts
    // the earlier leases back and returns the reason when that fails, so what a client was told
    // always matches what a restart finds.
    Status keep(std::vector<Lease> before, std::uint64_t next_before);

    // Not changed after construction, so handlers read it without taking mu_.
    Options opts_;
    httplib::Server server_;
    std::thread thread_;
    std::unique_ptr<FrpsListener> frps_;
    std::unique_ptr<FrpsServer> frps_server_;
    std::uint16_t port_ = 0;

    // Guards seen_, leases_ and next_lease_ once the server thread runs; it is mutable so the
    // const accessors can lock it. It is not recursive, so code that already holds it must not
    // call an accessor or handler that locks it again.
    mutable std::mutex mu_;
    std::vector<SeenRequest> seen_;
    std::vector<Lease> leases_;
    // The number for the next id. It is not lowered when a lease is released, so a released id
    // does not come back to another tunnel; only the rollback of a failed write sets it back.
    std::uint64_t next_lease_ = 1;
    // This and releases_ are filled by load_data() before the server thread exists and only read
    // afterwards, which is why the handlers use them without the lock. Changing them while serving
    // would need mu_.
    json announcements_ = json::array();
    std::vector<Release> releases_;
};

// Without a data file the announcements stay an empty array and there are no releases, which is
// not an error.
Status DemoPlatform::load_data() {
    if (opts_.data_file.empty()) return {};
    auto text = platform::read_file(opts_.data_file);
    if (!text) return fail("data file " + opts_.data_file.string() + ": " + text.error());
    auto value = parse_json_strict(*text);
    if (!value) return fail("data file " + opts_.data_file.string() + ": " + value.error());
    if (!value->is_object()) return fail("data file: expected an object");
    if (auto it = value->find("announcements"); it != value->end()) {
        // Checked with the client's own reader, so the demo never serves what the client refuses.
        auto list = parse_announcements(it->dump());
        if (!list) return fail("data file: announcements: " + list.error());
        // The parsed list was needed only for the check; the JSON is kept in the form it was
        // given.
        announcements_ = *it;
    }
    if (auto it = value->find("releases"); it != value->end()) {
        if (!it->is_array()) return fail("data file: releases: expected an array");
        for (const json& raw : *it) {
            // Each release is wrapped in a made-up update answer, so the parser for whole answers
            // can be used on a single entry and yields the wire form.
            json probe = {{"update_available", true}, {"current_version", ""}, {"latest", raw}};
            auto check = parse_update_check(probe.dump());
            if (!check || !check->latest) return fail("data file: releases: " + check.error());
            releases_.push_back({raw, *check->latest});
        }
    }
    return {};
}

// With no state folder the leases live in memory only and start out empty. A state file that does
// not exist yet counts as a first run, while one that cannot be read or parsed stops the start, so
// existing leases are not silently replaced by an empty list.
Status DemoPlatform::load_state() {
    if (opts_.state_dir.empty()) return {};
    if (Status st = platform::create_directories(opts_.state_dir); !st)
        return fail("state folder " + opts_.state_dir.string() + ": " + st.error());
    const std::filesystem::path file = opts_.state_dir / kStateFileName;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    auto text = platform::read_file(file);
    if (!text) return fail("state file " + file.string() + ": " + text.error());
    auto value = parse_json_strict(*text);
    if (!value) return fail("state file " + file.string() + ": " + value.error());
    RecordReader top(*value, {"next_lease", "leases"});
    // A stored 0 is raised to 1, and a missing value also gives 1.
    next_lease_ = std::max<std::uint64_t>(1, top.optional_u64("next_lease", 1));
    const json* list = top.find("leases");
    // Checks for an earlier error first, so that the first reason is the one reported. The return
    // below also guarantees that list is not null when the loop dereferences it.
    if (top.ok() && (list == nullptr || !list->is_array()))
        top.set_error("leases: expected an array");
    if (!top.ok()) return fail("state file " + file.string() + ": " + top.error());
    // The counter follows the leases found here: with next_lease 3 and an entry "lease-7", the
    // next id made is lease-8.
    for (const json& item : *list) {
        RecordReader r(item, {"lease_id", "port", "client_id", "proxy_name", "protocol", "bound"});
        Lease lease;
        lease.id = r.required_string("lease_id");
        lease.port = r.required_u16("port");
        lease.client_id = r.optional_string("client_id", "");
        lease.proxy_name = r.optional_string("proxy_name", "");
        lease.protocol = r.optional_string("protocol", "");
        lease.bound = r.optional_bool("bound", false);
        if (!r.ok()) return fail("state file " + file.string() + ": leases: " + r.error());
        // Even a hand-edited file cannot make the next id one that is already given out.
        if (auto n = lease_number(lease.id)) next_lease_ = std::max(next_lease_, *n + 1);
        leases_.push_back(std::move(lease));
    }
    return {};
}

std::string DemoPlatform::new_lease_id() {
    return std::string(kLeaseIdPrefix) + std::to_string(next_lease_++);
}

// Rewrites the complete file from leases_ and next_lease_ on each call. Callers copy the old
// leases and counter before changing anything and pass them in; without a state folder the call
// succeeds at once and the change stands in memory.
Status DemoPlatform::keep(std::vector<Lease> before, std::uint64_t next_before) {
    if (opts_.state_dir.empty()) return {};
    ordered_json list = ordered_json::array();
    for (const Lease& l : leases_) {
        ordered_json item = ordered_json::object();
        item["lease_id"] = l.id;
        item["port"] = l.port;
        item["client_id"] = l.client_id;
        item["proxy_name"] = l.proxy_name;
        item["protocol"] = l.protocol;
        item["bound"] = l.bound;
        list.push_back(std::move(item));
    }
    ordered_json state = ordered_json::object();
    state["next_lease"] = next_lease_;
    state["leases"] = std::move(list);
    Status st = platform::write_file_atomic(opts_.state_dir / kStateFileName, state.dump(2) + "\n");
    if (!st) {
        // Replacing the vector invalidates any Lease pointer a caller still has, so callers must
        // not use one after keep().
        leases_ = std::move(before);
        next_lease_ = next_before;
        return fail("cannot keep the leases: " + st.error());
    }
    return {};
}

DemoPlatform::Handler DemoPlatform::guarded(Handler inner) {
    // The wrapped handler is moved into the closure, which owns it for as long as the server keeps
    // the route.
    return [this, inner = std::move(inner)](const httplib::Request& req, httplib::Response& res) {
        SeenRequest seen;
        seen.method = req.method;
        seen.target = req.target;
        seen.has_token = req.has_header("X-API-Token");
        seen.token = req.get_header_value("X-API-Token");
        seen.content_type = req.get_header_value("Content-Type");
        seen.has_user_agent = req.has_header("User-Agent");
        seen.body = req.body;
        {
            // The lock covers only the append. It must be released before the inner handler runs,
            // because the lease handlers take the same mutex and would deadlock.
            std::lock_guard lock(mu_);
            seen_.push_back(std::move(seen));
        }
        // The check comes after the recording, so requests refused with 401 also show up in
        // requests().
        if (req.get_header_value("X-API-Token") != opts_.token) {
            reply_text(res, 401, "invalid X-API-Token");
            return;
        }
        inner(req, res);
    };
}

Lease* DemoPlatform::find_lease(const std::string& id) {
    auto it =
        std::find_if(leases_.begin(), leases_.end(), [&](const Lease& l) { return l.id == id; });
    return it == leases_.end() ? nullptr : &*it;
}

Lease* DemoPlatform::lease_on_port(std::uint16_t port) {
    auto it = std::find_if(leases_.begin(), leases_.end(),
                           [&](const Lease& l) { return l.port == port; });
    return it == leases_.end() ? nullptr : &*it;
}

// Hands out the lowest free port of the range. The body is read before the lock is taken, so a
// malformed request changes nothing and does not hold up others; a full range is answered with
// 409.
void DemoPlatform::allocate(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json_strict(req.body);
    if (!body) return reply_text(res, 400, "bad request: " + body.error());
    RecordReader r(*body, {"client_id", "device_label", "protocol", "proxy_name"});
    Lease lease;
    lease.client_id = r.required_string("client_id");
    (void)r.required_string("device_label");
    lease.protocol = r.required_string("protocol");
    lease.proxy_name = r.required_string("proxy_name");
    if (!r.ok()) return reply_text(res, 400, "bad request: " + r.error());

    std::lock_guard lock(mu_);
    // The counter is wider than a port on purpose: with lease_last at 65535 a 16-bit counter would
    // wrap to 0 and the loop would not end.
    for (unsigned p = opts_.lease_first; p <= opts_.lease_last; ++p) {
        if (lease_on_port(static_cast<std::uint16_t>(p)) != nullptr) continue;
        // Both copies have to be taken before new_lease_id() advances the counter and the lease is
        // added, otherwise a failed write could not be undone.
        auto before = leases_;
        const auto next_before = next_lease_;
        lease.port = static_cast<std::uint16_t>(p);
        lease.id = new_lease_id();
        // Copied rather than moved, because the answer below is still built from this local lease.
        leases_.push_back(lease);
        if (Status st = keep(std::move(before), next_before); !st)
            return reply_text(res, 500, st.error());
        ordered_json wire = ordered_json::object();
        wire["lease_id"] = lease.id;
        wire["port"] = lease.port;
        wire["protocol"] = lease.protocol;
        wire["server_addr"] = opts_.host;
        wire["server_port"] = frps_port();
        wire["proxy_name"] = lease.proxy_name;
        wire["status"] = "active";
        return reply_json(res, wire);
    }
    reply_text(res, 409,
               "no free port in " + std::to_string(opts_.lease_first) + "-" +
                   std::to_string(opts_.lease_last));
}

void DemoPlatform::release(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json_strict(req.body);
    if (!body) return reply_text(res, 400, "bad request: " + body.error());
    RecordReader r(*body, {"client_id", "lease_id", "port", "proxy_name"});
    const std::optional<std::string> id = r.nullable_string("lease_id");
    const std::uint16_t port = r.required_u16("port");
    if (!r.ok()) return reply_text(res, 400, "bad request: " + r.error());

    std::lock_guard lock(mu_);
    // An id, when given, decides alone: if it is unknown the port is not tried instead. Only a
    // null id falls back to the port.
    Lease* lease = id ? find_lease(*id) : lease_on_port(port);
    // Releasing a lease that is not there is no error; the client gets status 200 with released
    // false, so a repeated release does no harm.
    const bool released = lease != nullptr;
    if (lease != nullptr) {
        auto before = leases_;
        // Subtracting the start of the vector turns the pointer into an index for erase: a pointer
        // to the third lease gives 2.
        leases_.erase(leases_.begin() + (lease - leases_.data()));
        // A release leaves the counter alone, so its current value is also the one to restore.
        if (Status st = keep(std::move(before), next_lease_); !st)
            return reply_text(res, 500, st.error());
    }
    reply_json(res, ordered_json{{"released", released}});
}

// Marks a known lease as bound, or registers the port again when the id is unknown or null.
// Refusals in the second case come before any change, so only a failed keep() needs the earlier
// state.
void DemoPlatform::bind(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json_strict(req.body);
    if (!body) return reply_text(res, 400, "bad request: " + body.error());
    RecordReader r(*body, {"client_id", "device_label", "lease_id", "port", "proxy_name"});
    const std::string client_id = r.required_string("client_id");
    const std::optional<std::string> id = r.nullable_string("lease_id");
    const std::uint16_t port = r.required_u16("port");
    const std::string name = r.required_string("proxy_name");
    if (!r.ok()) return reply_text(res, 400, "bad request: " + r.error());

    std::lock_guard lock(mu_);
    auto before = leases_;
    const auto next_before = next_lease_;
    if (Lease* lease = id ? find_lease(*id) : nullptr; lease != nullptr) {
        lease->bound = true;
        // The tunnel may have been renamed since the allocation; frps checks the current name.
        if (lease->client_id == client_id && !name.empty()) lease->proxy_name = name;
    } else {
        // A lease this platform does not know (kept in memory only and restarted, or its state
        // folder wiped): the client's binding re-registers its port so the demo does not hand
        // it to another tunnel, and the client's id is never handed out again.
        if (port < opts_.lease_first || port > opts_.lease_last)
            return reply_text(res, 404, "unknown lease");
        if (lease_on_port(port) != nullptr) return reply_text(res, 409, "port already leased");
        // An unknown "lease-12" raises the counter to at least 13. An id in another form leaves it
        // unchanged.
        if (auto n = id ? lease_number(*id) : std::nullopt)
            next_lease_ = std::max(next_lease_, *n + 1);
        // The id is new to the list, since the lookup above did not find it, and the port was just
        // checked to be free. The protocol stays empty because a bind request does not carry one.
        leases_.push_back({id ? *id : new_lease_id(), port, client_id, name, "", true});
    }
    if (Status st = keep(std::move(before), next_before); !st)
        return reply_text(res, 500, st.error());
    reply_json(res, ordered_json{{"bound", true}});
}

// Picks the highest published release that is newer than the client's version and fits its
// platform and channel. A client on 1.9 offered 1.2, 1.9 and 1.10 gets 1.10.
void DemoPlatform::update_check(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("current_version"))
        return reply_text(res, 400, "current_version is required");
    const std::string current = req.get_param_value("current_version");
    // A parameter that is absent reads as empty text, so such a client is offered only releases
    // that leave that field empty too. On the release's side an empty platform or channel fits
    // every client.
    const std::string platform = req.get_param_value("platform");
    const std::string channel = req.get_param_value("channel");

    const Release* best = nullptr;
    for (const Release& r : releases_) {
        if (!r.wire.published) continue;
        if (!r.wire.platform.empty() && r.wire.platform != platform) continue;
        if (!r.wire.channel.empty() && r.wire.channel != channel) continue;
        if (compare_versions(r.wire.version, current) <= 0) continue;
        // Strictly greater, so of two releases with equal versions the one earlier in the data
        // file wins. The pointer stays good because releases_ no longer changes while serving.
        if (best == nullptr || compare_versions(r.wire.version, best->wire.version) > 0) best = &r;
    }
    ordered_json answer = ordered_json::object();
    answer["update_available"] = best != nullptr;
    answer["current_version"] = current;
    // The raw release is turned into text and parsed again to get from the plain JSON type to the
    // ordered one.
    answer["latest"] = best ? ordered_json::parse(best->raw.dump()) : ordered_json(nullptr);
    answer["force_update"] = best ? best->wire.force_update : false;
    answer["message"] = best ? ordered_json(nullptr) : ordered_json("当前已是最新版本");
    reply_json(res, answer);
}

void DemoPlatform::download(const httplib::Request& req, httplib::Response& res) {
    std::int64_t id = 0;
    const std::string id_text = req.matches[1];
    std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    auto it = std::find_if(releases_.begin(), releases_.end(),
                           [&](const Release& r) { return r.wire.id == id; });
    if (it == releases_.end()) return reply_text(res, 404, "unknown release");
    // The name comes from the data file; refuse anything that would leave the files folder.
    if (opts_.files_dir.empty() || !is_plain_file_name(it->wire.file_name))
        return reply_text(res, 404, "installer not available");
    const std::filesystem::path path = opts_.files_dir / it->wire.file_name;
    // The provider below runs after this handler has returned, so the stream has to outlive it;
    // the shared pointer captured in the lambda keeps it open until the response is done.
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!*file || ec) return reply_text(res, 404, "installer not found");
    res.status = 200;
    // The server calls the provider repeatedly, moving the offset on by what was written, until
    // the announced size has been sent. A file of 150000 bytes goes out as 65536, 65536 and 18928.
    res.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buf[65536];
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
            const auto got = file->gcount();
            // Nothing read means the file no longer holds the bytes its size promised; returning
            // false aborts the transfer.
            if (got <= 0) return false;
            return sink.write(buf, static_cast<std::size_t>(got));
        });
}

// frps's server-plugin hook: asked before frps accepts a new proxy. A port proxy is accepted only
// on a port currently leased, and only under the name the lease was made for; the reason of a
// refusal reaches frpc's log as the proxy's start error.
void DemoPlatform::new_proxy(const httplib::Request& req, httplib::Response& res) {
    // Parsed without exceptions: malformed text gives a discarded value, which is not an object
    // and so ends in the 400 below.
    const json body = json::parse(req.body, nullptr, false);
    const json* content = nullptr;
    if (body.is_object()) {
        auto it = body.find("content");
        if (it != body.end() && it->is_object()) content = &*it;
    }
    if (content == nullptr) return reply_text(res, 400, "bad request: no content");
    const std::string type = content->value("proxy_type", std::string());
    const std::string name = content->value("proxy_name", std::string());
    ordered_json answer = ordered_json::object();
    // The default answer accepts the proxy with its settings unchanged. Types other than tcp and
    // udp take no leased port and get this answer without a lookup.
    answer["reject"] = false;
    answer["unchange"] = true;
    if (type == "tcp" || type == "udp") {
        // A parsed JSON integer counts as unsigned only when it is not negative, so a missing,
        // negative or textual port ends up as 0.
        const json port_value = content->value("remote_port", json(0));
        const unsigned port = port_value.is_number_unsigned() ? port_value.get<unsigned>() : 0;
        std::string reason;
        {
            std::lock_guard lock(mu_);
            // The range test has to come before the cast: 72536 would otherwise wrap to 7000 and
            // be judged by another tunnel's lease.
            const Lease* lease =
                port <= 65535 ? lease_on_port(static_cast<std::uint16_t>(port)) : nullptr;
            if (lease == nullptr)
                reason = "port " + std::to_string(port) + " is not leased";
            else if (!lease->proxy_name.empty() && lease->proxy_name != name)
                reason = "port " + std::to_string(port) + " is leased to another tunnel";
        }
        if (!reason.empty()) {
            // Built afresh, so the refusal does not carry the unchange field of the default
            // answer.
            answer = ordered_json::object();
            answer["reject"] = true;
            answer["reject_reason"] = reason;
        }
    }
    reply_json(res, answer);
}

// Must run after the port is bound, since frps is told to call back on port_. Its allowed range is
// the lease range, so frps and the platform work from the same limits.
Status DemoPlatform::start_frps() {
    FrpsSettings s;
    s.program = opts_.frps_bin;
    s.host = opts_.host;
    s.bind_port = opts_.frps_port;
    s.token = opts_.frps_token;
    s.allow_first = opts_.lease_first;
    s.allow_last = opts_.lease_last;
    s.vhost_http_port = opts_.vhost_http_port;
    s.plugin_port = port_;
    s.plugin_path = kNewProxyPath;
    TOVRA_TRY_ASSIGN(auto server, FrpsServer::start(s));
    frps_server_ = std::move(server);
    return {};
}

Status DemoPlatform::start() {
    // Checked here as well as in parse_arguments(), because a caller can fill in Options directly.
    // The same goes for the port range below.
    if (!is_loopback_literal(opts_.host))
        return fail("refusing to listen on " + opts_.host +
                    ": only loopback addresses are allowed");
    if (opts_.lease_first == 0 || opts_.lease_first > opts_.lease_last)
        return fail("invalid lease port range");
    // The files are loaded before the port is bound and the thread started, so a bad file fails
    // the start early and nothing else can touch the data yet.
    if (Status st = load_data(); !st) return st;
    if (Status st = load_state(); !st) return st;

    using namespace std::placeholders;
    // frps asks the proxy hook once per tunnel, one after another on a kept-alive connection;
    // with Nagle's delay each answer waited for the delayed acknowledgement (about 40 ms).
    server_.set_tcp_nodelay(true);
    server_.Post("/api/v1/ports/allocate",
                 guarded(std::bind(&DemoPlatform::allocate, this, _1, _2)));
    server_.Post("/api/v1/ports/release", guarded(std::bind(&DemoPlatform::release, this, _1, _2)));
    server_.Post("/api/v1/ports/bind", guarded(std::bind(&DemoPlatform::bind, this, _1, _2)));
    server_.Get("/api/v1/updates/check",
                guarded(std::bind(&DemoPlatform::update_check, this, _1, _2)));
    // The captured group reaches download() as matches[1]; the optional minus sign lets negative
    // release ids through.
    server_.Get(R"(/api/v1/updates/(-?\d+)/download)",
                guarded(std::bind(&DemoPlatform::download, this, _1, _2)));
    server_.Get("/api/v1/announcements/active",
                guarded([this](const httplib::Request&, httplib::Response& res) {
                    res.status = 200;
                    res.set_content(announcements_.dump(), "application/json; charset=utf-8");
                }));
    // frps sends no API token; the hook only answers whether a port is leased.
    server_.Post(kNewProxyPath, [this](const httplib::Request& req, httplib::Response& res) {
        new_proxy(req, res);
    });

    // Port 0 asks the system for any free port, and the number it chose is kept for port() and
    // base_url().
    if (opts_.port == 0) {
        const int bound = server_.bind_to_any_port(opts_.host);
        if (bound <= 0) return fail("cannot listen on " + opts_.host);
        port_ = static_cast<std::uint16_t>(bound);
    } else {
        if (!server_.bind_to_port(opts_.host, opts_.port))
            return fail("cannot listen on " + opts_.host + ":" + std::to_string(opts_.port) +
                        " (port in use?)");
        port_ = opts_.port;
    }
    if (opts_.frps_port != 0 && opts_.frps_bin.empty()) {
        TOVRA_TRY_ASSIGN(auto frps, FrpsListener::open(opts_.host, opts_.frps_port));
        frps_ = std::move(frps);
    }
    // Binding was done above on the caller's thread, so a port in use is reported by start()
    // itself and port_ is final before the thread runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running; wait for it, so a stop right after
    // the start cannot leave the thread listening forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The real frps asks the platform about every proxy, so it starts once the API answers.
    if (!opts_.frps_bin.empty()) {
        // The server thread is already running at this point, so a failure has to shut it down
        // before returning.
        if (Status st = start_frps(); !st) {
            stop();
            return st;
        }
    }
    return {};
}

}  // namespace

Options default_options() {
    Options o;
    o.token = build::kDefaultApiToken;
    return o;
}

bool is_loopback_literal(std::string_view host) {
    if (host == "::1" || host == "[::1]") return true;
    // a.b.c.d with a == 127
    int parts = 0;
    std::string_view rest = host;
    unsigned first = 0;
    while (true) {
        const std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        unsigned v = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // Unsigned parsing takes no sign, and an empty part, as in "127..0.1" or after a trailing
        // dot, is refused along with anything above 255.
        if (part.empty() || part.size() > 3 || ec != std::errc() ||
            end != part.data() + part.size() || v > 255)
            return false;
        if (parts == 0) first = v;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return parts == 4 && first == 127;
}

// Every option takes exactly one value, so the arguments are read in pairs and a lone last one is
// an error. When an option is repeated the later value wins.
Result<Options> parse_arguments(const std::vector<std::string>& args) {
    Options o = default_options();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (i + 1 >= args.size()) return fail(flag + ": missing value");
        const std::string& value = args[++i];
        if (flag == "--listen") {
            // The last colon separates the port, because an IPv6 host has colons of its own:
            // "[::1]:8080" splits into "[::1]" and 8080, and the brackets are then removed.
            const std::size_t colon = value.rfind(':');
            if (colon == std::string::npos) return fail("--listen: expected HOST:PORT");
            std::string host = value.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            auto port = parse_port(std::string_view(value).substr(colon + 1));
            if (!port) return fail("--listen: bad port in " + value);
            if (!is_loopback_literal(host))
                return fail("--listen: " + host + " is not a loopback address");
            o.host = host;
            o.port = *port;
        } else if (flag == "--frps-port") {
            auto port = parse_port(value);
            if (!port) return fail("--frps-port: bad port " + value);
            o.frps_port = *port;
        } else if (flag == "--frps-bin") {
            o.frps_bin = value;
        } else if (flag == "--frps-token") {
            o.frps_token = value;
        } else if (flag == "--vhost-http-port") {
            auto port = parse_port(value);
            if (!port) return fail("--vhost-http-port: bad port " + value);
            o.vhost_http_port = *port;
        } else if (flag == "--data") {
            o.data_file = value;
        } else if (flag == "--files") {
            o.files_dir = value;
        } else if (flag == "--state") {
            o.state_dir = value;
        } else if (flag == "--token") {
            o.token = value;
        } else if (flag == "--port-range") {
            const std::size_t dash = value.find('-');
            // A value without a dash has to be caught explicitly: npos + 1 wraps to 0, so "7000"
            // would otherwise be read as both ends of the range.
            auto a = dash == std::string::npos
                         ? std::nullopt
                         : parse_port(std::string_view(value).substr(0, dash));
            auto b = dash == std::string::npos
                         ? std::nullopt
                         : parse_port(std::string_view(value).substr(dash + 1));
            // Testing A for 0 is enough, as B cannot be smaller than A.
            if (!a || !b || *a == 0 || *a > *b)
                return fail("--port-range: expected A-B, 1 <= A <= B");
            o.lease_first = *a;
            o.lease_last = *b;
        } else {
            return fail("unknown option " + flag);
        }
    }
    // Checks between options wait until all are read, so their order on the command line does not
    // matter.
    if (!o.frps_bin.empty() && o.frps_port == 0) return fail("--frps-bin needs an --frps-port");
    if (o.vhost_http_port != 0 && o.frps_bin.empty())
        return fail("--vhost-http-port needs --frps-bin");
    return o;
}

// The object is handed out only once it is fully started. When start() fails it is destroyed here,
// and its destructor stops whatever was already running.
Result<std::unique_ptr<Platform>> Platform::start(const Options& options) {
    auto platform = std::make_unique<DemoPlatform>(options);
    TOVRA_TRY(platform->start());
    return std::unique_ptr<Platform>(std::move(platform));
}

}  // namespace tovra::demo
