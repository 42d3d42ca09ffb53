#pragma once
// The frameless main window "main": the web view fills it, the front-end draws the titlebar and
// caption buttons. A close request ends the window's process; the app lives on in the tray.
#include <QPointer>
#include <QWidget>

class QWebEngineView;
class QWebEnginePage;

namespace tovra::shell {

class MainWindow final : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kInitialSize{980, 740};
    static constexpr QSize kMinimumSize{820, 580};

    explicit MainWindow(QWebEnginePage* page);

    // One of the page's caption operations (minimize, toggleMaximize, close, startDrag) or show;
    // false for any other name.
    bool apply(const QString& op);

    // Show, un-minimise and focus, in that order; each step is best effort.
    void show_main_window();
    void minimize();
    void toggle_maximize();
    // Starts moving the window with the pointer while the left button is held down.
    void start_drag();
    void centre_on_screen();
    // The size and place the user left the window in, kept in the app's settings; false when
    // none was saved (or it no longer fits any screen), and the caller then picks a place.
    bool restore_placement();
    void save_placement() const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    Qt::Edges edges_at(const QPoint& global) const;
    void set_edge_cursor(Qt::Edges edges);

    QWebEngineView* view_;
    // Set when the window manager cannot move the window itself: we follow the pointer.
    bool following_pointer_ = false;
    QPoint drag_offset_;
    Qt::Edges cursor_edges_;
};

}  // namespace tovra::shell
