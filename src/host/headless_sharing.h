#pragma once

#include "app/entry.h"

#include <memory>

namespace kavri_host {

// Until the tray exists: shares the primary monitor on the channel named in the data folder's
// dev-channel.json ({"channelName": …, "channelPassword": …}, written by `make run`), for as long as
// the program runs. Without that file it logs why and shares nothing.
std::unique_ptr<AppContent> startHeadlessSharing();

}  // namespace kavri_host
