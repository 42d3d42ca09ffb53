#include "app_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace tovra::shell {

namespace {

// Where the build puts the front-end's files in the resource table.
constexpr char kUiPrefix[] = ":/ui/";
// Qt's own web channel client, carried by the WebChannel library; the page loads it from here.
constexpr char kChannelScriptPath[] = "qwebchannel.js";
constexpr char kChannelScriptResource[] = ":/qtwebchannel/qwebchannel.js";

QByteArray mime_for(const QString& path) {
    static const QHash<QString, QByteArray> types = {
        {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
        {"map", "application/json"}, {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},      {"ico", "image/x-icon"},      {"woff", "font/woff"},
        {"woff2", "font/woff2"},     {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"txt", "text/plain"},       {"wasm", "application/wasm"},
    };
    return types.value(QFileInfo(path).suffix().toLower(), "application/octet-stream");
}

}  // namespace

QUrl app_start_url() { return QUrl(QString("%1://%2/index.html").arg(kAppScheme, kAppHost)); }

bool is_app_url(const QUrl& url) {
    return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

bool is_external_url(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") return !url.host().isEmpty();
    return scheme == "mailto" || scheme == "tel";
}

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the page is a secure context like a local https page. CORS-enabled: module scripts
    // (always fetched in CORS mode) load from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString resource_for(const QUrl& url) {
    if (!is_app_url(url)) return {};
    QString path = url.path(QUrl::FullyDecoded);
    while (path.startsWith('/')) path.remove(0, 1);
    if (path.isEmpty()) path = "index.html";
    // Chromium normalises dot segments already; refuse any that remain rather than let a path
    // step out of the front-end's folder in the table.
    const QStringList segments = path.split('/');
    for (const QString& s : segments) {
        if (s.isEmpty() || s == "." || s == "..") return {};
    }
    if (path == QLatin1String(kChannelScriptPath)) return kChannelScriptResource;
    return kUiPrefix + path;
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString resource = resource_for(job->requestUrl());
    QFile file(resource);
    if (resource.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The job reads the buffer later, on its own schedule; it owns it from here.
    auto* body = new QBuffer(job);
    body->setData(file.readAll());
    body->open(QIODevice::ReadOnly);
    job->reply(mime_for(resource), body);
}

}  // namespace tovra::shell
