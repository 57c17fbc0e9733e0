#pragma once

#include "app/entry.h"

#include <memory>

namespace kavri_host {

// Until the tray exists: shares the source the phone picked last (the primary monitor when none
// was picked; nothing, until the phone picks, when the picked window is not there) on the
// channel of the account this PC is linked to (`kavri-host --link`), with ticket checks and
// heartbeats, for as long as the program runs. An unlinked PC logs why and shares nothing.
std::unique_ptr<AppContent> startHeadlessSharing(platform::MainLoop& loop);

}  // namespace kavri_host
