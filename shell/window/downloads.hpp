#pragma once
// Files the page hands over for saving (the log console's export): the user picks where they go.
#include <QObject>
#include <QString>
#include <functional>

class QWebEngineDownloadRequest;
class QWebEngineProfile;
class QWidget;

namespace tovra::shell {

class Downloads final : public QObject {
  public:
    // `parent_window` owns the save dialog. When `fixed_path` is not empty every file goes there
    // without asking (the desktop smoke test names it; nobody can answer a dialog there).
    Downloads(QWebEngineProfile& profile, QWidget* parent_window, QString fixed_path = {});

    // The path the environment names for saved files (TOVRA_SAVE_PATH), or empty.
    static QString path_from_environment();

    // How a save ended: written to `path`, cancelled in the dialog (both texts empty), or failed
    // with Chromium's reason. The page says "saved" only once the file is really there.
    using Ended = std::function<void(bool saved, const QString& path, const QString& error)>;
    void on_ended(Ended ended) { ended_ = std::move(ended); }

  private:
    void on_request(QWebEngineDownloadRequest* request);
    void report(bool saved, const QString& path, const QString& error) const {
        if (ended_) ended_(saved, path, error);
    }

    QWidget* parent_window_;
    QString fixed_path_;
    Ended ended_;
};

}  // namespace tovra::shell
