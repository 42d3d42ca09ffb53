#include "gui_host.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QThread>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/contract.hpp"
#include "platform/files.hpp"

namespace tovra::shell {

void HostEventSink::connect(EventSink* console, Wake wake) {
    std::lock_guard lock(mutex_);
    console_ = console;
    wake_ = std::move(wake);
}

void HostEventSink::emit(std::string_view name, std::string payload_json) noexcept {
    try {
        EventSink* console = nullptr;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            console = console_;
            if (name == contract::kEventStatus && wake_) {
                // Three statuses before a take give one wake, and take_status returns the third.
                wake = !status_.has_value();
                status_ = payload_json;
            }
            // Runs with mutex_ held, so a wake that called take_status directly would deadlock.
            if (wake) wake_();
        }
        if (console != nullptr) console->emit(name, std::move(payload_json));
    } catch (...) {
        // Emission never fails towards the emitter.
    }
}

std::optional<std::string> HostEventSink::take_status() {
    std::lock_guard lock(mutex_);
    return std::exchange(status_, std::nullopt);
}

Status GuiHostServices::open_path(const std::string& target) {
    const QString text = QString::fromStdString(target);
    const QUrl url = QDir::isAbsolutePath(text) ? QUrl::fromLocalFile(text) : QUrl(text);
    // xdg-open takes a folder and fails later where no file manager is installed.
    if (QDir::isAbsolutePath(text) && QDir(text).exists() && platform::folder_opener_missing())
        return fail(platform::kNoFolderOpener);
    bool opened = false;
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return fail("无法打开 " + target);
    // Desktop services belong to the GUI thread; commands call in from the executor's thread.
    if (QThread::currentThread() == app->thread()) {
        opened = QDesktopServices::openUrl(url);
    } else {
        QMetaObject::invokeMethod(
            app, [&opened, &url] { opened = QDesktopServices::openUrl(url); },
            Qt::BlockingQueuedConnection);
    }
    if (!opened) return fail("无法用默认程序打开 " + target);
    return {};
}

void GuiHostServices::request_exit(int code) {
    QCoreApplication* app = QCoreApplication::instance();
    const bool queued =
        app != nullptr && QMetaObject::invokeMethod(
                              app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    if (!queued) {
        // No event loop to hand the request to: end here with the same code.
        std::fflush(nullptr);
        // Skips destructors and exit handlers, hence the explicit flush above.
        std::_Exit(code);
    }
}

}  // namespace tovra::shell
