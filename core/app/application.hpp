#pragma once
// The assembled core: the full command table and the shared state its commands reach. A host
// (the desktop shell, the CLI) owns one and feeds it requests on a command thread, with stop
// requests beside it (runs_beside_queue).
#include <memory>
#include <string_view>

#include "app/alerts.hpp"
#include "app/command_table.hpp"

namespace tovra {

class Application {
  public:
    Application(EventSink& events, HostServices& host);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Answer run(std::string_view name, const json& args) {
        return table_.dispatch(name, args, ctx_);
    }
    Answer run_text(std::string_view name, std::string_view args_json) {
        return table_.dispatch_text(name, args_json, ctx_);
    }

    // Stops a running frpc and calls off a running update download; used by quit and by hosts
    // that end.
    void shutdown();

    // Tunnel alerts for the host to show; it tells them when its window is hidden.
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
    TunnelAlerts alerts_;
    std::unique_ptr<AlertTap> alert_tap_;
    CommandTable table_;
    CommandContext ctx_;
};

}  // namespace tovra
