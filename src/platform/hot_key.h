#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kavri_host::platform {

// Holds the grab of a global key combination for as long as it lives.
class HotKey {
public:
    virtual ~HotKey() = default;
};

// Ctrl+Alt+F12 on the display in $DISPLAY, whatever Caps Lock and Num Lock say. `pressed` runs in
// the main context once per press; a held key's repeats are dropped. nullptr, with the reason, when
// there is no display or another program holds the combination already.
std::unique_ptr<HotKey> grabStopKey(std::function<void()> pressed, std::string& error);

}  // namespace kavri_host::platform
