/*
 * Keeps the text with a change counter and the number of the last own copy, so callers can tell
 * their copy from another program's.
 */
#pragma once

#include "platform/clipboard.h"

namespace kavri_host::fakes {

// A clipboard in memory: other programs' copies are simulated with copyElsewhere().
class FakeClipboard : public platform::Clipboard {
public:
    std::string current;
    bool refuse = false;
    uint32_t counter = 1;
    uint32_t own = 0;
    std::vector<std::string> sets;

    std::string text(std::size_t limit) override { return current.substr(0, limit); }
    bool setText(const std::string& utf8, std::chrono::milliseconds) override {
        if (refuse) return false;
        sets.push_back(utf8);
        current = utf8;
        // From the initial 1, setText makes both numbers 2; copyElsewhere then moves counter to 3
        // and leaves own at 2.
        own = ++counter;
        return true;
    }
    uint32_t sequence() override { return counter; }
    uint32_t ownSequence() override { return own; }

    void copyElsewhere(const std::string& text) {
        current = text;
        ++counter;
    }
};

}  // namespace kavri_host::fakes
