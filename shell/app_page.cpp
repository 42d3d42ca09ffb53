#include "app_page.hpp"

#include <QDesktopServices>
#include <QWebEngineNewWindowRequest>

#include "app_scheme.hpp"

namespace tovra::shell {

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    // A link with target "_blank" asks for a new tab; Ctrl-click for a background tab; Shift-click
    // for a new window. None of them opens anything inside the app: a user's click on an external
    // address goes to the default handler, everything else is dropped (the load then fails).
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [](QWebEngineNewWindowRequest& request) {
                if (request.isUserInitiated() && is_external_url(request.requestedUrl()))
                    QDesktopServices::openUrl(request.requestedUrl());
            });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Any other address, in the page or in a frame, would put foreign content beside the bridge.
    return is_app_url(url);
}

}  // namespace tovra::shell
