#pragma once
// The page that shows the front-end. It never leaves the app's own scheme, so the bridge is only
// ever reachable from our own code; links meant for the browser, mail or phone program are handed
// to the desktop's default handler instead.
#include <QWebEnginePage>

namespace tovra::shell {

class AppPage final : public QWebEnginePage {
    Q_OBJECT
  public:
    explicit AppPage(QWebEngineProfile* profile, QObject* parent = nullptr);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

}  // namespace tovra::shell
