#pragma once
// The app's own URL scheme. The front-end's built files live in the program's resource table and
// are served from tovra://app/, so the page has a proper origin (web storage, module scripts) and
// nothing is read from disk or the network.
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace tovra::shell {

inline constexpr char kAppScheme[] = "tovra";
inline constexpr char kAppHost[] = "app";

// The page the window starts at.
QUrl app_start_url();

// True for addresses served by AppSchemeHandler, the only ones the view may show.
bool is_app_url(const QUrl& url);

// True for the addresses the link rules hand to the desktop's default handler.
bool is_external_url(const QUrl& url);

// Must run before the QApplication is created.
void register_app_scheme();

// The resource path of an app address, or an empty string when it names nothing we serve.
QString resource_for(const QUrl& url);

class AppSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace tovra::shell
