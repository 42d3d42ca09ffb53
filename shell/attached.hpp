#pragma once
// The desktop host as a window and tray of a core another program runs on the same data folder
// (the service): the window shows that core's console, the tray draws its summary, and 退出 asks
// whether to stop its tunnels or only close the window. Nothing here runs frpc or writes the
// configuration.
#include <QIcon>
#include <QString>

#include "app/running_core.hpp"

namespace tovra::shell {

class SingleInstance;

// Runs until the user quits or the core goes away; answers the exit code.
int run_attached(const QIcon& icon, const RunningCore& core, const QString& window_program,
                 SingleInstance& guard);

// Says that the data folder is held by a program that serves no window (or by one that does not
// say who it is), and that nothing was started or changed.
void tell_folder_held(const std::optional<RunningCore>& core);

}  // namespace tovra::shell
