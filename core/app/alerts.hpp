#pragma once
// Desktop alerts about tunnels: when a tunnel stops working or comes back while nobody looks at
// the window, the host shows a notification that says which tunnel and why. Decided here so
// every host says the same thing at the same moment; hosts only draw them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/language.hpp"

namespace tovra {

struct TunnelAlert {
    std::string tunnel;
    bool recovered = false;
    std::string title;  // 「web」已停止工作, 「web」已恢复
    std::string body;   // why, in the words the window uses
    bool operator==(const TunnelAlert&) const = default;
};

// What a wanted tunnel is doing, as far as alerts care: connecting says nothing yet.
enum class TunnelHealth { Pending, Working, Broken };

struct TunnelCondition {
    std::string name;
    TunnelHealth health = TunnelHealth::Pending;
    std::string reason;  // for Broken: said as it is
    // For Broken without a reason: the cause code and text, worded in the alert's language.
    std::string cause;
    std::string error;
};

// When to say what. A change is said once and at once: a tunnel that comes back is told as soon
// as it runs, right after the alert of its drop. Only a tunnel that flaps is held to one alert of
// each kind (drop, return) a minute; a change that comes inside that minute is said when the
// minute is over if it still holds (a tunnel that dropped and came back is not left looking
// dropped). While the window is shown the user sees
// the change there, so nothing is said and nothing is owed.
class AlertPolicy {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kQuiet{60};

    explicit AlertPolicy(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The wanted tunnels as they stand; one left out is no longer wanted (switched off, frpc
    // stopped) and is forgotten without a word.
    // `language` is asked only when there is something to say (Chinese when none is given).
    std::vector<TunnelAlert> update(const std::vector<TunnelCondition>& now, bool window_hidden,
                                    const std::function<Language()>& language = {});
    // When a change held back by the quiet minute may be said; none while nothing is held.
    std::optional<std::chrono::steady_clock::time_point> due() const;

  private:
    struct Known {
        TunnelHealth told = TunnelHealth::Pending;
        TunnelHealth seen = TunnelHealth::Pending;
        std::optional<std::chrono::steady_clock::time_point> last_drop;
        std::optional<std::chrono::steady_clock::time_point> last_recovery;
    };
    Clock clock_;
    std::map<std::string, Known> known_;
};

// The short reason the window shows for a cause code, or `text` for a cause it has no words
// for.
std::string alert_reason(std::string_view cause, std::string_view text,
                         Language language = Language::Chinese);

// Reads the engine's events (the tunnel list and the status, as they go to the page) and hands
// the alerts to the host. Fed from any thread; the host's callback runs on the feeding thread or
// on this object's own timer thread (for a change the quiet minute held back).
class TunnelAlerts {
  public:
    using Show = std::function<void(const TunnelAlert&)>;
    using Enabled = std::function<bool()>;
    using Speaking = std::function<Language()>;

    explicit TunnelAlerts(AlertPolicy::Clock clock = [] {
        return std::chrono::steady_clock::now();
    });
    ~TunnelAlerts();
    TunnelAlerts(const TunnelAlerts&) = delete;
    TunnelAlerts& operator=(const TunnelAlerts&) = delete;

    // The host's display, and whether the user wants alerts at all (read only when one is due).
    void set_display(Show show);
    void set_enabled(Enabled enabled);
    // The language alerts are worded in, asked only when one is due (Chinese when unset).
    void set_language(Speaking language);
    // Whether the window is hidden (closed to the tray, minimised); only then are alerts shown.
    void set_window_hidden(bool hidden);

    // One event as the engine emitted it; others than the tunnel list and the status are ignored.
    void feed(std::string_view name, std::string_view payload_json);

  private:
    struct Tunnel {
        std::string name;
        std::string state;
        std::string cause;
        std::string error;
    };
    std::vector<TunnelCondition> conditions_locked() const;
    // Decides under the lock and shows outside it.
    void decide();
    void timer_loop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    AlertPolicy policy_;
    Show show_;
    Enabled enabled_;
    Speaking language_;
    bool hidden_ = false;
    bool stopping_ = false;
    std::vector<Tunnel> tunnels_;
    std::string engine_state_ = "stopped";
    bool engine_retrying_ = false;
    std::string engine_cause_;
    std::string engine_error_;
    std::thread timer_;
};

}  // namespace tovra
