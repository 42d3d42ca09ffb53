#include "gui_host.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QThread>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "bridge.hpp"

namespace tovra::shell {

void GuiEventSink::attach(Bridge* bridge) {
    std::lock_guard lock(mutex_);
    bridge_ = bridge;
}

void GuiEventSink::detach() {
    std::lock_guard lock(mutex_);
    bridge_ = nullptr;
}

void GuiEventSink::emit(std::string_view name, std::string payload_json) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (bridge_ == nullptr) return;
        batcher_.emit(name, std::move(payload_json));
        if (batcher_.claim_wake())
            QMetaObject::invokeMethod(
                bridge_, [bridge = bridge_] { bridge->events_waiting(); }, Qt::QueuedConnection);
    } catch (...) {
        // Emission never fails towards the emitter.
    }
}

Status GuiHostServices::open_path(const std::string& target) {
    const QString text = QString::fromStdString(target);
    const QUrl url = QDir::isAbsolutePath(text) ? QUrl::fromLocalFile(text) : QUrl(text);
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
        std::_Exit(code);
    }
}

}  // namespace tovra::shell
