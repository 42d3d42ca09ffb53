// tovra: the desktop app's resident host. The core, the tray, the single-instance guard and the
// loopback console live here all day; the window is a process of its own (tovra-window) showing
// the console's page, started when the window is asked for and gone when it is closed, so the
// app holds little more than a tray icon while it sits in the tray. The tray's quit stops frpc
// and the window and ends the app.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QSettings>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "alerts.hpp"
#include "app/application.hpp"
#include "app/console/console.hpp"
#include "app/running_core.hpp"
#include "attached.hpp"
#include "base/identity.hpp"
#include "config/store.hpp"
#include "gui_host.hpp"
#include "platform/data_lock.hpp"
#include "platform/files.hpp"
#include "single_instance.hpp"
#include "tray.hpp"
#include "window_process.hpp"

namespace {

using namespace tovra::shell;

constexpr const char* kConsolePortKey = "console/port";
constexpr int kTrayIntervalMs = 200;

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/icons/tovra-%1.png").arg(size), QSize(size, size));
    return icon;
}

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The console's port is the page's origin, and web storage (the theme, the announcements read)
// belongs to an origin: the last run's port is taken again when it is free. Another free port
// otherwise; the page then starts with fresh storage, as after clearing it.
tovra::Console* start_console(tovra::Application& app, tovra::ConsoleSettings settings) {
    QSettings stored;
    const int last = stored.value(kConsolePortKey).toInt();
    if (last > 0 && last < 65536) {
        settings.port = last;
        auto* console = new tovra::Console;
        if (console->start(app, settings)) return console;
        delete console;
    }
    settings.port = 0;
    auto* console = new tovra::Console;
    if (auto started = console->start(app, settings); !started) {
        std::fprintf(stderr, "tovra: %s\n", started.error().c_str());
        delete console;
        return nullptr;
    }
    stored.setValue(kConsolePortKey, console->port());
    return console;
}

// The window program: beside this one in a build, with the app's private programs when
// installed (<prefix>/lib/tovra, as frpc).
QString window_program() {
    const QDir here(QApplication::applicationDirPath());
    for (const QString& path :
         {here.filePath("tovra-window"), here.filePath("../lib/tovra/tovra-window")})
        if (QFileInfo(path).isExecutable()) return QDir::cleanPath(path);
    return here.filePath("tovra-window");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(q(tovra::identity::kProductName));
    QApplication::setApplicationVersion(q(tovra::identity::kVersion));
    QApplication::setOrganizationName(q(tovra::identity::kCompany));
    QApplication::setDesktopFileName("tovra");
    // The window is another process; only the tray (or an update) ends the app.
    QApplication::setQuitOnLastWindowClosed(false);
    // The tray menu is Chinese whatever the system's language.
    QTranslator qt_texts;
    if (qt_texts.load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qt_texts);

    const QIcon icon = app_icon();
    if (icon.isNull()) {
        std::fputs("tovra: the application icon is missing from this build\n", stderr);
        return 1;
    }
    QApplication::setWindowIcon(icon);

    // A second copy hands over before it creates a tray icon or a console.
    SingleInstance guard(SingleInstance::socket_for_current_user());
    if (!guard.claim_or_hand_over()) return 0;

    auto page_dir = tovra::find_page_dir();
    if (!page_dir) {
        std::fprintf(stderr, "tovra: %s\n", page_dir.error().c_str());
        return 1;
    }

    // One running core per data folder: held for the whole run, so a service or a script cannot
    // run a second frpc over it. A folder already held by a live core that serves a console makes
    // this a window and tray of that core instead of a disconnected copy.
    auto data_dir = tovra::resolve_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "tovra: %s\n", data_dir.error().c_str());
        return 1;
    }
    (void)tovra::platform::create_directories(*data_dir);
    auto hold = tovra::platform::claim_data_dir(*data_dir);
    if (!hold) {
        auto running = tovra::find_running_core(*data_dir);
        if (running && running->port > 0)
            return run_attached(icon, *running, window_program(), guard);
        tell_folder_held(running);
        return 0;
    }

    // Engine and console threads are detached or may still emit while the process ends, so the
    // sink, the core and the console are never destroyed.
    auto* events = new HostEventSink;
    auto* host = new GuiHostServices;
    auto* core = new tovra::Application(*events, *host);
    // Lost tunnels come back the moment the machine wakes or a network appears.
    (void)core->watch_network();

    Tray tray(icon, core->language());
    // A language chosen in the page rewords the tray at once (the choice is saved on a command
    // thread).
    core->on_language_changed([&tray](tovra::Language language) {
        QMetaObject::invokeMethod(
            &tray, [&tray, language] { tray.set_language(language); }, Qt::QueuedConnection);
    });
    DesktopAlerts* alerts = nullptr;
    // The tray takes the latest status on the GUI thread, at most once per interval however many
    // came: under a flood of log lines the engine raises a status with many of them, and a tray
    // that took each would spend its time reading statuses nobody sees.
    QTimer tray_pace;
    tray_pace.setSingleShot(true);
    tray_pace.setInterval(kTrayIntervalMs);
    QObject::connect(&tray_pace, &QTimer::timeout, &tray, [&tray, &alerts, events] {
        if (auto status = events->take_status()) {
            const QString payload = QString::fromStdString(*status);
            tray.on_status(payload);
            if (alerts != nullptr) alerts->on_status(payload);
        }
    });
    const HostEventSink::Wake wake_tray = [&tray_pace] {
        QMetaObject::invokeMethod(
            &tray_pace,
            [&tray_pace] {
                if (!tray_pace.isActive()) tray_pace.start();
            },
            Qt::QueuedConnection);
    };
    events->connect(nullptr, wake_tray);

    WindowProcess* window = nullptr;
    tovra::ConsoleSettings settings;
    settings.page_dir = *page_dir;
    settings.os_type = "linux";
    settings.image_origins = {tovra::default_platform_origin()};
    // The page's caption buttons arrive on a console thread; the window process is ours.
    settings.window_op = [&app, &window](const std::string& op) {
        QMetaObject::invokeMethod(
            &app,
            [&window, op = QString::fromStdString(op)] {
                if (window != nullptr) window->apply(op);
            },
            Qt::QueuedConnection);
    };
    tovra::Console* console = start_console(*core, settings);
    if (console == nullptr) return 1;
    events->connect(&console->events(), wake_tray);
    tovra::RunningCore me;
    me.program = "tovra";
    me.port = console->port();
    me.secret = console->secret();
    auto published = tovra::PublishedCore::publish(*data_dir, me);
    if (!published) std::fprintf(stderr, "tovra: %s\n", published.error().c_str());

    WindowProcess window_process(
        window_program(), [console] { return QString::fromStdString(console->window_url()); },
        [console](const QString& name, const QString& payload) {
            console->events().emit(name.toStdString(), payload.toStdString());
        });
    window = &window_process;
    QObject::connect(&window_process, &WindowProcess::closed_by_user, &app,
                     [console] { console->end_streams(); });
    DesktopAlerts desktop_alerts(core->alerts(), window_process, tray);
    desktop_alerts.set_language([core] { return core->language(); });
    alerts = &desktop_alerts;

    QObject::connect(&tray, &Tray::show_requested, &window_process, &WindowProcess::show);
    QObject::connect(&guard, &SingleInstance::handed_over, &window_process, &WindowProcess::show);
    // The core restarts frpc itself, window or none; an open page learns it from the events.
    QObject::connect(&tray, &Tray::restart_requested, &app,
                     [console] { console->submit("reconnect_tunnels", "{}"); });
    QObject::connect(&tray, &Tray::quit_requested, &app, [&] {
        if (!desktop_alerts.confirm_quit()) return;
        // Nothing queued may start frpc again after it has been stopped.
        console->stop();
        core->shutdown();
        host->request_exit(0);
    });
    // Whatever ends the app (the tray, an update) closes the window where the user left it.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window_process, &WindowProcess::end);

    // The tunnels saved as on come up at launch with no page needed: the core leases what is
    // missing, starts frpc, and retries and alerts on its own from then on.
    console->submit("reconnect_tunnels", "{}");
    window_process.show();
    const int code = QApplication::exec();
    window = nullptr;
    alerts = nullptr;
    console->stop();
    // The record goes with the core it describes (_Exit below runs no destructors).
    if (published) {
        auto gone = std::move(*published);
    }
    // Detached engine threads may still run: end without running the core's destructors.
    std::fflush(nullptr);
    std::_Exit(code);
}
