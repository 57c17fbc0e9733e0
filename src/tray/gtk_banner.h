#pragma once

#include "tray/control_banner.h"

#include <memory>

namespace kavri_host {

// The banner on the X display GTK opens: an override-redirect popup that never takes the focus,
// cut to its pill shape, drawn with Cairo and raised again above every window mapped after it.
std::shared_ptr<BannerScreen> makeGtkBannerScreen();

}  // namespace kavri_host
