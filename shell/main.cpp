// tovra: the desktop app. A frameless window shows the embedded front-end; commands from the page
// run on the core's command table on a worker thread; the tray and a second launch bring the
// window back; the tray's quit stops frpc and ends the app.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "alerts.hpp"
#include "app/application.hpp"
#include "app/command_executor.hpp"
#include "app_page.hpp"
#include "app_scheme.hpp"
#include "base/identity.hpp"
#include "bridge.hpp"
#include "downloads.hpp"
#include "gui_host.hpp"
#include "main_window.hpp"
#include "render_backend.hpp"
#include "single_instance.hpp"
#include "tray.hpp"

namespace {

using namespace tovra::shell;

constexpr int kDescriptionMissing = 101;

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/icons/tovra-%1.png").arg(size), QSize(size, size));
    return icon;
}

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Web storage (theme, read announcements) stays in Qt's per-user data folder for the app
// (XDG_DATA_HOME/molvek/TOVRA on Linux), out of frpc's working directory. The page's own files come
// from the program itself, so no disk cache is kept.
void configure_profile(QWebEngineProfile& profile) {
    profile.setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
}

}  // namespace

int main(int argc, char** argv) {
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(q(tovra::identity::kProductName));
    QApplication::setApplicationVersion(q(tovra::identity::kVersion));
    QApplication::setOrganizationName(q(tovra::identity::kCompany));
    QApplication::setDesktopFileName("tovra");
    // Hiding the window is not quitting; only the tray (or an update) ends the app.
    QApplication::setQuitOnLastWindowClosed(false);
    // The interface is Chinese whatever the system's language, and so are the few dialogs Qt draws
    // itself (the save dialog). Without Qt's translations installed they stay in English.
    QTranslator qt_texts;
    if (qt_texts.load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qt_texts);

    if (!QFile::exists(":/ui/index.html")) {
        std::fputs("tovra: the front-end is missing from this build (no index.html)\n", stderr);
        return kDescriptionMissing;
    }
    const QIcon icon = app_icon();
    if (icon.isNull()) {
        std::fputs("tovra: the application icon is missing from this build\n", stderr);
        return 1;
    }
    QApplication::setWindowIcon(icon);

    // A second copy hands over before it creates any window or tray icon.
    SingleInstance guard(SingleInstance::socket_for_current_user());
    if (!guard.claim_or_hand_over()) return 0;

    // Before the web view exists: on a machine without a graphics card, emulated OpenGL would
    // copy every frame of the page once more on the CPU, and a busy log would starve clicks.
    choose_render_backend();

    // Engine threads are detached and may still emit while the process ends, so the sink is never
    // destroyed.
    auto* events = new GuiEventSink;
    GuiHostServices host;
    tovra::Application core(*events, host);
    tovra::CommandExecutor executor([&core](const std::string& name, const std::string& args) {
        return core.run_text(name, args);
    });

    QWebEngineProfile profile("tovra");
    configure_profile(profile);
    AppSchemeHandler scheme_handler;
    profile.installUrlSchemeHandler(kAppScheme, &scheme_handler);

    int code = 0;
    {
        AppPage page(&profile);
        MainWindow window(&page);
        Downloads downloads(profile, &window, Downloads::path_from_environment());
        Bridge bridge(executor, window, page, *events);
        events->attach(&bridge);
        QWebChannel channel;
        channel.registerObject("bridge", &bridge);
        page.setWebChannel(&channel);

        // Someone looking at the window sees each change of the tunnels within a second.
        QObject::connect(&window, &MainWindow::shown_changed, &window,
                         [&core](bool shown) { core.set_window_open(shown); });
        page.load(app_start_url());
        if (!window.restore_placement()) window.centre_on_screen();
        window.show_main_window();

        Tray tray(icon);
        QObject::connect(&tray, &Tray::show_requested, &window, &MainWindow::show_main_window);
        QObject::connect(&bridge, &Bridge::eventEmitted, &tray, &Tray::on_event);
        DesktopAlerts alerts(core.alerts(), window, tray);
        QObject::connect(&bridge, &Bridge::eventEmitted, &alerts, &DesktopAlerts::on_event);
        // The page asks the core to reconnect (reconnect_tunnels) and takes the saved answer.
        QObject::connect(&tray, &Tray::restart_requested, &bridge,
                         [&bridge] { bridge.deliver_event("tray://restart", "null"); });
        downloads.on_ended([&bridge](bool saved, const QString& path, const QString& error) {
            QJsonObject ended{{"saved", saved}, {"path", path}, {"error", error}};
            bridge.deliver_event(
                "shell://download",
                QString::fromUtf8(QJsonDocument(ended).toJson(QJsonDocument::Compact)));
        });
        QObject::connect(&guard, &SingleInstance::handed_over, &window,
                         &MainWindow::show_main_window);
        // Whatever ends the app (the tray, an update) leaves the window where the user put it.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &window,
                         [&window] { window.save_placement(); });
        QObject::connect(&tray, &Tray::quit_requested, &app, [&] {
            if (!alerts.confirm_quit()) return;
            // Nothing queued may start frpc again after it has been stopped.
            executor.close();
            core.shutdown();
            host.request_exit(0);
        });

        code = QApplication::exec();
        events->detach();
        if (!executor.stop(std::chrono::seconds(2))) {
            // A command still waits on the network; it uses the objects below, so leave now.
            std::fflush(nullptr);
            std::_Exit(code);
        }
        page.setWebChannel(nullptr);
    }
    return code;
}
