#pragma once
// Files the page hands over for saving (the log console's export): the user picks where they go.
#include <QObject>
#include <QString>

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

  private:
    void on_request(QWebEngineDownloadRequest* request);

    QWidget* parent_window_;
    QString fixed_path_;
};

}  // namespace tovra::shell
