#include "window_page.hpp"

#include <QDesktopServices>
#include <QWebEngineNewWindowRequest>
#include <utility>

namespace tovra::shell {

bool is_external_url(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") return !url.host().isEmpty();
    return scheme == "mailto" || scheme == "tel";
}

bool is_same_origin(const QUrl& url, const QUrl& origin) {
    return url.scheme() == origin.scheme() && url.host() == origin.host() &&
           url.port() == origin.port();
}

WindowPage::WindowPage(QWebEngineProfile* profile, QUrl origin, QObject* parent)
    : QWebEnginePage(profile, parent), origin_(std::move(origin)) {
    // A link with target "_blank" asks for a new tab; Ctrl-click for a background tab; Shift-click
    // for a new window; the page's own opener (window.open) alike. None of them opens anything
    // inside the app: a user's click on an external address goes to the default handler,
    // everything else is dropped.
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
                const QUrl target = request.requestedUrl();
                if (request.isUserInitiated() && is_external_url(target) &&
                    !is_same_origin(target, origin_))
                    QDesktopServices::openUrl(target);
            });
}

bool WindowPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Any other address, in the page or in a frame, would put foreign content where the
    // console's cookie is sent.
    return is_same_origin(url, origin_);
}

}  // namespace tovra::shell
