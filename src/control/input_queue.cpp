/*
 * A bounded first-in, first-out queue with no lock of its own, so its owner must serialise calls
 * from several threads.
 */
#include "control/input_queue.h"

namespace kavri_host {

InputQueue::Pushed InputQueue::push(InputCommand command) {
    Pushed pushed;
    if (command.type == InputCommand::Type::ReleaseAll) {
        // Emptying the queue first lets release-all skip the capacity test: it goes in even when
        // 256 commands wait.
        pushed.dropped = clear();
    } else if (command.type == InputCommand::Type::Move && !items_.empty() &&
               items_.back().type == InputCommand::Type::Move) {
        // Takes no new slot, so a full queue still accepts it.
        items_.back() = std::move(command);
        pushed.dropped = 1;
        return pushed;
    } else if (items_.size() >= kCapacity) {
        pushed.accepted = false;
        return pushed;
    }
    items_.push_back(std::move(command));
    return pushed;
}

std::optional<InputCommand> InputQueue::pop() {
    if (items_.empty()) return std::nullopt;
    InputCommand command = std::move(items_.front());
    items_.pop_front();
    return command;
}

std::size_t InputQueue::clear() {
    const std::size_t dropped = items_.size();
    items_.clear();
    return dropped;
}

}  // namespace kavri_host
