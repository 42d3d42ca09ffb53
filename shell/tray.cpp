#include "tray.hpp"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPixmap>

namespace tovra::shell {

void TrayModel::on_status(const QString& payload_json) {
    const QJsonObject o = QJsonDocument::fromJson(payload_json.toUtf8()).object();
    const QJsonValue v = o.value("summary");
    if (!v.isObject()) return;
    const QJsonObject sum = v.toObject();
    const QString state = sum.value("state").toString();
    if (state == "running")
        summary_.state = TrayState::Running;
    else if (state == "connecting")
        summary_.state = TrayState::Connecting;
    else if (state == "partial" || state == "failing" || state == "retrying")
        summary_.state = TrayState::Failing;
    else
        summary_.state = TrayState::Stopped;
    state_ = state.toStdString();
    running_ = sum.value("running").toInt();
    wanted_ = sum.value("wanted").toInt();
    server_lost_ = o.value("status").toString() == "abnormal";
    reword();
}

void TrayModel::set_language(Language language) {
    language_ = language;
    reword();
}

void TrayModel::reword() {
    summary_.text = QString::fromStdString(
        tray_summary_text(state_, running_, wanted_, server_lost_, language_));
}

namespace {

// The app icon in grey, for "nothing running": the same shape, plainly not lit.
QPixmap greyed(const QPixmap& source) {
    QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int g = qGray(line[x]);
            line[x] = qRgba(g, g, g, qAlpha(line[x]));
        }
    }
    return QPixmap::fromImage(image);
}

// The app icon with a mark in its lower right corner: a colour and a sign per state, so the states
// differ in shape as well as colour (a red and a green dot look alike to many people).
QIcon badged(const QIcon& base, TrayState state) {
    QColor colour;
    switch (state) {
        case TrayState::Stopped:
            colour = QColor(0x5f, 0x66, 0x70);
            break;
        case TrayState::Running:
            colour = QColor(0x1a, 0x9f, 0x4b);
            break;
        case TrayState::Failing:
            colour = QColor(0xd9, 0x30, 0x26);
            break;
        case TrayState::Connecting:
            colour = QColor(0xe0, 0xa0, 0x10);
            break;
    }
    QIcon out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm = base.pixmap(size, size);
        if (pm.isNull()) continue;
        if (state == TrayState::Stopped) pm = greyed(pm);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal d = size * 0.56;
        // A white ring keeps the mark apart from the icon and from a panel of any colour; it is
        // drawn across the mark's edge, so the mark keeps half its width inside the picture.
        const qreal ring = qMax(1.0, size / 16.0);
        const QRectF mark(size - d - ring / 2, size - d - ring / 2, d, d);
        p.setPen(QPen(Qt::white, ring));
        p.setBrush(colour);
        p.drawEllipse(mark);
        QPen sign(Qt::white, qMax(1.5, d / 6.5), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(sign);
        p.setBrush(Qt::NoBrush);
        const QPointF c = mark.center();
        const qreal r = d / 2;
        switch (state) {
            case TrayState::Running: {  // a tick
                const QPointF tick[] = {c + QPointF(-0.42 * r, 0.02 * r),
                                        c + QPointF(-0.1 * r, 0.34 * r),
                                        c + QPointF(0.45 * r, -0.32 * r)};
                p.drawPolyline(tick, 3);
                break;
            }
            case TrayState::Failing:  // an exclamation mark
                p.drawLine(c + QPointF(0, -0.5 * r), c + QPointF(0, 0.08 * r));
                p.drawPoint(c + QPointF(0, 0.42 * r));
                break;
            case TrayState::Stopped:  // a bar: nothing runs
                p.drawLine(c + QPointF(-0.4 * r, 0), c + QPointF(0.4 * r, 0));
                break;
            case TrayState::Connecting:  // an ellipsis: on the way
                for (qreal dx : {-0.42, 0.0, 0.42}) p.drawPoint(c + QPointF(dx * r, 0));
                break;
        }
        p.end();
        out.addPixmap(pm);
    }
    return out;
}

}  // namespace

Tray::Tray(const QIcon& icon, Language language, QObject* parent) : QObject(parent), base_(icon) {
    model_.set_language(language);
    summary_ = menu_.addAction(model_.summary().text);
    summary_->setObjectName("summary");
    // Left enabled: a greyed line is hard to read, and a click on it leads to the rows it sums up.
    connect(summary_, &QAction::triggered, this, &Tray::show_requested);
    restart_ = menu_.addAction(QString());
    restart_->setObjectName("restart");
    menu_.addSeparator();
    show_ = menu_.addAction(QString());
    show_->setObjectName("show");
    quit_ = menu_.addAction(QString());
    quit_->setObjectName("quit");
    connect(show_, &QAction::triggered, this, &Tray::show_requested);
    connect(quit_, &QAction::triggered, this, &Tray::quit_requested);
    connect(restart_, &QAction::triggered, this, &Tray::restart_requested);
    set_language(language);

    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A plain left click; double and middle clicks and the context request do nothing more.
        if (r == QSystemTrayIcon::Trigger) Q_EMIT show_requested();
    });
    refresh();
    // Shown even when no tray is there yet: Qt adds the icon once a tray appears, and without one
    // the app simply runs on (a second launch still brings the window back).
    icon_.show();
}

void Tray::on_status(const QString& payload_json) {
    model_.on_status(payload_json);
    // Most status events (a reconnect attempt, a pid) leave the summary as it is; redrawing the
    // badge is the costly part.
    if (model_.summary() == shown_) return;
    refresh();
}

void Tray::set_language(Language language) {
    const auto say = [language](HostText key) {
        return QString::fromUtf8(host_text(key, language).data(),
                                 static_cast<qsizetype>(host_text(key, language).size()));
    };
    restart_->setText(say(HostText::TrayReconnect));
    show_->setText(say(HostText::TrayShowWindow));
    quit_->setText(say(HostText::TrayQuit));
    model_.set_language(language);
    if (model_.summary() != shown_) refresh();
}

void Tray::show_message(const QString& title, const QString& body) {
    icon_.showMessage(title, body, base_, 10000);
}

void Tray::refresh() {
    const TraySummary s = model_.summary();
    shown_ = s;
    const QString& text = s.text;
    summary_->setText(text);
    icon_.setIcon(badged(base_, s.state));
    icon_.setToolTip("TOVRA — " + text);
    trace(text);
}

// A tray's tooltip cannot be read back from the desktop, so TOVRA_TRAY_TRACE names a file that
// gets each summary the tray shows, one per line: tests hold it beside what the page shows.
void Tray::trace(const QString& text) {
    static const QString path = qEnvironmentVariable("TOVRA_TRAY_TRACE");
    if (path.isEmpty()) return;
    QFile file(path);
    if (file.open(QIODevice::Append | QIODevice::Text)) file.write((text + "\n").toUtf8());
}

}  // namespace tovra::shell
