#include "app/alerts.hpp"

#include <algorithm>
#include <utility>

#include "base/json_strict.hpp"

namespace tovra {

AlertPolicy::AlertPolicy(Clock clock) : clock_(std::move(clock)) {}

std::vector<TunnelAlert> AlertPolicy::update(const std::vector<TunnelCondition>& now,
                                             bool window_hidden,
                                             const std::function<Language()>& language) {
    std::optional<Language> speaking;
    const auto lang = [&] {
        if (!speaking) speaking = language ? language() : Language::Chinese;
        return *speaking;
    };
    const auto say = [&](HostText key) { return std::string(host_text(key, lang())); };
    std::vector<TunnelAlert> out;
    const auto at = clock_();
    std::map<std::string, Known> kept;
    for (const auto& c : now) {
        auto found = known_.find(c.name);
        Known k = found == known_.end() ? Known{} : found->second;
        if (c.health != TunnelHealth::Pending) k.seen = c.health;
        const TunnelHealth was = k.told;
        if (k.seen == TunnelHealth::Pending || k.seen == was) {
        } else if (!window_hidden ||
                   (was == TunnelHealth::Pending && k.seen == TunnelHealth::Working)) {
            // Seen in the window, or a start that went as it should: nothing to tell.
            k.told = k.seen;
        } else if (const auto& last =
                       k.seen == TunnelHealth::Working ? k.last_recovery : k.last_drop;
                   !last || at - *last >= kQuiet) {
            TunnelAlert a;
            a.tunnel = c.name;
            a.recovered = k.seen == TunnelHealth::Working;
            const std::string quoted =
                say(HostText::QuoteOpen) + c.name + say(HostText::QuoteClose);
            if (a.recovered) {
                a.title = quoted + say(HostText::AlertRecovered);
                a.body = say(HostText::AlertRecoveredBody);
            } else {
                a.title = quoted + say(was == TunnelHealth::Pending ? HostText::AlertNotStarted
                                                                    : HostText::AlertStopped);
                a.body = !c.reason.empty() ? c.reason
                         : !c.cause.empty() || !c.error.empty()
                             ? alert_reason(c.cause, c.error, lang())
                             : say(HostText::AlertUnknownReason);
            }
            (a.recovered ? k.last_recovery : k.last_drop) = at;
            out.push_back(std::move(a));
            k.told = k.seen;
        }
        kept[c.name] = k;
    }
    known_ = std::move(kept);
    return out;
}

std::optional<std::chrono::steady_clock::time_point> AlertPolicy::due() const {
    std::optional<std::chrono::steady_clock::time_point> out;
    for (const auto& [name, k] : known_) {
        if (k.seen == TunnelHealth::Pending || k.seen == k.told) continue;
        const auto& last = k.seen == TunnelHealth::Working ? k.last_recovery : k.last_drop;
        if (!last) continue;
        const auto when = *last + kQuiet;
        if (!out || when < *out) out = when;
    }
    return out;
}

std::string alert_reason(std::string_view cause, std::string_view text, Language language) {
    // The causes a tunnel's row names by their short title (the same table the window uses);
    // the others are said in the text that came with them.
    static const std::vector<Cause> kTitled = {
        Cause::FrpcMissing, Cause::LoginRefused,     Cause::ServerUnreachable, Cause::PortNotLeased,
        Cause::PortTaken,   Cause::LocalServiceDown, Cause::ConfigInvalid,
    };
    const auto t = std::find_if(kTitled.begin(), kTitled.end(),
                                [&](Cause c) { return cause_code(c) == cause; });
    if (t == kTitled.end()) return std::string(text);
    // The local service's address says which service to look at.
    if (*t == Cause::LocalServiceDown && !text.empty()) return std::string(text);
    return std::string(cause_title(*t, language));
}

// The thread starts here and uses the other members at once, so timer_ must stay the last one
// declared.
TunnelAlerts::TunnelAlerts(AlertPolicy::Clock clock)
    : policy_(std::move(clock)), timer_([this] { timer_loop(); }) {}

TunnelAlerts::~TunnelAlerts() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The flag was set under the mutex, so the timer cannot miss it between its check and its
    // wait. The join must finish before the members it uses are destroyed.
    wake_.notify_all();
    timer_.join();
}

void TunnelAlerts::set_display(Show show) {
    std::lock_guard lock(mutex_);
    show_ = std::move(show);
}

void TunnelAlerts::set_enabled(Enabled enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = std::move(enabled);
}

void TunnelAlerts::set_language(Speaking language) {
    std::lock_guard lock(mutex_);
    language_ = std::move(language);
}

void TunnelAlerts::set_window_hidden(bool hidden) {
    {
        std::lock_guard lock(mutex_);
        hidden_ = hidden;
    }
    // Showing the window settles a held change without an alert, since update() then marks it as
    // told.
    decide();
}

namespace {

std::string text_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void TunnelAlerts::feed(std::string_view name, std::string_view payload_json) {
    const bool tunnels = name == "frpc://tunnels";
    if (!tunnels && name != "frpc://status") return;
    // Parsed before the lock is taken; a payload that fails to parse leaves the stored state as it
    // was.
    auto parsed = parse_json_strict(payload_json);
    if (!parsed) return;
    {
        std::lock_guard lock(mutex_);
        if (tunnels) {
            if (!parsed->is_array()) return;
            std::vector<Tunnel> list;
            for (const auto& t : *parsed) {
                if (!t.is_object()) continue;
                list.push_back({text_field(t, "name"), text_field(t, "state"),
                                text_field(t, "cause"), text_field(t, "error")});
            }
            // frpc gone while its tunnels are still wanted: they keep their names, so their
            // drop can be told.
            if (!list.empty() || (engine_state_ == "stopped" && !engine_retrying_))
                tunnels_ = std::move(list);
        } else {
            if (!parsed->is_object()) return;
            engine_state_ = text_field(*parsed, "status");
            auto retry = parsed->find("retryInMs");
            engine_retrying_ = retry != parsed->end() && retry->is_number();
            engine_cause_ = text_field(*parsed, "lastErrorCause");
            engine_error_ = text_field(*parsed, "lastError");
            // Covers an empty list that came before this status and was ignored above, so the
            // tunnels are forgotten whichever event arrives first.
            if (engine_state_ == "stopped" && !engine_retrying_) tunnels_.clear();
        }
    }
    decide();
}

std::vector<TunnelCondition> TunnelAlerts::conditions_locked() const {
    std::vector<TunnelCondition> out;
    // Engine trouble outranks the tunnels' own states: even one last listed as running becomes
    // Broken, with the engine's cause and error.
    const bool engine_down = engine_retrying_ || engine_state_ == "abnormal";
    for (const auto& t : tunnels_) {
        TunnelCondition c;
        c.name = t.name;
        if (engine_down) {
            c.health = TunnelHealth::Broken;
            c.cause = engine_cause_;
            c.error = engine_error_;
        } else if (!t.cause.empty() || t.state == "startError" || t.state == "checkFailed" ||
                   t.state == "closed") {
            c.health = TunnelHealth::Broken;
            c.cause = t.cause;
            c.error = t.error;
        } else if (t.state == "running") {
            c.health = TunnelHealth::Working;
        }
        // Connecting tunnels are passed on as Pending, because leaving one out would make the
        // policy forget it.
        out.push_back(std::move(c));
    }
    return out;
}

// Must be called without the mutex held. The callbacks are copied, so a setter may replace them
// while an alert is being shown.
void TunnelAlerts::decide() {
    std::vector<TunnelAlert> alerts;
    Show show;
    Enabled enabled;
    {
        std::lock_guard lock(mutex_);
        alerts = policy_.update(conditions_locked(), hidden_, language_);
        show = show_;
        enabled = enabled_;
    }
    // The update may have added, moved or removed a due time, so the timer has to work out its
    // wait again.
    wake_.notify_all();
    // By now the policy has recorded these alerts as told, so with alerts switched off or no
    // display set they are dropped, not kept for later. An unset enabled callback means alerts are
    // on.
    if (alerts.empty() || !show || (enabled && !enabled())) return;
    for (const auto& a : alerts) show(a);
}

void TunnelAlerts::timer_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto due = policy_.due();
        if (!due) {
            wake_.wait(lock);
            continue;
        }
        // A notification just loops to read due() afresh; a timeout means the held change may be
        // said. The lock is released first because decide() takes the same mutex.
        if (wake_.wait_until(lock, *due) == std::cv_status::timeout && !stopping_) {
            lock.unlock();
            decide();
            lock.lock();
        }
    }
}

}  // namespace tovra
