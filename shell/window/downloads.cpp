/*
 * Settles where each file the web profile offers is saved, then accepts or cancels the download. A
 * non-empty fixed path skips the dialog; otherwise the user picks, and an empty answer cancels.
 * Each of these ends goes through report(), which drops the outcome when no callback was set with
 * on_ended().
 */
#include "downloads.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <utility>

namespace tovra::shell {

Downloads::Downloads(QWebEngineProfile& profile, QWidget* parent_window, QString fixed_path)
    : parent_window_(parent_window), fixed_path_(std::move(fixed_path)) {
    connect(&profile, &QWebEngineProfile::downloadRequested, this, &Downloads::on_request);
}

QString Downloads::path_from_environment() { return qEnvironmentVariable("TOVRA_SAVE_PATH"); }

void Downloads::on_request(QWebEngineDownloadRequest* request) {
    QString target = fixed_path_;
    if (target.isEmpty()) {
        // Without a choice Chromium would drop the file into the downloads folder unasked; the
        // dialog starts in the documents folder (else the home folder) with the name the page gave.
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
        const QString suggested = QDir(folder).filePath(request->downloadFileName());
        target = QFileDialog::getSaveFileName(parent_window_, "保存文件", suggested);
        if (target.isEmpty()) {
            request->cancel();
            report(false, {}, {});
            return;
        }
    }
    // The request takes folder and name apart, and a relative target is resolved against the
    // working directory: "out/log.txt" under /tmp becomes "/tmp/out" and "log.txt".
    const QFileInfo info(target);
    request->setDownloadDirectory(info.absolutePath());
    request->setDownloadFileName(info.fileName());
    // Connected before accept(), so a download that finishes at once is still reported.
    connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, request] {
        if (!request->isFinished()) return;
        const QString path =
            QDir(request->downloadDirectory()).filePath(request->downloadFileName());
        if (request->state() == QWebEngineDownloadRequest::DownloadCompleted)
            report(true, path, {});
        else
            report(false, path, request->interruptReasonString());
    });
    request->accept();
}

}  // namespace tovra::shell
