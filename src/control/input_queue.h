#pragma once

#include "control/input_command.h"

#include <cstddef>
#include <deque>
#include <optional>

namespace kavri_host {

// The phone's input waiting for the injector, oldest first. Bounded, and it keeps only what still
// matters: a "move" right behind another replaces it (the pointer goes to the newest point anyway),
// and "release-all" drops everything before it (the phone has let go and left; input it sent
// before must not press anything again after the release).
class InputQueue {
public:
    static constexpr std::size_t kCapacity = 256;

    struct Pushed {
        bool accepted = true;    // false: the queue was full and the command is dropped
        std::size_t dropped = 0;  // queued commands this one made void
    };

    Pushed push(InputCommand command);
    std::optional<InputCommand> pop();
    // Drops everything; how many were dropped.
    std::size_t clear();
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

private:
    std::deque<InputCommand> items_;
};

}  // namespace kavri_host
