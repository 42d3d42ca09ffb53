#include "render_backend.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

namespace tovra::shell {

bool is_software_gl(const QString& renderer) {
    for (const char* name :
         {"llvmpipe", "softpipe", "swrast", "SwiftShader", "GDI Generic", "Software Rasterizer"}) {
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive)) return true;
    }
    return false;
}

namespace {

// The renderer's name as the driver reports it; empty when no OpenGL context can be made.
QString gl_renderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* name = context.functions()->glGetString(GL_RENDERER);
    QString renderer = name ? QString::fromLatin1(reinterpret_cast<const char*>(name)) : QString();
    context.doneCurrent();
    return renderer;
}

}  // namespace

void choose_render_backend() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") ||
        qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    // Only an OpenGL scene graph is at stake; Direct3D and the others pick their own adapter.
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL) return;
    const QString renderer = gl_renderer();
    if (renderer.isEmpty() || is_software_gl(renderer))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace tovra::shell
