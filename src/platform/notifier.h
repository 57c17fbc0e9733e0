#pragma once

#include <memory>
#include <string>

namespace kavri_host::platform {

// Short messages the desktop shows beside the tray (connects, stops).
class Notifier {
public:
    virtual ~Notifier() = default;
    // False when no notification service took it.
    virtual bool show(const std::string& title, const std::string& text) = 0;
};

// The session's notification service; the last message replaces the one still on screen.
std::unique_ptr<Notifier> makeNotifier();

}  // namespace kavri_host::platform
