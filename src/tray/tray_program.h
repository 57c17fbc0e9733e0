#pragma once

#include "app/entry.h"

#include <memory>

namespace kavri_host {

// The program on a desktop: the tray app with its windows, icon, hot key and the one host controller.
// nullptr when GTK cannot open the display (the caller then runs the headless host).
std::unique_ptr<AppContent> startTrayProgram(platform::MainLoop& loop, const CommandLine& line);

}  // namespace kavri_host
