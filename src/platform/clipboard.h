#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kavri_host::platform {

// The desktop's clipboard text, with a change counter.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The text on the clipboard now (UTF-8), read no further than its first `limit` bytes; empty
    // when there is none, or when its owner does not hand it over in time (a few seconds for the
    // whole read, however the owner sends it).
    virtual std::string text(std::size_t limit) = 0;
    // Makes this program the clipboard's owner with the text. False when that did not happen within
    // the timeout.
    virtual bool setText(const std::string& utf8, std::chrono::milliseconds timeout) = 0;
    // Grows by one with every change of the clipboard's owner, also our own; never 0.
    virtual uint32_t sequence() = 0;
    // The sequence number that our own last setText produced; 0 before the first.
    virtual uint32_t ownSequence() = 0;
};

// The CLIPBOARD selection of the X server in $DISPLAY, owned from a thread and connection of its
// own; nullptr when there is no display or no XFixes.
std::unique_ptr<Clipboard> openX11Clipboard();

}  // namespace kavri_host::platform
