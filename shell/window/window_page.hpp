#pragma once
// The page that shows the console's front-end. It never leaves the console's own address, so the
// page's session (in its own origin's storage) only ever travels with our own code's requests;
// links meant for the browser, mail or phone program go to the desktop's default handler instead.
#include <QUrl>
#include <QWebEnginePage>

namespace tovra::shell {

// True for the addresses the link rules hand to the desktop's default handler.
bool is_external_url(const QUrl& url);

// True when `url` is served by the console at `origin` (scheme, host and port all equal).
bool is_same_origin(const QUrl& url, const QUrl& origin);

class WindowPage final : public QWebEnginePage {
    Q_OBJECT
  public:
    WindowPage(QWebEngineProfile* profile, QUrl origin, QObject* parent = nullptr);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

  private:
    QUrl origin_;
};

}  // namespace tovra::shell
