// Stage 5: accepting turns by distance and reversal, and numbering the stretches between them.
#include "core/reference/list_forms.hpp"
#include "core/stages/scanline_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/stages/spacing_threshold.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::nan_value;
using test_support::view_of;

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


// --- the reversal runs ------------------------------------------------------------------------

// The zig-zag above with the distances of turns whose along-step today's rule rejects:
// dist_prev_sq 100 > 2 * 4. The median is 4 and the threshold 400; the two stretches at every
// inner turn are 64 / 17 apart (squared), within 0.2 to 5 medians, and turn by 152 degrees.
template <Element T>
TurnList<T> stepping_zig_zag(std::uint64_t m) {
    TurnList<T> turns = zig_zag<T>(m);
    for (TurnPoint<T>& t : turns) {
        t.dist_prev_sq = T(100);
    }
    return turns;
}

// The ids today's rule gives when it accepts exactly the turns [from, to) of `turns`.
template <Element T>
Ids accepting(TurnList<T> turns, std::uint64_t from, std::uint64_t to, std::uint64_t n) {
    for (std::uint64_t j = 0; j < turns.size(); ++j) {
        turns[j].dist_prev_sq = j >= from && j < to ? turns[j].dist_line_sq : T(1000);
    }
    return ids_of(assign_scanline_ids(turns, T(400), n));
}

TYPED_TEST(AssignScanlineIdsTest, ReversalRunsAcceptTheTurnsOfRunsOfEight) {
    using T = TypeParam;
    struct Case {
        std::string name;
        TurnList<T> turns;
        T threshold;
        Ids expected;
    };
    std::vector<Case> cases;
    // Every inner turn of m = 10 is a spaced reversal: one run of 8, turns 1 to 8.
    cases.push_back({"a run of eight", stepping_zig_zag<T>(10), T(400), accepting(stepping_zig_zag<T>(10), 1, 9, 60)});
    cases.push_back({"a run of seven", stepping_zig_zag<T>(9), T(400), Ids(60, -1)});
    {
        // A turn halfway up, no reversal, spoils turns 9 to 11: runs 1..8 (eight) and 12..18
        // (seven).
        TurnList<T> turns = stepping_zig_zag<T>(20);
        turns[10].y_mean = T(2);
        cases.push_back({"a shallow turn splits the run", turns, T(400), accepting(turns, 1, 9, 120)});
        turns[10].y_mean = nan_value<T>;
        cases.push_back({"so does a NaN", turns, T(400), accepting(turns, 1, 9, 120)});
    }
    {
        // Turns two apart, 2 in x, beyond a threshold of 3.
        cases.push_back({"steps beyond the threshold", stepping_zig_zag<T>(10), T(3), Ids(60, -1)});
    }
    {
        TurnList<T> turns = stepping_zig_zag<T>(10);
        for (TurnPoint<T>& t : turns) {
            t.dist_line_sq = T(25);  // 64 / 17 < 0.2 * 25: closer than the spacing
        }
        cases.push_back({"stretches too close for the spacing", turns, T(400), Ids(60, -1)});
        for (TurnPoint<T>& t : turns) {
            t.dist_line_sq = T(0.5);  // 64 / 17 > 5 * 0.5
        }
        cases.push_back({"stretches too far apart for the spacing", turns, T(400), Ids(60, -1)});
        for (TurnPoint<T>& t : turns) {
            t.dist_line_sq = T(0);  // no spacing at all, whatever the threshold
        }
        cases.push_back({"no spacing median", turns, T(400), Ids(60, -1)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t n = c.expected.size();
        EXPECT_EQ(ids_of(assign_scanline_ids(c.turns, c.threshold, n, TurnAcceptance::reversal_runs)), c.expected);
        // Today's rule rejects every one of these turns.
        EXPECT_EQ(ids_of(assign_scanline_ids(c.turns, c.threshold, n)), Ids(n, -1));
    }
}

// A path sampled every `step` along a polyline, with the hatch of every point (-1 off them).
template <Element T>
struct SampledPath {
    std::vector<T> x;
    std::vector<T> y;
    std::vector<int> hatch;
};

using Point = std::array<double, 2>;

// Segment k runs from vertices[k] to vertices[k + 1] and carries kinds[k]; the samples are
// `step` apart along the whole polyline, as a recorder sees a move at constant speed.
template <Element T>
SampledPath<T> sampled(const std::vector<Point>& vertices, const std::vector<int>& kinds, double step) {
    SampledPath<T> path;
    double at = 0.0;  // where the next sample falls along the current segment
    for (std::size_t k = 0; k + 1 < vertices.size(); ++k) {
        const Point a = vertices[k];
        const Point b = vertices[k + 1];
        const double length = std::hypot(b[0] - a[0], b[1] - a[1]);
        for (; at < length; at += step) {
            const double f = at / length;
            path.x.push_back(static_cast<T>(a[0] + f * (b[0] - a[0])));
            path.y.push_back(static_cast<T>(a[1] + f * (b[1] - a[1])));
            path.hatch.push_back(kinds[k]);
        }
        at -= length;
    }
    return path;
}

// A round section of radius 2 hatched at 60 degrees, hatches 0.09 apart, serpentine, each
// hatch joined to the next by a straight jump; 7.5 um samples, as the real layers have.
template <Element T>
SampledPath<T> hatched_disc() {
    const double radius = 2.0, spacing = 0.09, theta = 60.0 * 3.14159265358979323846 / 180.0;
    const Point along{std::cos(theta), std::sin(theta)};
    const Point across{-std::sin(theta), std::cos(theta)};
    std::vector<Point> vertices;
    std::vector<int> kinds;
    int hatch = 0;
    for (double o = -radius + spacing / 2; o < radius; o += spacing, ++hatch) {
        const double h = std::sqrt(radius * radius - o * o) * (hatch % 2 == 0 ? 1.0 : -1.0);
        for (const double t : {-h, h}) {
            vertices.push_back({100.0 + o * across[0] + t * along[0], 50.0 + o * across[1] + t * along[1]});
        }
        kinds.push_back(hatch);
        kinds.push_back(-1);  // the jump to the next hatch
    }
    return sampled<T>(vertices, kinds, 0.0075);
}

// Sixteen concentric circles, 0.1 apart, each walked once from angle 0 and joined by a jump
// outwards.
template <Element T>
SampledPath<T> concentric_contours() {
    std::vector<Point> vertices;
    std::vector<int> kinds;
    for (int ring = 0; ring < 16; ++ring) {
        const double radius = 1.0 + 0.1 * ring;
        for (int k = 0; k <= 360; ++k) {
            const double angle = k * 3.14159265358979323846 / 180.0;
            vertices.push_back({100.0 + radius * std::cos(angle), 50.0 + radius * std::sin(angle)});
            kinds.push_back(-1);
        }
    }
    return sampled<T>(vertices, kinds, 0.0075);
}

template <Element T>
TurnList<T> turns_of(const SampledPath<T>& path) {
    const T eps = machine_epsilon<T>;
    return merge_turn_lists(
        detect_turn_points(consolidate_runs(segment_runs(view_of(path.x), view_of(path.y), eps), eps), eps));
}

// Whether each hatch has at least 95 % of its points on one id (>= 1) that is no other hatch's.
std::vector<bool> whole_hatches(const Ids& ids, const std::vector<int>& hatch) {
    const int count = *std::max_element(hatch.begin(), hatch.end()) + 1;
    std::vector<std::map<std::int32_t, std::size_t>> tally(count);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (hatch[i] >= 0) {
            ++tally[hatch[i]][ids[i]];
        }
    }
    std::vector<std::int32_t> main(count, -1);
    std::vector<bool> whole(count, false);
    std::map<std::int32_t, int> owners;
    for (int h = 0; h < count; ++h) {
        std::size_t total = 0, best = 0;
        for (const auto& [id, points] : tally[h]) {
            total += points;
            if (points > best) {
                best = points;
                main[h] = id;
            }
        }
        whole[h] = main[h] >= 1 && best >= 0.95 * total;
        ++owners[main[h]];
    }
    for (int h = 0; h < count; ++h) {
        whole[h] = whole[h] && owners[main[h]] == 1;
    }
    return whole;
}

// How many scanlines of `before` do not keep their hatch points in `after`: a scanline keeps
// them when they are those of one scanline of `after` but for the points of the two turns at
// its ends, one each here.
std::size_t scanlines_lost(const Ids& before, const Ids& after, const std::vector<int>& hatch) {
    std::map<std::int32_t, std::map<std::int32_t, std::size_t>> meets;
    std::map<std::int32_t, std::size_t> size_after;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (hatch[i] >= 0) {
            ++meets[before[i]][after[i]];
            ++size_after[after[i]];
        }
    }
    std::size_t lost = 0;
    for (const auto& [id, partners] : meets) {
        if (id < 1) {
            continue;
        }
        std::size_t size = 0, shared = 0;
        std::int32_t partner = -1;
        for (const auto& [other, points] : partners) {
            size += points;
            if (points > shared) {
                shared = points;
                partner = other;
            }
        }
        lost += partner < 1 || (size - shared) + (size_after[partner] - shared) > 2;
    }
    return lost;
}

// Towards the ends of a round section the hatch ends step further along the hatches than
// across them: today's rule leaves the first and last hatches at -1, the runs give every hatch
// an id of its own and keep every scanline today's rule finds.
TYPED_TEST(AssignScanlineIdsTest, ReversalRunsLabelTheEndsOfARoundSection) {
    using T = TypeParam;
    const SampledPath<T> path = hatched_disc<T>();
    const TurnList<T> turns = turns_of(path);
    const T threshold = spacing_threshold(turns);
    const std::uint64_t n = path.x.size();
    const Ids today = ids_of(assign_scanline_ids(turns, threshold, n));
    const Ids runs = ids_of(assign_scanline_ids(turns, threshold, n, TurnAcceptance::reversal_runs));
    const std::vector<bool> whole_today = whole_hatches(today, path.hatch);
    const std::vector<bool> whole_runs = whole_hatches(runs, path.hatch);
    ASSERT_EQ(whole_today.size(), 44u);
    for (std::size_t h = 2; h < 43; ++h) {
        SCOPED_TRACE(::testing::Message() << "hatch " << h);
        // Today's rule leaves hatches 0 to 5 and 39 to 43 without an id of their own.
        EXPECT_EQ(whole_today[h], h >= 6 && h < 39);
        // The runs give one to all but the two first, the tip of the section whose turns have
        // none before them, and the last, which ends the path.
        EXPECT_TRUE(whole_runs[h]);
    }
    EXPECT_EQ(scanlines_lost(today, runs, path.hatch), 0u);
}

// Concentric contours reverse at every turn, within the threshold, but their turns lie on one
// line through the centre: today's rule rejects them for their distance to it, and they are no
// reversal run either, however many rings there are.
TYPED_TEST(AssignScanlineIdsTest, ReversalRunsLeaveConcentricContoursAlone) {
    using T = TypeParam;
    const SampledPath<T> path = concentric_contours<T>();
    const TurnList<T> turns = turns_of(path);
    const T threshold = spacing_threshold(turns);
    const std::uint64_t n = path.x.size();
    std::size_t reversing = 0;
    for (std::size_t i = 1; i + 1 < turns.size(); ++i) {
        reversing += detail::reverses(detail::between(turns[i - 1], turns[i]), detail::between(turns[i], turns[i + 1])) &&
                     !(turns[i].dist_prev_sq > threshold);
    }
    ASSERT_GE(reversing, 3 * reversal_run_turns);
    const Ids today = ids_of(assign_scanline_ids(turns, threshold, n));
    EXPECT_EQ(ids_of(assign_scanline_ids(turns, threshold, n, TurnAcceptance::reversal_runs)), today);
}

}  // namespace
}  // namespace stripemark
