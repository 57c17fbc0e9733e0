/*
 * Pins down how waiting input commands are merged, refused and discarded, and how event bursts are
 * timed. The queue tests push tagged commands, then drain them and compare order and x values. The
 * burst test passes made-up time points into the counter, so it runs without sleeping.
 */
#include "control/burst_counter.h"
#include "control/input_queue.h"

#include <gtest/gtest.h>

namespace kavri_host {
namespace {

using Type = InputCommand::Type;

InputCommand command(Type type, double x = 0) {
    InputCommand c;
    c.type = type;
    c.x = x;
    return c;
}

// Pops until the queue yields nothing, so the queue is empty afterwards and can be pushed to
// again.
std::vector<std::pair<Type, double>> drain(InputQueue& queue) {
    std::vector<std::pair<Type, double>> out;
    while (auto c = queue.pop()) out.emplace_back(c->type, c->x);
    return out;
}

TEST(InputQueue, OnlyTheNewestOfMovesInARowIsKept) {
    InputQueue queue;
    EXPECT_EQ(queue.push(command(Type::Move, 0.1)).dropped, 0u);
    // The second move overwrites the waiting 0.1, which is reported as one dropped command. A Down
    // in between stops such merging, so 0.2 and 0.5 both survive.
    EXPECT_EQ(queue.push(command(Type::Move, 0.2)).dropped, 1u);
    queue.push(command(Type::Down, 0.3));
    queue.push(command(Type::Move, 0.4));
    queue.push(command(Type::Move, 0.5));
    queue.push(command(Type::Up, 0.6));
    queue.push(command(Type::Wheel, 0.7));
    queue.push(command(Type::Wheel, 0.8));  // turns add up: both stay
    EXPECT_EQ(drain(queue), (std::vector<std::pair<Type, double>>{
                                {Type::Move, 0.2}, {Type::Down, 0.3}, {Type::Move, 0.5}, {Type::Up, 0.6},
                                {Type::Wheel, 0.7}, {Type::Wheel, 0.8}}));
}

TEST(InputQueue, FullQueueRefusesAllButMovesOntoAMoveAndReleaseAll) {
    InputQueue queue;
    // Leaves exactly one free place for the move below, which must be the last entry for a later
    // move to replace it.
    for (size_t i = 0; i + 1 < InputQueue::kCapacity; ++i) ASSERT_TRUE(queue.push(command(Type::Key)).accepted);
    ASSERT_TRUE(queue.push(command(Type::Move, 0.1)).accepted);
    EXPECT_FALSE(queue.push(command(Type::Text)).accepted);
    EXPECT_TRUE(queue.push(command(Type::Move, 0.9)).accepted) << "replaces the waiting move";
    EXPECT_EQ(queue.size(), InputQueue::kCapacity);

    const auto pushed = queue.push(command(Type::ReleaseAll));
    EXPECT_TRUE(pushed.accepted);
    // ReleaseAll empties the full queue before entering it, so there is room again for the click.
    EXPECT_EQ(pushed.dropped, InputQueue::kCapacity);
    queue.push(command(Type::Click, 0.5));
    EXPECT_EQ(drain(queue), (std::vector<std::pair<Type, double>>{{Type::ReleaseAll, 0}, {Type::Click, 0.5}}));
}

TEST(BurstCounter, ABurstEndsAfterAQuietSecondOrTenSecondsAtTheLatest) {
    using std::chrono::milliseconds;
    const BurstCounter::Clock::time_point t0{std::chrono::hours(1)};
    BurstCounter counter;
    EXPECT_FALSE(counter.endsAt());
    counter.add(t0);
    counter.add(t0 + milliseconds(500));
    // The end is one second after the latest event: 500 + 1000 = 1500 ms.
    EXPECT_EQ(counter.endsAt(), t0 + milliseconds(1500));
    EXPECT_EQ(counter.takeEnded(t0 + milliseconds(1499)), 0u);
    EXPECT_EQ(counter.takeEnded(t0 + milliseconds(1500)), 2u);
    EXPECT_EQ(counter.takeEnded(t0 + milliseconds(9000)), 0u) << "taken once";

    // An endless stream is reported every ten seconds.
    const auto t1 = t0 + std::chrono::seconds(20);
    // The 21 events run from 0 to 10000 ms. The quiet rule alone would end the burst at 11 s, so
    // the ten-second limit decides.
    for (int i = 0; i <= 20; ++i) counter.add(t1 + milliseconds(500 * i));
    EXPECT_EQ(counter.endsAt(), t1 + std::chrono::seconds(10));
    EXPECT_EQ(counter.takeEnded(t1 + std::chrono::seconds(10)), 21u);
    counter.add(t1 + milliseconds(10'100));
    EXPECT_EQ(counter.takeEnded(t1 + milliseconds(10'200), true), 1u) << "all: the open burst too";
    // Taking a burst leaves the total alone: 2 + 21 + 1 = 24.
    EXPECT_EQ(counter.total(), 24u);
}

}  // namespace
}  // namespace kavri_host
