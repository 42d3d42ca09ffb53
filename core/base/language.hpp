#pragma once
// The two languages the window, the tray and the alerts speak, and the words the hosts and the
// core say themselves. The page keeps its own catalogues; what both sides say (a cause's short
// title) is declared here once and handed to the page through the generated contract.
#include <optional>
#include <string>
#include <string_view>

#include "base/cause.hpp"

namespace tovra {

enum class Language { Chinese, English };

// "zh-CN" or "en", as client-config.json and the page name them.
std::string_view language_code(Language language);
// nullopt for anything but those two codes.
std::optional<Language> language_from_code(std::string_view code);
// Any Chinese locale ("zh", "zh_CN.UTF-8", "zh-Hant-TW") reads Chinese, everything else
// (including no locale at all) English.
Language language_for_locale(std::string_view locale);
// The configured language when the setting names one, else the one the locale suggests.
Language chosen_language(std::string_view configured, std::string_view locale);

// A cause's short title, as a tunnel's row and an alert put it; empty for Cause::None.
std::string_view cause_title(Cause cause, Language language);

// The words of the hosts: tray menu, tooltip summary, alerts, the first close and the quit
// question.
enum class HostText {
    TraySummaryIdle,     // no tunnel switched on
    TraySummaryCount,    // "{running} / {wanted} …", see tray_summary_count
    TrayRetrying,        // the detail while frpc is restarted
    TrayServerLost,      // the detail while the control connection is down
    TraySomeFailed,      // the detail while a tunnel fails
    TrayConnecting,      // the detail while tunnels come up
    TrayDetailJoin,      // between the summary and its detail
    TrayReconnect,       // menu item
    TrayShowWindow,      // menu item
    TrayQuit,            // menu item
    AlertRecovered,      // title after the tunnel's quoted name
    AlertRecoveredBody,  // body of a recovery
    AlertNotStarted,     // title after the quoted name: never came up
    AlertStopped,        // title after the quoted name: went down
    AlertUnknownReason,  // body when no reason is known
    QuoteOpen,           // around a tunnel's name
    QuoteClose,
    CloseNoticeTitle,  // the first close of the window
    CloseNoticeBody,
    QuitTitle,     // the quit question while tunnels run
    QuitQuestion,  // "{n}" stands for the number of running tunnels
    QuitConfirm,
    QuitCancel,
    NoWindowTitle,     // no browser window could be opened for the page
    NoWindowBody,      // the balloon: where to turn
    NoWindowQuestion,  // the offer to copy the window's address
    // A window of a core another program runs (the service): what 退出 does to it.
    AttachedQuitQuestion,  // "{program}" stands for who runs the tunnels
    AttachedStopTunnels,
    AttachedCloseWindow,
    // A data folder held by a program that serves no window: nothing is started or changed.
    FolderHeldTitle,
    FolderHeldNoWindow,  // "{program}" as above
    FolderHeldBy,        // held by a program this host cannot be a window of yet
    FolderHeldUnknown,
};

std::string_view host_text(HostText key, Language language);
// "2 / 3 条隧道运行中" or "2 / 3 tunnels running".
std::string tray_summary_count(int running, int wanted, Language language);
// The tray's line for a summary from the status event: its state, counts and whether frpc's
// connection to the server is down.
std::string tray_summary_text(std::string_view state, int running, int wanted, bool server_lost,
                              Language language);

}  // namespace tovra
