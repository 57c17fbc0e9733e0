#pragma once

namespace kavri_host {

// Opens GTK on the main thread once the desktop shell needs it; false while no display can be
// opened (a later call tries again). The process's locale is left alone: GTK would otherwise switch
// every thread's number formatting to the user's.
bool gtkReady();

}  // namespace kavri_host
