/*
 * Checks how long marks over the screen last, where they land and how many are kept. JSON messages
 * go in through handle(), which wakes a counting overlay, and the test pulls the scene out through
 * refresh() on a clock it sets by hand. With true, refresh() gives the current scene; with false,
 * it gives one only when marks have run out.
 */
#include "host/screen_marks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kavri_host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using platform::ScreenPoint;

// Counts wakes; the test asks for the scene itself, as the overlay's thread would.
class CountingOverlay : public platform::MarkOverlay {
public:
    // The marks own the overlay, so the test sees its wakes only through this counter in the
    // fixture.
    explicit CountingOverlay(std::atomic<int>& wakes) : wakes_(wakes) {}
    void wake() override { ++wakes_; }

private:
    std::atomic<int>& wakes_;
};

class ScreenMarksTest : public ::testing::Test {
protected:
    // Normalised points land on a 1001 x 501 screen area starting at (100, 50); x < 0 cannot be placed.
    ScreenMarks marks{[this](platform::MarkOverlay::Refresh) { return std::make_unique<CountingOverlay>(wakes); },
                      [](double x, double y) -> std::optional<ScreenPoint> {
                          if (x < 0) return std::nullopt;
                          // For example (0.5, 0.5) becomes (100 + 500, 50 + 250) = (600, 300).
                          return ScreenPoint{100 + static_cast<int32_t>(x * 1000), 50 + static_cast<int32_t>(y * 500)};
                      },
                      [this] { return now; }};
    std::atomic<int> wakes{0};
    ScreenMarks::Clock::time_point now{};
};

TEST_F(ScreenMarksTest, ADotShowsForOneAndAHalfSeconds) {
    marks.handle({{"t", "mark"}, {"kind", "dot"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(wakes, 1);
    auto scene = marks.refresh(true);
    ASSERT_TRUE(scene && scene->dot);
    EXPECT_EQ(*scene->dot, (ScreenPoint{600, 300}));
    // Exactly 1500 ms is still within the dot's time; it goes at 1501 ms.
    now += 1500ms;
    EXPECT_FALSE(marks.refresh(false)) << "nothing changed: the overlay is left alone";
    now += 1ms;
    scene = marks.refresh(false);
    // An empty scene is not the same as none: it tells the overlay to wipe what it shows, and it
    // comes once.
    ASSERT_TRUE(scene);
    EXPECT_TRUE(scene->empty());
    EXPECT_FALSE(marks.refresh(false));
}

TEST_F(ScreenMarksTest, LinesMakeStrokesThatGoTwentySecondsAfterTheirLastPoint) {
    marks.handle({{"t", "mark"}, {"kind", "line"}, {"x", 0.0}, {"y", 0.0}});  // no stroke yet: one begins
    marks.handle({{"t", "mark"}, {"kind", "line"}, {"x", 0.1}, {"y", 0.0}});
    marks.handle({{"t", "mark"}, {"kind", "line"}, {"x", 0.2}, {"y", 0.2}, {"start", true}});
    marks.handle({{"t", "mark"}, {"kind", "line"}, {"x", 0.3}, {"y", 0.2}, {"start", "yes"}});  // not a boolean
    auto scene = marks.refresh(true);
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->strokes, (std::vector<std::vector<ScreenPoint>>{{{100, 50}, {200, 50}}, {{300, 150}, {400, 150}}}));
    EXPECT_FALSE(scene->dot);
    // The point at 15 s renews the earlier stroke as well: at 35 s neither has gone, though the
    // first got its last point at 0 s.
    now += 15s;
    marks.handle({{"t", "mark"}, {"kind", "line"}, {"x", 0.4}, {"y", 0.2}});
    now += 20s;
    EXPECT_FALSE(marks.refresh(false)) << "20 s since the last point is not more than 20 s";
    now += 1ms;
    scene = marks.refresh(false);
    ASSERT_TRUE(scene);
    EXPECT_TRUE(scene->strokes.empty());
}

TEST_F(ScreenMarksTest, StrokesStopGrowingAtTwentyThousandPointsUntilCleared) {
    // A new stroke begins every 100 points, so the limit is seen to hold for the sum of all
    // strokes, not for one.
    for (size_t i = 0; i < ScreenMarks::kMaxPoints + 5; ++i)
        marks.handle({{"t", "mark"}, {"kind", "line"}, {"x", 0.5}, {"y", 0.5}, {"start", i % 100 == 0}});
    auto scene = marks.refresh(true);
    size_t points = 0;
    for (const auto& stroke : scene->strokes) points += stroke.size();
    EXPECT_EQ(points, ScreenMarks::kMaxPoints);
    EXPECT_EQ(wakes, static_cast<int>(ScreenMarks::kMaxPoints)) << "dropped points wake nothing";

    // A dot joins the strokes so that the clear has to remove both kinds.
    marks.handle({{"t", "mark"}, {"kind", "dot"}, {"x", 0.0}, {"y", 0.0}});
    marks.handle({{"t", "mark"}, {"kind", "clear"}});
    EXPECT_TRUE(marks.refresh(true)->empty());
    // A point is accepted again, so clearing also frees the room the old points took.
    marks.handle({{"t", "mark"}, {"kind", "line"}, {"x", 0.0}, {"y", 0.0}, {"start", true}});
    EXPECT_EQ(marks.refresh(true)->strokes.size(), 1u);
}

TEST_F(ScreenMarksTest, MarksThatCannotBePlacedOrAreUnknownAreDropped) {
    const int before = wakes;
    // In turn: a point that cannot be placed, an unknown kind, a kind that is not a string, and no
    // kind at all.
    for (const json& message : {json{{"t", "mark"}, {"kind", "dot"}, {"x", -1.0}, {"y", 0.5}},
                                json{{"t", "mark"}, {"kind", "circle"}, {"x", 0.5}, {"y", 0.5}},
                                json{{"t", "mark"}, {"kind", 1}, {"x", 0.5}, {"y", 0.5}},
                                json{{"t", "mark"}}})
        marks.handle(message);
    EXPECT_EQ(wakes, before);
    EXPECT_TRUE(marks.refresh(true)->empty());
    // Coordinates of the wrong type count as 0.
    marks.handle({{"t", "mark"}, {"kind", "dot"}, {"x", "0.5"}, {"y", true}});
    // Zero for both coordinates is the corner of the area, (100, 50).
    EXPECT_EQ(*marks.refresh(true)->dot, (ScreenPoint{100, 50}));
}

}  // namespace
}  // namespace kavri_host
