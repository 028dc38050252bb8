// Stage 3: the runs at which the path reverses in y, split by the direction it leaves them
// in, with their squared distances, and the trimming of both lists.
#include "core/reference/list_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::run_indices;

using Indices = std::vector<std::uint64_t>;

// Consolidated runs with the given points; run j covers points 3j .. 3j+2 so that copied
// `first` and `last` are told apart from the run index.
template <Element T>
RunList<T> runs_through(const std::vector<std::pair<T, T>>& points) {
    RunList<T> runs;
    for (std::uint64_t j = 0; j < points.size(); ++j) {
        runs.push_back({points[j].first, points[j].second, 3 * j, 3 * j + 2});
    }
    return runs;
}

template <Element T>
std::vector<std::pair<T, T>> points_of(std::initializer_list<std::pair<double, double>> list) {
    std::vector<std::pair<T, T>> out;
    for (const auto& [x, y] : list) {
        out.emplace_back(static_cast<T>(x), static_cast<T>(y));
    }
    return out;
}

template <class T>
class DetectTurnPointsTest : public ::testing::Test {};
TYPED_TEST_SUITE(DetectTurnPointsTest, test_support::ElementTypes, test_support::ElementTypeNames);

// Which runs end up in which list, after trimming.
TYPED_TEST(DetectTurnPointsTest, ClassifiesAndTrimsTurns) {
    using T = TypeParam;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<std::pair<T, T>> points;
        Indices set_a;
        Indices set_b;
    };
    const std::vector<Case> cases = {
        {"no runs", {}, {}, {}},
        {"one run, nothing seeded", points_of<T>({{0, 0}}), {}, {}},
        {"two runs, the walk does not run", points_of<T>({{0, 0}, {1, 5}}), {}, {}},
        {"rising at every step", points_of<T>({{0, 0}, {1, 1}, {-2, 3}, {3, 4}, {4, 9}}), {}, {}},
        {"falling at every step", points_of<T>({{0, 0}, {1, -1}, {0.5, -3}, {3, -4}, {4, -9}}), {}, {}},
        // Every run 1 .. m-2 turns; the earliest set_a turn (run 1) is trimmed away.
        {"zig-zag", points_of<T>({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 0}, {7, 1}}), {3, 5}, {2, 4, 6}},
        // Runs 0 and 1 share x (within tolerance): the initial slope is 1.0, so a falling
        // pair after them turns at run 1 (into set_a, trimmed; run 3 remains) ...
        {"equal x first, then falling",
         points_of<T>({{0, 0}, {0.5 * eps<double>, 1}, {1, 0}, {2, 1}, {3, 0}, {4, 1}}),
         {3},
         {2, 4}},
        // ... and a rising one does not turn (the later turns: run 2 into set_a, trimmed,
        // and run 3 into set_b).
        {"equal x first, then rising", points_of<T>({{0, 1}, {0, 0}, {1, 1}, {2, 0}, {3, 1}}), {}, {3}},
        // Slopes -, (equal x), +: the turn is where the rising pair starts, not at the pair
        // with equal x, which carries the previous slope.
        {"equal x inside the walk", points_of<T>({{0, 2}, {1, 1}, {1, 0}, {2, 1}}), {}, {2}},
        {"equal x inside the walk, rising on", points_of<T>({{0, 0}, {1, 1}, {1, 2}, {2, 3}}), {}, {}},
        // A NaN slope is a turn into set_b, and so is the next pair, whose sign is compared
        // with NaN; after that each turn goes where its own slope says.
        {"NaN y", points_of<T>({{0, 0}, {1, 1}, {2, nan}, {3, 0}, {4, -1}, {5, 0}}), {}, {1, 2, 4}},
        {"NaN x", points_of<T>({{0, 0}, {1, 1}, {nan, 2}, {3, 0}, {4, -1}, {5, 0}}), {}, {1, 2, 4}},
        // Equal x after a NaN carries the NaN slope forward: another turn into set_b.
        {"NaN carried by equal x", points_of<T>({{0, 0}, {1, 1}, {2, nan}, {2, 0}, {3, 1}}), {}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TurnSets<T> sets = detect_turn_points(runs_through(c.points), eps<T>);
        EXPECT_EQ(run_indices(sets.set_a), c.set_a);
        EXPECT_EQ(run_indices(sets.set_b), c.set_b);
    }
}

// A slope of -eps / max underflows to -0: the sign bit sees a reversal after the positive
// slope, but -0 < 0 is false, so the turn goes to set_b.
TYPED_TEST(DetectTurnPointsTest, SlopeUnderflowingToNegativeZeroTurnsIntoSetB) {
    using T = TypeParam;
    const T half = std::numeric_limits<T>::max() / T(2);
    const RunList<T> runs{{T(0), T(0), 0, 0}, {-half, T(1), 1, 1}, {half, T(1) - eps<T>, 2, 2}};
    const T slope = (runs[2].y_mean - runs[1].y_mean) / (runs[2].x - runs[1].x);
    ASSERT_EQ(slope, T(0));
    ASSERT_TRUE(std::signbit(slope));

    const TurnSets<T> sets = detect_turn_points(runs, eps<T>);
    EXPECT_EQ(run_indices(sets.set_a), Indices{});
    EXPECT_EQ(run_indices(sets.set_b), Indices{1});
}

// At a tolerance of 0 no slope is carried, and one between runs of equal x divides the negated
// dy by dx = x_b - x_a, a zero: -dy / +0 heads down where y rises, and -dy / -0 (from +0 to -0)
// heads up. So it is for every dy, above or below the magnitudes whose sign the walk settles
// without dividing.
TYPED_TEST(DetectTurnPointsTest, AtToleranceZeroASlopeOverEqualXDividesByTheZero) {
    using T = TypeParam;
    struct Case {
        std::string name;
        std::vector<std::pair<T, T>> points;
        Indices set_a;
        Indices set_b;
    };
    const double tiny = 0x1p-70;
    const std::vector<Case> cases = {
        // Rising, then up at equal x (heading down: a turn into set_a, trimmed), then rising.
        {"rising at equal x", points_of<T>({{0, 0}, {1, 1}, {1, 2}, {2, 3}}), {}, {2}},
        {"rising by a tiny dy at equal x", points_of<T>({{0, -1}, {1, 0}, {1, tiny}, {2, 1}}), {}, {2}},
        // Falling at equal x heads up: after a falling slope, turns at runs 1 and 2.
        {"falling at equal x", points_of<T>({{0, 3}, {1, 2}, {1, 1}, {2, 0}}), {}, {1}},
        {"falling by a tiny dy at equal x", points_of<T>({{0, 1}, {1, 0}, {1, -tiny}, {2, -1}}), {}, {1}},
        // From +0 to -0 the zero is -0: rising there heads up, no turn.
        {"rising from +0 to -0", points_of<T>({{-1, -1}, {0, 0}, {-0.0, 1}, {1, 2}}), {}, {}},
        // Equal points: 0 / 0 is NaN, a turn into set_b, and so is the pair after it.
        {"a repeated point", points_of<T>({{0, 0}, {1, 1}, {1, 1}, {2, 2}}), {}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TurnSets<T> sets = detect_turn_points(runs_through(c.points), T(0));
        EXPECT_EQ(run_indices(sets.set_a), c.set_a);
        EXPECT_EQ(run_indices(sets.set_b), c.set_b);
    }
}

// The first turn sees only the seeds: its line distance is (x_j - x_0)^2 and its previous
// distance |P_j - P_0|^2. The record copies the run.
TYPED_TEST(DetectTurnPointsTest, FirstTurnIsMeasuredAgainstTheSeed) {
    using T = TypeParam;
    const RunList<T> runs{{T(1), T(6), 0, 3}, {T(4), T(2), 4, 9}, {T(6), T(5), 10, 10}};
    const TurnSets<T> sets = detect_turn_points(runs, eps<T>);
    ASSERT_TRUE(sets.set_a.empty());
    ASSERT_EQ(sets.set_b.size(), 1u);
    const TurnPoint<T>& turn = sets.set_b[0];
    EXPECT_EQ(turn.run_index, 1u);
    EXPECT_EQ(turn.dist_prev_sq, T(25));
    EXPECT_EQ(turn.dist_line_sq, T(9));
    EXPECT_EQ(turn.x, T(4));
    EXPECT_EQ(turn.y_mean, T(2));
    EXPECT_EQ(turn.first, 4u);
    EXPECT_EQ(turn.last, 9u);
}

// In a zig-zag of unit steps every later turn lies sqrt(2) from the line through the last
// turns of both lists and 2 from the previous turn of its own list.
TYPED_TEST(DetectTurnPointsTest, ZigZagDistances) {
    using T = TypeParam;
    const TurnSets<T> sets = detect_turn_points(
        runs_through(points_of<T>({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 0}, {7, 1}})), eps<T>);
    ASSERT_EQ(sets.set_a.size() + sets.set_b.size(), 5u);
    for (const TurnList<T>* list : {&sets.set_a, &sets.set_b}) {
        for (const TurnPoint<T>& turn : *list) {
            SCOPED_TRACE(::testing::Message() << "run " << turn.run_index);
            EXPECT_EQ(turn.dist_prev_sq, T(4));
            EXPECT_EQ(turn.dist_line_sq, T(2));
            EXPECT_EQ(turn.x, static_cast<T>(turn.run_index));
            EXPECT_EQ(turn.y_mean, static_cast<T>(turn.run_index % 2));
            EXPECT_EQ(turn.first, 3 * turn.run_index);
            EXPECT_EQ(turn.last, 3 * turn.run_index + 2);
        }
    }
}

// The distances are taken against entries that trimming later removes, and the reference
// line is vertical when the two lists end at the same x.
TYPED_TEST(DetectTurnPointsTest, DistancesUseTrimmedEntriesAndVerticalLines) {
    using T = TypeParam;
    // Turns: run 1 (set_a, trimmed), run 3 (set_b), run 4 (set_a, measured while set_a ends
    // at run 1 and set_b at run 3, both at x = 5).
    const TurnSets<T> sets =
        detect_turn_points(runs_through(points_of<T>({{0, 0}, {5, 1}, {6, 0}, {5, -1}, {6, 3}, {7, 0}})), eps<T>);
    ASSERT_EQ(run_indices(sets.set_a), Indices{4});
    ASSERT_EQ(run_indices(sets.set_b), Indices{3});
    EXPECT_EQ(sets.set_a[0].dist_prev_sq, T(5));
    EXPECT_EQ(sets.set_a[0].dist_line_sq, T(1));
    // Run 3 against the line through run 1 and the seed: (5 * 0.2 + 1)^2 / 1.04.
    EXPECT_EQ(sets.set_b[0].dist_prev_sq, T(26));
    EXPECT_NEAR(sets.set_b[0].dist_line_sq, 4.0 / 1.04, 1e-5);
}

TYPED_TEST(DetectTurnPointsTest, NaNCoordinatesGiveNaNDistances) {
    using T = TypeParam;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const TurnSets<T> sets =
        detect_turn_points(runs_through(points_of<T>({{0, 0}, {1, 1}, {2, nan}, {3, 0}, {4, -1}, {5, 0}})), eps<T>);
    ASSERT_EQ(run_indices(sets.set_b), (Indices{1, 2, 4}));
    EXPECT_TRUE(std::isnan(sets.set_b[1].dist_prev_sq));
    EXPECT_TRUE(std::isnan(sets.set_b[1].dist_line_sq));
    EXPECT_TRUE(std::isnan(sets.set_b[1].y_mean));
}

// On any path: run indices within 1 .. m-2, ascending in each list, never in both.
TYPED_TEST(DetectTurnPointsTest, InvariantsHoldOnARandomWalk) {
    using T = TypeParam;
    test_support::Lcg random(3);
    std::vector<std::pair<T, T>> points;
    T y = T(0);
    for (int j = 0; j < 500; ++j) {
        y += static_cast<T>(static_cast<int>(random.below(9)) - 4) + T(0.5);
        points.emplace_back(static_cast<T>(random.below(20)), y);
    }
    const TurnSets<T> sets = detect_turn_points(runs_through(points), eps<T>);
    std::vector<int> seen(points.size(), 0);
    for (const TurnList<T>* list : {&sets.set_a, &sets.set_b}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const std::uint64_t index = (*list)[i].run_index;
            ASSERT_GE(index, 1u);
            ASSERT_LE(index, points.size() - 2);
            if (i > 0) {
                ASSERT_LT((*list)[i - 1].run_index, index);
            }
            ++seen[index];
        }
    }
    for (std::size_t j = 0; j < seen.size(); ++j) {
        ASSERT_LE(seen[j], 1) << "run " << j;
    }
    EXPECT_GT(sets.set_a.size(), 10u);
    EXPECT_GT(sets.set_b.size(), 10u);
}

// A walk resumed where another stood, with another count of groups, finds the same turns from
// there on, their run_index moved by the difference of the counts; same_position tells walks
// apart by everything but that count.
TYPED_TEST(DetectTurnPointsTest, AResumedWalkGoesOnAsTheOneItResumes) {
    using T = TypeParam;
    test_support::Lcg random(8);
    std::vector<PointRun<T>> groups;
    T y = T(0);
    for (std::uint64_t j = 0; j < 300; ++j) {
        y += static_cast<T>(static_cast<int>(random.below(9)) - 4) + T(0.5);
        groups.push_back({static_cast<T>(random.below(20)), y, j, j});
    }
    const std::uint64_t offset = 1000;
    for (std::size_t from : {2u, 3u, 57u, 298u}) {
        TurnWalk<T> original;
        std::vector<FoundTurn<T>> expected;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            if (i == from) {
                TurnWalk<T> resumed;
                resume_walk(resumed, original, original.seen + offset);
                ASSERT_TRUE(same_position(resumed, original));
                ASSERT_EQ(resumed.seen, original.seen + offset);
                std::vector<FoundTurn<T>> found;
                for (std::size_t k = from; k < groups.size(); ++k) {
                    feed_group(resumed, groups[k].x, groups[k].y_mean, groups[k].first, eps<T>,
                               [&](const FoundTurn<T>& turn) { found.push_back(turn); });
                }
                TurnWalk<T> rest = original;
                for (std::size_t k = from; k < groups.size(); ++k) {
                    feed_group(rest, groups[k].x, groups[k].y_mean, groups[k].first, eps<T>,
                               [&](const FoundTurn<T>& turn) { expected.push_back(turn); });
                }
                ASSERT_EQ(found.size(), expected.size()) << "from " << from;
                for (std::size_t t = 0; t < found.size(); ++t) {
                    EXPECT_EQ(found[t].run_index, expected[t].run_index + offset) << "from " << from;
                    EXPECT_EQ(found[t].first, expected[t].first);
                    EXPECT_EQ(found[t].slope, expected[t].slope);
                }
                EXPECT_TRUE(same_position(resumed, rest));
            }
            feed_group(original, groups[i].x, groups[i].y_mean, groups[i].first, eps<T>, [](const FoundTurn<T>&) {});
        }
    }
    // Only the count may differ, and only once both are past their seed.
    TurnWalk<T> a;
    a.seen = 5;
    a.previous_x = T(0);
    TurnWalk<T> b = a;
    EXPECT_TRUE(same_position(a, b));
    b.previous_x = T(-0.0);
    EXPECT_FALSE(same_position(a, b));
    b = a;
    b.s_prev = SlopeSign::negative;
    EXPECT_FALSE(same_position(a, b));
    b = a;
    b.seen = 1;
    EXPECT_FALSE(same_position(a, b));
}

}  // namespace
}  // namespace stripemark
