#pragma once

#include <QString>

namespace tovra::shell {

// Whether an OpenGL renderer name is a CPU emulation of OpenGL (Mesa's llvmpipe and softpipe,
// SwiftShader, Windows' own "GDI Generic"), where compositing the page through OpenGL only adds
// an extra copy of every frame on the CPU.
bool is_software_gl(const QString& renderer);

// Draws the window with Qt Quick's software renderer when the only OpenGL at hand is a software
// one. Must run after the application object exists and before the first web view is created.
// A backend the user chose in the environment (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is left alone.
void choose_render_backend();

}  // namespace tovra::shell
