#pragma once

#include "platform/desktop.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace kavri_host::platform {

struct ScreenPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// Pointer record flags. Coordinates are absolute over the whole virtual desktop, 0..65535 on each
// axis, so one record format serves every screen size.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;   // wheelData: +120 per notch away from the user
inline constexpr uint32_t kMouseHWheel = 0x1000;  // wheelData: +120 per notch to the right
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;

// Key record flags.
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;  // scan holds one UTF-16 code unit, vk is 0

// A pixel to the absolute coordinate that aims at it, on an axis of `size` pixels starting at
// `origin` (truncating, as the records are defined).
inline int32_t absoluteFromPixel(int32_t pixel, int32_t origin, int32_t size) {
    const int64_t span = std::max<int64_t>(int64_t{size} - 1, 1);
    return static_cast<int32_t>((int64_t{pixel} - origin) * 65535 / span);
}

// The absolute coordinate back to the pixel (relative to the axis origin) it was aimed at:
// rounding up undoes the truncation exactly for every axis of up to 65536 pixels.
inline int32_t pixelFromAbsolute(int32_t absolute, int32_t size) {
    const int64_t span = std::max<int64_t>(int64_t{size} - 1, 1);
    return static_cast<int32_t>((int64_t{absolute} * span + 65534) / 65535);
}

struct MouseRecord {
    int32_t x = 0;
    int32_t y = 0;
    int32_t wheelData = 0;
    uint32_t flags = 0;
    bool operator==(const MouseRecord&) const = default;
};

struct KeyRecord {
    uint16_t vk = 0;
    uint16_t scan = 0;
    uint32_t flags = 0;
    bool operator==(const KeyRecord&) const = default;
};

struct InputRecord {
    enum class Kind { Mouse, Key } kind = Kind::Mouse;
    MouseRecord mouse;
    KeyRecord key;
    bool operator==(const InputRecord&) const = default;
};

// A monitor by its id (Monitor::id); 0: none.
using MonitorHandle = uint64_t;

// Synthetic input and the geometry it is aimed with.
class InputDevice {
public:
    virtual ~InputDevice() = default;
    // Inserts the records in order, with no other input between them. False when refused; then
    // lastError() tells why.
    virtual bool send(std::span<const InputRecord> records) = 0;
    virtual int lastError() = 0;
    virtual std::optional<ScreenPoint> cursorPosition() = 0;
    // The rectangle spanning all monitors.
    virtual Rect virtualScreen() = 0;
    // The hardware scan code of a virtual key (0 when none).
    virtual uint16_t scanCode(uint16_t vk) = 0;
    // The window's visible frame on screen, or nothing when it is gone.
    virtual std::optional<Rect> windowBounds(WindowHandle window) = 0;
    virtual bool isMinimized(WindowHandle window) = 0;
    virtual std::optional<Rect> monitorBounds(MonitorHandle monitor) = 0;
};

}  // namespace kavri_host::platform
