/*
 * Runs the window as a child process and talks to it in lines of text: the address and later
 * operations go down its standard input, and JSON reports come back on its standard output. show()
 * starts the child or raises the one that runs; end() closes its input and kills it if it outlasts
 * the wait. ending_ tells the finished handler whether the end was asked for here, so that
 * closed_by_user is left out in that case.
 */
#include "window_process.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/contract.hpp"

namespace tovra::shell {

namespace {
constexpr int kEndTimeoutMs = 3000;
QString text_of(std::string_view s) { return QString::fromUtf8(s.data(), s.size()); }
// The only events a window may raise: how a save it was asked for ended, and the frpc program
// picked in its dialog.
const QString kDownloadEvent = text_of(contract::kEventShellDownload);
const QString kFrpcPickedEvent = text_of(contract::kEventShellFrpcPicked);
}  // namespace

WindowProcess::WindowProcess(QString program, Url url, Event event, QObject* parent)
    : QObject(parent),
      program_(std::move(program)),
      url_(std::move(url)),
      event_(std::move(event)) {
    process_.setProgram(program_);
    // Its complaints go where ours go; its reports come to us.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setReadChannel(QProcess::StandardOutput);
    process_.setInputChannelMode(QProcess::ManagedInputChannel);
    connect(&process_, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray text = process_.readAllStandardError();
        std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    });
    connect(&process_, &QProcess::readyReadStandardOutput, this, [this] { read_reports(); });
    connect(&process_, &QProcess::finished, this, [this] {
        if (!ending_) Q_EMIT closed_by_user();
    });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            std::fprintf(stderr, "tovra: cannot start the window (%s): %s\n", qPrintable(program_),
                         qPrintable(process_.errorString()));
    });
}

WindowProcess::~WindowProcess() { end(); }

void WindowProcess::show() {
    if (running()) {
        process_.write("show\n");
        return;
    }
    // Clears what an earlier end() left set; otherwise the user's next close would go unannounced.
    ending_ = false;
    process_.start();
    if (!process_.waitForStarted(kEndTimeoutMs)) return;
    // The address is asked for after the start has succeeded, so a failed start uses up no ticket.
    process_.write((url_() + "\n").toUtf8());
}

void WindowProcess::apply(const QString& op) {
    if (running()) process_.write((op + "\n").toUtf8());
}

void WindowProcess::end() {
    if (!running()) return;
    // Set before the wait, because waitForFinished() can emit finished from inside itself.
    ending_ = true;
    // The end of its input closes the window the way the user would (its placement is saved).
    process_.closeWriteChannel();
    if (process_.waitForFinished(kEndTimeoutMs)) return;
    process_.kill();
    process_.waitForFinished(kEndTimeoutMs);
}

void WindowProcess::read_reports() {
    // One signal may bring several lines or part of one. Whole lines are handled now, and a
    // partial one stays buffered until its newline arrives.
    while (process_.canReadLine()) {
        // Text that is not a JSON object becomes an empty object here, with an empty name, rather
        // than an error.
        const QJsonObject report = QJsonDocument::fromJson(process_.readLine()).object();
        const QString name = report.value("event").toString();
        if (name != kDownloadEvent && name != kFrpcPickedEvent) continue;
        const QJsonObject payload = report.value("payload").toObject();
        event_(name, QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
    }
}

}  // namespace tovra::shell
