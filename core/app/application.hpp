#pragma once
// The assembled core: the full command table and the shared state its commands reach. A host
// (the desktop shell, the console, the CLI) owns one and feeds it requests through a
// CommandExecutor, whose lanes keep stop requests beside the others.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/alerts.hpp"
#include "app/command_table.hpp"
#include "app/network_reconnect.hpp"
#include "platform/network_watch.hpp"

namespace tovra {

class Application {
  public:
    Application(EventSink& events, HostServices& host);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // A command may change what frpc runs, and someone who asks wants a fresh state: the
    // tunnels' state is asked of frpc at once after it.
    Answer run(std::string_view name, const json& args);
    Answer run_text(std::string_view name, std::string_view args_json);

    // Whether a window shows the state. While one does, the tunnels' state is asked of frpc
    // every second; while none does, less often as long as nothing changes (a tray app idles all
    // day), and a tunnel that drops or comes back is told by a desktop alert. Hosts call it when
    // their window opens or closes; the console when its first page subscribes to the events and
    // when its last one leaves.
    void set_window_open(bool open);

    // Stops a running frpc and calls off a running update download; used by quit and by hosts
    // that end.
    void shutdown();

    // From now on, a wake from sleep or a network that appears makes frpc log in at once when
    // its connection is lost (and after a wake in any case). `start` is the system's watch;
    // tests hand in their own. Answers what the system cannot watch, one sentence each (no
    // system bus in a container, say), for a host that keeps a journal.
    using NetworkWatchStart =
        std::function<std::unique_ptr<platform::NetworkWatch>(platform::NetworkListener)>;
    std::vector<std::string> watch_network(
        const NetworkWatchStart& start = platform::watch_network);

    // The language the hosts and the alerts speak: the saved choice, else the system's.
    Language language() const { return language_.load(); }
    // Called (on the thread that ran the command) when a saved configuration changes the
    // language, so a host can reword its tray at once.
    void on_language_changed(std::function<void(Language)> listener);

    // Tunnel alerts for the host to show (see set_window_open for when they are due).
    TunnelAlerts& alerts() { return alerts_; }

    const CommandTable& table() const { return table_; }
    CommandContext& context() { return ctx_; }

  private:
    EventSink& check_contract_events(EventSink& events);

    // Passes every event on and lets the alerts read the tunnels' changes on the way.
    class AlertTap final : public EventSink {
      public:
        AlertTap(EventSink& inner, TunnelAlerts& alerts) : inner_(inner), alerts_(alerts) {}
        void emit(std::string_view name, std::string payload_json) noexcept override;

      private:
        EventSink& inner_;
        TunnelAlerts& alerts_;
    };

    // In checking builds, the host's sink behind a check of each event against its declaration.
    std::unique_ptr<EventSink> checked_events_;
    // Before the alerts, which ask for it from their own thread until they are gone.
    std::atomic<Language> language_{Language::Chinese};
    TunnelAlerts alerts_;
    std::unique_ptr<AlertTap> alert_tap_;
    // Reads the language from the saved configuration and tells the listener when it changed.
    void update_language();

    CommandTable table_;
    CommandContext ctx_;
    std::mutex language_mutex_;
    std::function<void(Language)> language_listener_;
    // The watch feeds the reconnect, so it goes first.
    std::unique_ptr<NetworkReconnect> network_reconnect_;
    std::unique_ptr<platform::NetworkWatch> network_watch_;
};

}  // namespace tovra
