#include "main_window.hpp"

#include <QApplication>
#include <QChildEvent>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWindow>

namespace tovra::shell {

namespace {
// Width of the invisible band along the edges that resizes the frameless window.
constexpr int kResizeBand = 6;
constexpr const char* kPlacementKey = "window/geometry";
}  // namespace

MainWindow::MainWindow(QWebEnginePage* page) : view_(new QWebEngineView(this)) {
    setObjectName("main");
    // The label also goes to the window system (WM_WINDOW_ROLE on X11), so tools can find it.
    setWindowRole("main");
    setWindowTitle("TOVRA");
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint);
    setMinimumSize(kMinimumSize);
    resize(kInitialSize);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    view_->setPage(page);
    // The view's input goes to an inner widget that Chromium creates later; watch for it so the
    // edges can resize the window and a fallback drag can follow the pointer.
    view_->installEventFilter(this);
    for (QObject* child : view_->children()) child->installEventFilter(this);
}

void MainWindow::centre_on_screen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect area = screen->availableGeometry();
    move(area.center() - QRect(QPoint(), size()).center());
}

bool MainWindow::restore_placement() {
    const QByteArray saved = QSettings().value(kPlacementKey).toByteArray();
    if (saved.isEmpty() || !restoreGeometry(saved)) return false;
    // A screen that was unplugged since: Qt moves the window onto a screen it can reach, but a
    // placement wholly outside every screen's area is dropped rather than trusted.
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->availableGeometry().intersects(frameGeometry())) return true;
    return false;
}

void MainWindow::save_placement() const {
    QSettings settings;
    settings.setValue(kPlacementKey, saveGeometry());
    settings.sync();
}

void MainWindow::show_main_window() {
    show();
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void MainWindow::minimize() { showMinimized(); }

void MainWindow::toggle_maximize() {
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void MainWindow::start_drag() {
    if (isMaximized() || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) return;
    QWindow* handle = windowHandle();
    if (handle != nullptr && handle->startSystemMove()) return;
    following_pointer_ = true;
    drag_offset_ = QCursor::pos() - pos();
}

bool MainWindow::apply(const QString& op) {
    if (op == "show")
        show_main_window();
    else if (op == "minimize")
        minimize();
    else if (op == "toggleMaximize")
        toggle_maximize();
    else if (op == "close")
        close();
    else if (op == "startDrag")
        start_drag();
    else
        return false;
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // From the front-end's close button, Alt+F4 or the taskbar alike: the window goes, and with
    // it this process; the host and frpc run on.
    save_placement();
    event->accept();
}

Qt::Edges MainWindow::edges_at(const QPoint& global) const {
    Qt::Edges edges;
    if (isMaximized() || isFullScreen()) return edges;
    const QPoint p = mapFromGlobal(global);
    if (p.x() < kResizeBand) edges |= Qt::LeftEdge;
    if (p.x() >= width() - kResizeBand) edges |= Qt::RightEdge;
    if (p.y() < kResizeBand) edges |= Qt::TopEdge;
    if (p.y() >= height() - kResizeBand) edges |= Qt::BottomEdge;
    return edges;
}

void MainWindow::set_edge_cursor(Qt::Edges edges) {
    if (edges == cursor_edges_) return;
    // An application override wins over the cursor Chromium sets for the page underneath.
    if (cursor_edges_) QGuiApplication::restoreOverrideCursor();
    cursor_edges_ = edges;
    if (!edges) return;
    Qt::CursorShape shape = Qt::SizeAllCursor;
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        const bool main_diagonal =
            edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
        shape = main_diagonal ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    } else {
        shape = horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
    }
    QGuiApplication::setOverrideCursor(QCursor(shape));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_) {
        if (event->type() == QEvent::ChildAdded) {
            if (QObject* child = static_cast<QChildEvent*>(event)->child())
                child->installEventFilter(this);
        }
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint global = mouse->globalPosition().toPoint();
            if (following_pointer_) {
                if (mouse->buttons() & Qt::LeftButton) {
                    move(global - drag_offset_);
                    return true;
                }
                following_pointer_ = false;
            }
            if (mouse->buttons() == Qt::NoButton) set_edge_cursor(edges_at(global));
            break;
        }
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) break;
            const Qt::Edges edges = edges_at(mouse->globalPosition().toPoint());
            if (edges && windowHandle() != nullptr && windowHandle()->startSystemResize(edges))
                return true;
            break;
        }
        case QEvent::MouseButtonRelease:
            following_pointer_ = false;
            break;
        case QEvent::Leave:
            set_edge_cursor({});
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tovra::shell
