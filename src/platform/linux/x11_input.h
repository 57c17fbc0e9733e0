#pragma once

#include "platform/input.h"

#include <memory>

namespace kavri_host::platform {

// Synthetic input on the X server of $DISPLAY through XTest, on a connection of its own.
// Returns nullptr when the display cannot be opened or has no XTest.
std::unique_ptr<InputDevice> makeX11InputDevice();

}  // namespace kavri_host::platform
