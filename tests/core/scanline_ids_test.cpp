// Stage 5: accepting turns by distance and reversal, and numbering the stretches between them.
#include "core/reference/list_forms.hpp"
#include "core/stages/scanline_ids.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/stages/spacing_threshold.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::nan_value;

using Ids = std::vector<std::int32_t>;

Ids ids_of(const ScanlineIds& ids) { return Ids(ids.begin(), ids.end()); }

// -1 everywhere except the given [from, to] stretches (inclusive), each with its id.
struct Stretch {
    std::uint64_t from;
    std::uint64_t to;
    std::int32_t id;
};

Ids expected_ids(std::uint64_t n, std::initializer_list<Stretch> stretches) {
    Ids out(n, -1);
    for (const Stretch& s : stretches) {
        for (std::uint64_t k = s.from; k <= s.to; ++k) {
            out[k] = s.id;
        }
    }
    return out;
}

template <Element T>
TurnPoint<T> turn(std::uint64_t run_index, std::uint64_t first, std::uint64_t last, T dist_prev_sq, T dist_line_sq,
                  T x, T y_mean) {
    return {run_index, dist_prev_sq, dist_line_sq, x, y_mean, first, last};
}

// Five turns alternating between y = 0 and y = 4 at unit steps in x, 24 points.
template <Element T>
TurnList<T> worked_example() {
    return {
        turn<T>(2, 0, 1, T(4), T(4), T(0), T(0)),    turn<T>(4, 5, 7, T(4), T(4), T(1), T(4)),
        turn<T>(6, 11, 13, T(4), T(4), T(2), T(0)),  turn<T>(8, 17, 18, T(4), T(4), T(3), T(4)),
        turn<T>(10, 21, 22, T(900), T(4), T(4), T(0)),
    };
}

// A zig-zag of m turns, x = j and y alternating 0, 4; run j covers points 6j .. 6j+2.
template <Element T>
TurnList<T> zig_zag(std::uint64_t m) {
    TurnList<T> out;
    for (std::uint64_t j = 0; j < m; ++j) {
        out.push_back(turn<T>(2 * j + 1, 6 * j, 6 * j + 2, T(4), T(4), static_cast<T>(j), static_cast<T>(4 * (j % 2))));
    }
    return out;
}

template <class T>
class AssignScanlineIdsTest : public ::testing::Test {};
TYPED_TEST_SUITE(AssignScanlineIdsTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(AssignScanlineIdsTest, WorkedExample) {
    using T = TypeParam;
    const TurnList<T> turns = worked_example<T>();
    ASSERT_EQ(spacing_threshold(turns), T(400));
    EXPECT_EQ(ids_of(assign_scanline_ids(turns, T(400), 24)),
              expected_ids(24, {{2, 6, 1}, {7, 12, 2}, {13, 17, 3}, {18, 20, 4}}));
}

// The ids written in pieces, as the chunked path writes them, are those written in one go,
// wherever the pieces are cut (inside a stretch, between stretches, at either end).
TYPED_TEST(AssignScanlineIdsTest, IdsWrittenInPiecesAreTheWholeIds) {
    using T = TypeParam;
    const TurnList<T> turns = worked_example<T>();
    const Ids whole = ids_of(assign_scanline_ids(turns, T(400), 24));
    for (std::uint64_t n : {24u, 19u}) {  // 19 clips the last stretch
        const Buffer<IdRange> ranges = scanline_ranges(turns, T(400), n);
        for (std::uint64_t a = 0; a <= n; ++a) {
            for (std::uint64_t b = a; b <= n; ++b) {
                Ids pieces(n, 99);
                write_scanline_ids(ranges, pieces.data(), b, n);
                write_scanline_ids(ranges, pieces.data(), 0, a);
                write_scanline_ids(ranges, pieces.data(), a, b);
                ASSERT_EQ(pieces, Ids(whole.begin(), whole.begin() + n)) << "n=" << n << " cuts " << a << ", " << b;
            }
        }
    }
}

TYPED_TEST(AssignScanlineIdsTest, WorkedExampleVariants) {
    using T = TypeParam;
    struct Case {
        std::string name;
        TurnList<T> turns;
        Ids expected;
    };
    std::vector<Case> cases;
    {
        // Accepted by the reversal before; the points after its split index stay -1.
        TurnList<T> turns = worked_example<T>();
        turns[4].dist_prev_sq = T(4);
        cases.push_back(
            {"last record accepted", turns, expected_ids(24, {{2, 6, 1}, {7, 12, 2}, {13, 17, 3}, {18, 21, 4}})});
    }
    {
        // Turning by less than 150 degrees: d = -8, 64 is not above 75.
        TurnList<T> turns = worked_example<T>();
        for (TurnPoint<T>& t : turns) {
            t.y_mean = t.y_mean == T(4) ? T(3) : t.y_mean;
        }
        cases.push_back({"shallow turns", turns, Ids(24, -1)});
    }
    {
        // Both distance comparisons are strict: equality passes.
        TurnList<T> turns = worked_example<T>();
        turns[4].dist_prev_sq = T(400);
        turns[4].dist_line_sq = T(200);
        cases.push_back({"distances at their limits", turns,
                         expected_ids(24, {{2, 6, 1}, {7, 12, 2}, {13, 17, 3}, {18, 21, 4}})});
    }
    {
        TurnList<T> turns = worked_example<T>();
        turns[2].dist_line_sq = T(1.999);
        // Record 2 rejected by 0.5 * 4 > 1.999: the scanline after record 1 ends before its
        // run, and record 3 starts after it.
        cases.push_back({"line distance too small", turns,
                         expected_ids(24, {{2, 6, 1}, {7, 10, 2}, {14, 17, 3}, {18, 20, 4}})});
    }
    {
        // A NaN distance rejects nothing; the reversal tests decide.
        TurnList<T> turns = worked_example<T>();
        turns[4].dist_prev_sq = nan_value<T>;
        turns[1].dist_line_sq = nan_value<T>;
        cases.push_back({"NaN distances", turns, expected_ids(24, {{2, 6, 1}, {7, 12, 2}, {13, 17, 3}, {18, 21, 4}})});
    }
    {
        // Writes at or beyond n are dropped.
        cases.push_back(
            {"n shorter than the turns", worked_example<T>(), expected_ids(15, {{2, 6, 1}, {7, 12, 2}, {13, 14, 3}})});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(assign_scanline_ids(c.turns, T(400), c.expected.size())), c.expected);
    }
}

// With fewer than three records no record has both a predecessor and a successor: record 1
// of two can only be accepted by a reversal after, which it lacks.
TYPED_TEST(AssignScanlineIdsTest, FewerThanThreeRecordsLeaveEveryPointUnassigned) {
    using T = TypeParam;
    for (std::uint64_t m : {0u, 1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << m << " records");
        EXPECT_EQ(ids_of(assign_scanline_ids(zig_zag<T>(m), T(400), 18)), Ids(18, -1));
    }
    EXPECT_TRUE(assign_scanline_ids(TurnList<T>{}, T(1), 0).empty());
}

TYPED_TEST(AssignScanlineIdsTest, EveryRecordRejectedLeavesEveryPointUnassigned) {
    using T = TypeParam;
    TurnList<T> turns = zig_zag<T>(6);
    for (TurnPoint<T>& t : turns) {
        t.dist_prev_sq = T(500);
    }
    EXPECT_EQ(ids_of(assign_scanline_ids(turns, T(400), 36)), Ids(36, -1));
}

// A NaN coordinate fails exactly the reversal tests that use it: with record 0's y NaN,
// record 1 (whose only test uses P(1) - P(0)) is rejected, record 2 is accepted by the
// reversal after.
TYPED_TEST(AssignScanlineIdsTest, NaNCoordinateFailsOnlyTheTestsThatUseIt) {
    using T = TypeParam;
    TurnList<T> turns = zig_zag<T>(5);
    ASSERT_EQ(ids_of(assign_scanline_ids(turns, T(400), 30)),
              expected_ids(30, {{3, 7, 1}, {8, 13, 2}, {14, 19, 3}, {20, 25, 4}}));
    turns[0].y_mean = nan_value<T>;
    EXPECT_EQ(ids_of(assign_scanline_ids(turns, T(400), 30)), expected_ids(30, {{9, 13, 1}, {14, 19, 2}, {20, 25, 3}}));
}

// The split index is the lower middle of the run: the run itself for one point, its first
// point for two, the second for four.
TYPED_TEST(AssignScanlineIdsTest, SplitIndexIsTheLowerMiddle) {
    using T = TypeParam;
    struct Case {
        std::uint64_t last;
        std::uint64_t split;
    };
    for (const Case& c : {Case{6, 6}, Case{7, 6}, Case{8, 7}, Case{9, 7}}) {
        SCOPED_TRACE(::testing::Message() << "run 6.." << c.last);
        TurnList<T> turns = zig_zag<T>(3);
        turns[1].last = c.last;
        EXPECT_EQ(ids_of(assign_scanline_ids(turns, T(400), 18)),
                  expected_ids(18, {{3, c.split, 1}, {c.split + 1, 13, 2}}));
    }
}

// A rejected record whose run starts right at the cursor ends an empty scanline: its id is
// consumed without being written, so the ids skip a value.
TYPED_TEST(AssignScanlineIdsTest, IdsCanSkipValues) {
    using T = TypeParam;
    TurnList<T> turns = zig_zag<T>(5);
    turns[1].first = 6;
    turns[1].last = 6;
    turns[2].first = 7;
    turns[2].dist_prev_sq = T(500);
    EXPECT_EQ(ids_of(assign_scanline_ids(turns, T(400), 30)), expected_ids(30, {{3, 6, 1}, {15, 19, 3}, {20, 25, 4}}));
}

// Turn vectors (1, dy) and (1, -dy) with dy near tan(75 degrees) chosen so that, in T,
// d * d equals (|a|^2 * |b|^2) * 0.75 exactly: a turn of exactly 150 degrees is no reversal.
// A slightly steeper turn is.
template <Element T>
void expect_exactly_150_degrees_rejected(T dy) {
    const T d = T(1) * T(1) + dy * -dy;
    const T length_sq = T(1) * T(1) + dy * dy;
    ASSERT_EQ(d * d, (length_sq * length_sq) * T(0.75));

    TurnList<T> turns{turn<T>(1, 0, 1, T(1), T(1), T(0), T(0)), turn<T>(3, 4, 5, T(1), T(1), T(1), dy),
                      turn<T>(5, 8, 9, T(1), T(1), T(2), T(0))};
    EXPECT_EQ(ids_of(assign_scanline_ids(turns, T(100), 12)), Ids(12, -1));
    turns[1].y_mean = dy * T(1.01);
    EXPECT_EQ(ids_of(assign_scanline_ids(turns, T(100), 12)), expected_ids(12, {{2, 4, 1}, {5, 8, 2}}));
}

TEST(AssignScanlineIdsFloat32Test, ReversalTestIsStrict) { expect_exactly_150_degrees_rejected(3.732050895690918f); }

TEST(AssignScanlineIdsFloat64Test, ReversalTestIsStrict) { expect_exactly_150_degrees_rejected(3.732050807568877); }

}  // namespace
}  // namespace stripemark
