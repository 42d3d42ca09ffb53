// tovra-window: the desktop app's window, a process of its own. The resident host (tovra) starts
// it when the window is asked for and writes the console's address on its standard input, so the
// address and its secret never appear on a command line other users can read. Each later line is
// an operation for the window (show, or a caption button of the page). The window's close ends
// this process; the end of its input (the host gone) ends it too.
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QTranslator>
#include <QWebEngineProfile>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/contract.hpp"
#include "base/identity.hpp"
#include "downloads.hpp"
#include "main_window.hpp"
#include "render_backend.hpp"
#include "window_page.hpp"

namespace {

using namespace tovra::shell;

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/icons/tovra-%1.png").arg(size), QSize(size, size));
    return icon;
}

// The console's address as the host hands it over: the loopback console and nothing else.
bool is_console_url(const QUrl& url) {
    return url.isValid() && url.scheme() == "http" && url.host() == "127.0.0.1" && url.port() > 0;
}

// Tells the host what the user did in one of our dialogs; it passes this on to the page as the
// shell's event.
void report(std::string_view event, const QJsonObject& payload) {
    const QJsonObject line{{"event", QString::fromUtf8(event.data(), event.size())},
                           {"payload", payload}};
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n";
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fflush(stdout);
}

void report_download(bool saved, const QString& path, const QString& error) {
    report(tovra::contract::kEventShellDownload,
           QJsonObject{{"saved", saved}, {"path", path}, {"error", error}});
}

// The page can name a file only by its path, which a browser never gives it: the window asks.
// TOVRA_PICK_PATH picks that path without asking (the smoke test uses it). Cancelled: nothing.
void pick_frpc(QWidget* parent) {
    QString path = qEnvironmentVariable("TOVRA_PICK_PATH");
    if (path.isEmpty())
        path = QFileDialog::getOpenFileName(parent, "选择 frpc 程序", QDir::homePath());
    if (!path.isEmpty())
        report(tovra::contract::kEventShellFrpcPicked, QJsonObject{{"path", path}});
}

// V8 grows the space of the page's young objects while many of them survive a collection, and a
// busy log (lines kept for the history) makes many survive: with each half capped at 2 MiB the
// page under 5 000 lines a second held about 15 MiB less at its peak, for a few more short
// collections. Flags the user set for the web engine are left alone.
void limit_script_heap() {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains("--js-flags")) return;
    if (!flags.isEmpty()) flags += ' ';
    flags += "--js-flags=--max-semi-space-size=2";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

}  // namespace

int main(int argc, char** argv) {
    limit_script_heap();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The host's names: the same settings file (the window's placement) and the same web storage.
    QApplication::setApplicationName(q(tovra::identity::kProductName));
    QApplication::setApplicationVersion(q(tovra::identity::kVersion));
    QApplication::setOrganizationName(q(tovra::identity::kCompany));
    QApplication::setDesktopFileName("tovra");
    QApplication::setWindowIcon(app_icon());
    // The interface is Chinese whatever the system's language, and so are the few dialogs Qt draws
    // itself (the save dialog).
    QTranslator qt_texts;
    if (qt_texts.load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qt_texts);

    // Before the web view exists: on a machine without a graphics card, emulated OpenGL would
    // copy every frame of the page once more on the CPU, and a busy log would starve clicks.
    choose_render_backend();

    // Web storage (theme, read announcements) stays in Qt's per-user data folder for the app. The
    // page comes from the console on loopback, so no disk cache is kept.
    QWebEngineProfile profile("tovra");
    profile.setHttpCacheType(QWebEngineProfile::MemoryHttpCache);

    std::unique_ptr<WindowPage> page;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Downloads> downloads;
    QByteArray input;
    int code = 0;

    const auto on_line = [&](const QString& line) {
        if (!window) {
            const QUrl url(line, QUrl::StrictMode);
            if (!is_console_url(url)) {
                std::fputs("tovra-window: no console address on standard input\n", stderr);
                QApplication::exit(code = 2);
                return;
            }
            QUrl origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
            page = std::make_unique<WindowPage>(&profile, origin);
            window = std::make_unique<MainWindow>(page.get());
            downloads = std::make_unique<Downloads>(profile, window.get(),
                                                    Downloads::path_from_environment());
            downloads->on_ended(report_download);
            page->load(url);
            if (!window->restore_placement()) window->centre_on_screen();
            window->show_main_window();
            return;
        }
        if (line == "pickFrpc") {
            pick_frpc(window.get());
            return;
        }
        window->apply(line);
    };

    QSocketNotifier from_host(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&from_host, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // The host has gone (or closed us): the window goes with it.
            from_host.setEnabled(false);
            if (window) window->close();
            QApplication::quit();
            return;
        }
        input.append(buffer, static_cast<qsizetype>(n));
        qsizetype end;
        while ((end = input.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(input.left(end)).trimmed();
            input.remove(0, end + 1);
            if (!line.isEmpty()) on_line(line);
        }
    });

    const int exec_code = QApplication::exec();
    // The page before its profile, as the web engine requires.
    downloads.reset();
    window.reset();
    page.reset();
    return code != 0 ? code : exec_code;
}
