#pragma once

#include "app/entry.h"
#include "host/host_status.h"

#include <memory>

namespace kavri_host {

// Until the tray exists: shares the source the phone picked last (the primary monitor when none
// was picked; nothing, until the phone picks, when the picked window is not there) on the
// channel of the account this PC is linked to (`kavri-host --link`), with ticket checks and
// heartbeats, for as long as the program runs. An unlinked PC logs why and shares nothing.
class HeadlessSharing : public AppContent {
public:
    // The current sharing period's status, copied (a stopped one when nothing is shared).
    virtual HostStatus status() const = 0;
    // Stops sharing as the PC's user asked; a later show request (a second start) shares again.
    virtual void stopSharing() = 0;
};

std::unique_ptr<HeadlessSharing> startHeadlessSharing(platform::MainLoop& loop);

}  // namespace kavri_host
