#include "attached.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/language.hpp"
#include "config/store.hpp"
#include "platform/locale.hpp"
#include "single_instance.hpp"
#include "tray.hpp"
#include "window_process.hpp"

namespace tovra::shell {

namespace {

constexpr int kPollMs = 1000;
// The core is gone (its program ended) after this many polls in a row without an answer.
constexpr int kMissedPolls = 3;

QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The language the saved configuration names (read only), else the system's.
Language saved_language() {
    auto config = ConfigStore().load();
    return chosen_language(config && config->language ? *config->language : "",
                           platform::user_locale());
}

QString with_program(HostText key, Language language, const RunningCore& core) {
    return q(host_text(key, language)).replace("{program}", QString::fromStdString(describe(core)));
}

}  // namespace

void tell_folder_held(const std::optional<RunningCore>& core) {
    const Language language = saved_language();
    const QString text = core ? with_program(HostText::FolderHeldNoWindow, language, *core)
                              : q(host_text(HostText::FolderHeldUnknown, language));
    std::fprintf(stderr, "tovra: %s\n", text.toUtf8().constData());
    QMessageBox box(QMessageBox::Information, q(host_text(HostText::FolderHeldTitle, language)),
                    text, QMessageBox::Ok);
    box.exec();
}

int run_attached(const QIcon& icon, const RunningCore& core, const QString& window_program,
                 SingleInstance& guard) {
    const Language language = saved_language();
    std::fprintf(stderr, "tovra: a window of %s\n", describe(core).c_str());
    Tray tray(icon, language);
    // Each window gets a fresh ticket of the core's console: a ticket opens one page once.
    auto url = [core] {
        auto got = running_core_window_url(core);
        if (!got) std::fprintf(stderr, "tovra: %s\n", got.error().c_str());
        return got ? QString::fromStdString(*got) : QString();
    };
    // The page's downloads are reported to the page by its own core; none is ours to relay.
    WindowProcess window(window_program, url, [](const QString&, const QString&) {});
    QObject::connect(&tray, &Tray::show_requested, &window, &WindowProcess::show);
    QObject::connect(&guard, &SingleInstance::handed_over, &window, &WindowProcess::show);

    // Requests to the core leave the GUI thread: a busy core never freezes the tray.
    auto ask = [core](const std::string& cmd, std::function<void(Result<std::string>)> then) {
        std::thread([core, cmd, then = std::move(then)] {
            auto answer = invoke_running_core(core, cmd);
            if (then) then(std::move(answer));
        }).detach();
    };
    QObject::connect(&tray, &Tray::restart_requested, &tray,
                     [ask] { ask("reconnect_tunnels", nullptr); });

    // The tray draws the core's own summary, asked once a second.
    auto missed = std::make_shared<std::atomic<int>>(0);
    auto in_flight = std::make_shared<std::atomic<bool>>(false);
    QTimer poll;
    poll.setInterval(kPollMs);
    QObject::connect(&poll, &QTimer::timeout, &tray, [&tray, ask, missed, in_flight] {
        if (in_flight->exchange(true)) return;
        ask("get_engine_status", [&tray, missed, in_flight](Result<std::string> status) {
            const bool ok = status.ok();
            const QString payload = ok ? QString::fromStdString(*status) : QString();
            QMetaObject::invokeMethod(
                &tray,
                [&tray, ok, payload, missed, in_flight] {
                    in_flight->store(false);
                    if (ok) {
                        missed->store(0);
                        tray.on_status(payload);
                    } else if (missed->fetch_add(1) + 1 >= kMissedPolls) {
                        // The core is gone with its program: this is no window of anything now.
                        std::fputs("tovra: the running core is gone\n", stderr);
                        QApplication::exit(0);
                    }
                },
                Qt::QueuedConnection);
        });
    });
    poll.start();

    QObject::connect(&tray, &Tray::quit_requested, &tray, [&, ask] {
        QMessageBox box(QMessageBox::Question, q(host_text(HostText::QuitTitle, language)),
                        with_program(HostText::AttachedQuitQuestion, language, core),
                        QMessageBox::NoButton, nullptr);
        QPushButton* stop = box.addButton(q(host_text(HostText::AttachedStopTunnels, language)),
                                          QMessageBox::DestructiveRole);
        QPushButton* close = box.addButton(q(host_text(HostText::AttachedCloseWindow, language)),
                                           QMessageBox::AcceptRole);
        QPushButton* cancel =
            box.addButton(q(host_text(HostText::QuitCancel, language)), QMessageBox::RejectRole);
        // A stray Enter leaves the tunnels running.
        box.setDefaultButton(close);
        box.setEscapeButton(cancel);
        box.exec();
        if (box.clickedButton() == stop) {
            // The service keeps running, its tunnels stopped; the quit waits for its answer.
            (void)invoke_running_core(core, "stop_engine");
        } else if (box.clickedButton() != close) {
            return;
        }
        window.end();
        QApplication::exit(0);
    });

    window.show();
    return QApplication::exec();
}

}  // namespace tovra::shell
