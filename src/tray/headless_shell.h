#pragma once

#include "app/entry.h"

#include <memory>

namespace kavri_host {

// The running program until the tray exists: shares as the account link says and, every half
// second, shows the control banner while the phone controls this PC; its Stop button stops sharing
// until the next start of the program asks this one to show itself.
std::unique_ptr<AppContent> startHeadlessShell(platform::MainLoop& loop);

}  // namespace kavri_host
