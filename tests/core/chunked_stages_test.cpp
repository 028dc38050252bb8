// The chunked forms of stages 1 and 2: the chunk partition, the per-chunk algorithms and the
// ordered join. Worker counts are passed explicitly so that results do not depend on the
// machine.
#include "core/drivers/chunking.hpp"
#include "core/reference/list_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::nan_value;
using test_support::run_of;
using test_support::same_runs;
using test_support::tiles_points;
using test_support::values_of;
using test_support::view_of;

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Ranges ranges_of(std::uint64_t items, std::uint64_t workers) {
    Ranges out;
    for (const IndexRange& r : chunk_ranges(items, workers)) {
        out.emplace_back(r.start, r.end);
    }
    return out;
}

TEST(ChunkRangesTest, Examples) {
    EXPECT_EQ(ranges_of(10, 4), (Ranges{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    EXPECT_EQ(ranges_of(6, 4), (Ranges{{0, 2}, {2, 4}, {4, 6}}));
    EXPECT_EQ(ranges_of(3, 8), (Ranges{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ(ranges_of(7, 1), (Ranges{{0, 7}}));
    EXPECT_EQ(ranges_of(1, 1), (Ranges{{0, 1}}));
    EXPECT_EQ(ranges_of(500000, 4), (Ranges{{0, 125000}, {125000, 250000}, {250000, 375000}, {375000, 500000}}));
}

// At most W chunks of ceil(N / W) items, only the last one shorter, tiling 0 .. N-1.
TEST(ChunkRangesTest, EqualChunksTileTheInput) {
    for (std::uint64_t items = 1; items <= 60; ++items) {
        for (std::uint64_t workers = 1; workers <= 12; ++workers) {
            SCOPED_TRACE(::testing::Message() << "N=" << items << " W=" << workers);
            const Ranges ranges = ranges_of(items, workers);
            const std::uint64_t length = (items + workers - 1) / workers;
            ASSERT_FALSE(ranges.empty());
            ASSERT_LE(ranges.size(), workers);
            std::uint64_t next = 0;
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                ASSERT_EQ(ranges[k].first, next);
                ASSERT_LT(ranges[k].first, ranges[k].second);
                if (k + 1 < ranges.size()) {
                    ASSERT_EQ(ranges[k].second - ranges[k].first, length);
                } else {
                    ASSERT_LE(ranges[k].second - ranges[k].first, length);
                }
                next = ranges[k].second;
            }
            ASSERT_EQ(next, items);
        }
    }
}

template <class T>
class ParallelRunsTest : public ::testing::Test {};
TYPED_TEST_SUITE(ParallelRunsTest, test_support::ElementTypes, test_support::ElementTypeNames);

// A chunk opens its first run at its own start and closes its last run at its own end, even
// where the neighbouring points would have joined.
TYPED_TEST(ParallelRunsTest, SegmentRangeIsConfinedToItsChunk) {
    using T = TypeParam;
    const auto x = values_of<T>({0, 0, 0, 1, 1, 1});
    const auto y = values_of<T>({9, 2, 4, 6, 8, 9});
    EXPECT_TRUE(same_runs(segment_range(view_of(x), view_of(y), IndexRange{1, 4}, eps<T>),
                          RunList<T>{run_of<T>(T(0), T(3), 1, 2), run_of<T>(T(1), T(6), 3, 3)}));
}

TYPED_TEST(ParallelRunsTest, ConsolidateRangeIsConfinedToItsChunk) {
    using T = TypeParam;
    const RunList<T> runs{run_of<T>(T(9), T(5), 0, 0), run_of<T>(T(1), T(5), 1, 2), run_of<T>(T(3), T(5), 3, 3),
                          run_of<T>(T(4), T(6), 4, 7), run_of<T>(T(9), T(6), 8, 8)};
    EXPECT_TRUE(same_runs(consolidate_range(runs, IndexRange{1, 4}, eps<T>),
                          RunList<T>{run_of<T>(T(2), T(5), 1, 3), run_of<T>(T(4), T(6), 4, 7)}));
}

// Chunks of 3, 3, 3 and 1 points with one x: the merged mean weighs the record that already
// absorbed earlier chunks with all its points, so the result is the exact mean 4.5.
TYPED_TEST(ParallelRunsTest, JoinWeighsByAccumulatedPointCounts) {
    using T = TypeParam;
    const std::vector<T> x(10, T(2));
    const auto y = values_of<T>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 4, eps<T>), RunList<T>{run_of<T>(T(2), T(4.5), 0, 9)}));
}

// Each chunk yields one run and the join merges all four; the joined run keeps the x of the
// first point (here -0, the other points +0).
TYPED_TEST(ParallelRunsTest, HalfAMillionPointsOfOneXJoinIntoOneRun) {
    using T = TypeParam;
    const std::size_t n = 500000;
    std::vector<T> x(n, T(0.0));
    x[0] = T(-0.0);
    std::vector<T> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = static_cast<T>(i % 4);
    }
    EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 4, eps<T>),
                          RunList<T>{run_of<T>(T(-0.0), T(1.5), 0, n - 1)}));
}

// After a merge the joined record keeps its older x, so every later record of the chunk is
// compared with that, not only the chunk's first: -0.5 eps is not within tolerance of the
// record before it (0.6 eps) but is of the joined key 0.
TYPED_TEST(ParallelRunsTest, JoinTestsEveryRecordOfAChunk) {
    using T = TypeParam;
    const std::vector<T> x{T(0), T(0), T(0.6) * eps<T>, T(-0.5) * eps<T>};
    const auto y = values_of<T>({1, 3, 5, 7});
    const RunList<T> chunk = segment_range(view_of(x), view_of(y), IndexRange{2, 4}, eps<T>);
    ASSERT_EQ(chunk.size(), 2u);
    EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 2, eps<T>), RunList<T>{run_of<T>(T(0), T(4), 0, 3)}));
}

// The part of a run after a boundary is keyed by its own first x and the join compares that
// with the older key, so a drift that the sequential path cuts survives the boundary.
TYPED_TEST(ParallelRunsTest, DriftAcrossABoundaryIsCutLater) {
    using T = TypeParam;
    const std::vector<T> x{T(0), T(0), T(0.6) * eps<T>, T(1.2) * eps<T>};
    const auto y = values_of<T>({1, 3, 5, 7});
    EXPECT_TRUE(same_runs(segment_runs(view_of(x), view_of(y), eps<T>),
                          RunList<T>{run_of<T>(T(0), T(3), 0, 2), run_of<T>(x[3], T(7), 3, 3)}));
    EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 2, eps<T>), RunList<T>{run_of<T>(T(0), T(4), 0, 3)}));
}

// Runs x = 0 and 4 (one point each) before the boundary, 8 (two points) after it: the join
// weighs by points, the sequential mean counts runs.
TYPED_TEST(ParallelRunsTest, ConsolidationJoinWeighsByPoints) {
    using T = TypeParam;
    const RunList<T> runs{run_of<T>(T(0), T(1), 0, 0), run_of<T>(T(4), T(1), 1, 1), run_of<T>(T(8), T(1), 2, 3)};
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>), RunList<T>{run_of<T>(T(4), T(1), 0, 3)}));
    EXPECT_TRUE(same_runs(consolidate_runs_parallel(runs, 2, eps<T>), RunList<T>{run_of<T>(T(5), T(1), 0, 3)}));
}

// The joined group keeps the y_mean and first of its older part.
TYPED_TEST(ParallelRunsTest, ConsolidationJoinKeepsTheOlderYMean) {
    using T = TypeParam;
    const T drift = T(0.5) * eps<T>;
    const RunList<T> runs{run_of<T>(T(1), T(0), 0, 0), run_of<T>(T(3), T(0), 1, 1), run_of<T>(T(4), drift, 2, 3),
                          run_of<T>(T(6), drift, 4, 5)};
    EXPECT_TRUE(same_runs(consolidate_runs_parallel(runs, 2, eps<T>), RunList<T>{run_of<T>(T(4), T(0), 0, 5)}));
    EXPECT_TRUE(same_runs(consolidate_runs(runs, eps<T>), RunList<T>{run_of<T>(T(3.5), T(0), 0, 5)}));
}

// A NaN comparison field at the start of a chunk never merges into the previous chunk.
TYPED_TEST(ParallelRunsTest, NaNAtAChunkStartNeverMerges) {
    using T = TypeParam;
    const T nan = nan_value<T>;
    {
        SCOPED_TRACE("stage 1, NaN after NaN");
        const std::vector<T> x{nan, nan};
        const auto y = values_of<T>({1, 2});
        EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 2, eps<T>),
                              RunList<T>{run_of<T>(nan, T(1), 0, 0), run_of<T>(nan, T(2), 1, 1)}));
    }
    {
        SCOPED_TRACE("stage 1, NaN after a value");
        const std::vector<T> x{T(1), T(1), nan, T(1)};
        const auto y = values_of<T>({1, 3, 5, 7});
        EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 2, eps<T>),
                              RunList<T>{run_of<T>(T(1), T(2), 0, 1), run_of<T>(nan, T(5), 2, 2),
                                         run_of<T>(T(1), T(7), 3, 3)}));
    }
    {
        SCOPED_TRACE("stage 2");
        const RunList<T> runs{run_of<T>(T(1), nan, 0, 0), run_of<T>(T(2), nan, 1, 2), run_of<T>(T(3), T(4), 3, 3),
                              run_of<T>(T(5), nan, 4, 4)};
        EXPECT_TRUE(same_runs(consolidate_runs_parallel(runs, 4, eps<T>), runs));
    }
}

// Exactly equal x within runs and a run starting at every chunk boundary: no merge happens,
// so the parallel list is the sequential one, y_mean values included.
TYPED_TEST(ParallelRunsTest, BoundariesAtRunStartsMatchTheSequentialList) {
    using T = TypeParam;
    test_support::Lcg random(5);
    std::vector<T> x(40);
    std::vector<T> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = T(1.5) * static_cast<T>(i / 5);
        y[i] = static_cast<T>(random.below(1000)) / T(7);
    }
    const RunList<T> sequential = segment_runs(view_of(x), view_of(y), eps<T>);
    ASSERT_EQ(sequential.size(), 8u);
    EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 4, eps<T>), sequential));

    RunList<T> points;
    for (std::uint64_t i = 0; i < x.size(); ++i) {
        points.push_back(run_of<T>(y[i], x[i], i, i));
    }
    const RunList<T> groups = consolidate_runs(points, eps<T>);
    ASSERT_EQ(groups.size(), 8u);
    EXPECT_TRUE(same_runs(consolidate_runs_parallel(points, 4, eps<T>), groups));
}

// With exactly equal values the two forms cut in the same places wherever the boundaries
// fall; only merged means may differ by rounding.
TYPED_TEST(ParallelRunsTest, ExactlyEqualValuesGiveTheSameCutsForAnyWorkerCount) {
    using T = TypeParam;
    test_support::Lcg random(99);
    std::vector<T> x;
    std::vector<T> y;
    for (int level = 0; x.size() < 3000; ++level) {
        const std::uint64_t length = 1 + random.below(40);
        for (std::uint64_t i = 0; i < length; ++i) {
            x.push_back(static_cast<T>(level % 3 == 0 ? level : -level));
            y.push_back(static_cast<T>(random.below(1000)) / T(8));
        }
    }
    const RunList<T> sequential = segment_runs(view_of(x), view_of(y), eps<T>);
    // Stage 2 input: runs of distinct x whose y_mean repeats in stretches.
    RunList<T> runs;
    for (std::uint64_t i = 0; i < x.size(); ++i) {
        runs.push_back(run_of<T>(static_cast<T>(random.below(100)), x[i], 2 * i, 2 * i + 1));
    }
    const RunList<T> groups = consolidate_runs(runs, eps<T>);

    for (std::size_t workers : {1u, 2u, 3u, 4u, 7u, 16u, 5000u}) {
        SCOPED_TRACE(::testing::Message() << "W=" << workers);
        const RunList<T> joined = segment_runs_parallel(view_of(x), view_of(y), workers, eps<T>);
        ASSERT_TRUE(tiles_points(joined, x.size()));
        ASSERT_EQ(joined.size(), sequential.size());
        for (std::size_t r = 0; r < joined.size(); ++r) {
            ASSERT_EQ(joined[r].first, sequential[r].first) << "run " << r;
            ASSERT_EQ(joined[r].x, sequential[r].x) << "run " << r;
            ASSERT_NEAR(joined[r].y_mean, sequential[r].y_mean, 1e-3) << "run " << r;
        }

        const RunList<T> joined_groups = consolidate_runs_parallel(runs, workers, eps<T>);
        ASSERT_TRUE(tiles_points(joined_groups, 2 * x.size()));
        ASSERT_EQ(joined_groups.size(), groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            ASSERT_EQ(joined_groups[g].first, groups[g].first) << "group " << g;
            ASSERT_EQ(joined_groups[g].y_mean, groups[g].y_mean) << "group " << g;
        }
    }
}

TYPED_TEST(ParallelRunsTest, OneWorkerOrMoreWorkersThanPointsMatchTheSequentialList) {
    using T = TypeParam;
    const auto x = values_of<T>({1, 1, 2});
    const auto y = values_of<T>({0.1, 0.7, 0.3});
    const RunList<T> sequential = segment_runs(view_of(x), view_of(y), eps<T>);
    EXPECT_TRUE(same_runs(segment_runs_parallel(view_of(x), view_of(y), 1, eps<T>), sequential));
    EXPECT_TRUE(same_runs(consolidate_runs_parallel(sequential, 1, eps<T>), consolidate_runs(sequential, eps<T>)));
    const RunList<T> joined = segment_runs_parallel(view_of(x), view_of(y), 8, eps<T>);
    ASSERT_TRUE(tiles_points(joined, 3));
    EXPECT_EQ(joined.size(), 2u);
}

}  // namespace
}  // namespace stripemark
