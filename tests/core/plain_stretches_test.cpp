// The stretch kernels of every instruction set against the same questions asked one element at
// a time, from every starting point, and the routes that use them against the list forms, on
// paths where nearly every point is its own run and group and the exceptions fall on every
// lane and block position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/drivers/chunk_jobs.hpp"
#include "core/drivers/one_pass.hpp"
#include "core/drivers/plain_stretches.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "core/stages/spacing_threshold.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::fixed_workers;
using test_support::view_of;

constexpr LaneSet lane_sets[] = {LaneSet::one_element, LaneSet::bytes16, LaneSet::bytes32, LaneSet::best};

std::string name_of(LaneSet lanes) {
    switch (lanes) {
        case LaneSet::one_element:
            return "one_element";
        case LaneSet::bytes16:
            return "bytes16";
        case LaneSet::bytes32:
            return "bytes32";
        default:
            return "best";
    }
}

// A dense oblique path: each point a step on in x and y, the direction in y reversed now and
// then, and with probability `odd` a point that breaks a plain stretch in one of the ways the
// kernels must notice.
template <class T>
void dense_path(std::mt19937_64& rng, std::size_t n, double odd, std::vector<T>& xs, std::vector<T>& ys) {
    const T eps = std::numeric_limits<T>::epsilon();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 11);
    xs.assign(n, T(0));
    ys.assign(n, T(0));
    T x = 0;
    T y = 0;
    T dy = T(0.003);
    for (std::size_t i = 0; i < n; ++i) {
        T nx = x + T(0.002);
        T ny = y + dy;
        if (unit(rng) < 0.004) {
            dy = -dy;  // a turn
        }
        if (unit(rng) < odd) {
            switch (kind(rng)) {
                case 0: nx = x; break;                                  // the same x: one run
                case 1: nx = x + T(0.6) * eps; break;                   // x within the tolerance
                case 2: ny = y; break;                                  // the same y: one group
                case 3: ny = y - T(0.6) * eps; break;                   // y within the tolerance
                case 4: nx = std::numeric_limits<T>::quiet_NaN(); break;
                case 5: ny = std::numeric_limits<T>::quiet_NaN(); break;
                case 6: nx = std::numeric_limits<T>::infinity(); break;
                case 7: nx = x + T(1e30); break;                        // a slope too flat to settle
                case 8: ny = y + T(4) * eps; nx = x + T(4) * eps; break;  // just past the tolerance
                case 9: ny = -ny; break;
                case 10: nx = -nx; break;                               // x heading back
                default: dy = -dy; ny = y + dy; break;                  // a turn at once
            }
        }
        xs[i] = nx;
        ys[i] = ny;
        x = std::isfinite(nx) && std::fabs(nx) < T(1e6) ? nx : T(0.002) * T(i);
        y = std::isfinite(ny) ? ny : T(0);
    }
}

template <class T>
class PlainStretchesTest : public ::testing::Test {};
TYPED_TEST_SUITE(PlainStretchesTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(PlainStretchesTest, EveryLaneSetEndsWhereOneElementAtATimeEnds) {
    using T = TypeParam;
    std::mt19937_64 rng(31);
    std::vector<T> xs;
    std::vector<T> ys;
    const StretchKernels<T>& one = stretch_kernels<T>(LaneSet::one_element);
    for (double odd : {0.0, 0.01, 0.1, 0.5}) {
        dense_path(rng, 300, odd, xs, ys);
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        // The paths must hold stretches longer than two of the widest sets of lanes (the
        // kernels' step).
        std::uint64_t longest = 0;
        for (std::uint64_t from = 1; from < xs.size(); ++from) {
            longest = std::max(longest, one.plain_end(x, y, from, xs.size(), ys[1] < ys[0]) - from);
        }
        if (odd <= 0.01) {
            EXPECT_GT(longest, 20u) << "odd=" << odd;
        }
        for (LaneSet lanes : lane_sets) {
            const StretchKernels<T>& kernels = stretch_kernels<T>(lanes);
            for (std::uint64_t from = 1; from < xs.size(); ++from) {
                for (std::uint64_t to : {from, from + 1, from + 7, from + 33, std::uint64_t{xs.size()}}) {
                    if (to > xs.size()) {
                        continue;
                    }
                    for (bool down : {false, true}) {
                        ASSERT_EQ(kernels.plain_end(x, y, from, to, down), one.plain_end(x, y, from, to, down))
                            << name_of(lanes) << " odd=" << odd << " from=" << from << " to=" << to;
                    }
                    ASSERT_EQ(kernels.new_runs_end(x, from, to), one.new_runs_end(x, from, to))
                        << name_of(lanes) << " odd=" << odd << " from=" << from << " to=" << to;
                }
            }
        }
    }
}

// The one-pass route with each lane set, record for record, over sizes around its block length.
TYPED_TEST(PlainStretchesTest, OnePassWithEveryLaneSetEqualsTheListForms) {
    using T = TypeParam;
    std::mt19937_64 rng(32);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {3u, 4u, 5u, 9u, 100u, 4095u, 4096u, 4099u, 9000u}) {
        for (double odd : {0.0, 0.002, 0.05, 0.3}) {
            dense_path(rng, n, odd, xs, ys);
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys))));
            for (LaneSet lanes : lane_sets) {
                const TurnSets<T> streamed = one_pass_turns(view_of(xs), view_of(ys), stretch_kernels<T>(lanes));
                ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a)) << name_of(lanes) << " n=" << n;
                ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b)) << name_of(lanes) << " n=" << n;
            }
        }
    }
}

// The chunked routes, whose stage 1 jobs count or stream the runs of dense stretches with the
// kernels and whose stage 2 jobs find their runs from marks or snapshots, against the list
// forms, turn for turn (a run found one point off would shift the turns' indices), with each
// lane set.
TYPED_TEST(PlainStretchesTest, ChunkedRoutesWithEveryLaneSetEqualTheListForms) {
    using T = TypeParam;
    std::mt19937_64 rng(33);
    std::vector<T> xs;
    std::vector<T> ys;
    // 70000 points: chunks of several blocks, whose stage 1 jobs stream the rest of the chunk
    // and whose stage 2 jobs take from those streams.
    // With odd < 0, the points of the later half twice over, the runs there all of two points:
    // the stage 2 cuts then fall inside stage 1 chunks, and a cut found one point off splits a
    // run.
    for (std::size_t n : {50u, 700u, 5000u, 70000u}) {
        for (double odd : {0.0, 0.01, 0.2, -1.0}) {
            if (odd < 0) {
                dense_path(rng, n * 2 / 3, 0.01, xs, ys);
                for (std::size_t i = xs.size(); i-- > xs.size() / 2;) {
                    xs.insert(xs.begin() + static_cast<std::ptrdiff_t>(i), xs[i]);
                    ys.insert(ys.begin() + static_cast<std::ptrdiff_t>(i), ys[i]);
                }
            } else {
                dense_path(rng, n, odd, xs, ys);
            }
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            for (std::size_t (*workers)() : {fixed_workers<2>, fixed_workers<3>, fixed_workers<5>}) {
                const RunList<T> runs = segment_runs_parallel(x, y, workers());
                const TurnSets<T> listed = detect_turn_points(consolidate_runs_parallel(runs, workers()));
                for (LaneSet lanes : lane_sets) {
                    const TurnSets<T> sets = find_turns_routed(x, y, Routing{workers, 0, 0, lanes});
                    ASSERT_TRUE(exact::same_turns(sets.set_a, listed.set_a))
                        << name_of(lanes) << " n=" << n << " odd=" << odd << " workers=" << workers();
                    ASSERT_TRUE(exact::same_turns(sets.set_b, listed.set_b))
                        << name_of(lanes) << " n=" << n << " odd=" << odd << " workers=" << workers();
                }
            }
        }
    }
}

// A stage 2 job takes from the stage 1 job's stream where their states meet at a block
// boundary, and what it takes is what it would have found by streaming the points itself.
TYPED_TEST(PlainStretchesTest, StageTwoJobsTakeTheStageOneStreamsExactly) {
    using T = TypeParam;
    std::mt19937_64 rng(34);
    std::vector<T> xs;
    std::vector<T> ys;
    for (double odd : {0.0, 0.01, 0.3}) {
        dense_path(rng, 60000, odd, xs, ys);
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        const StretchKernels<T>& kernels = stretch_kernels<T>();
        RecordStore<PointRun<T>> store;
        Buffer<SegmentedChunk<T>> chunks = segment_chunks(x, y, chunk_ranges(x.length, 2), SegmentPlan{.keep = 64, .stream_from = 0}, store, kernels);
        const std::uint64_t runs = join_segmented(x, y, chunks);
        for (const SegmentedChunk<T>& chunk : chunks) {
            ASSERT_TRUE(chunk.rest.present);
            ASSERT_GE(chunk.rest.snapshots.size(), 5u);
            // Every run's first point, found from the snapshots, as stage 1 alone cuts the chunk.
            const RunList<T> cut = segment_range(x, y, chunk.points);
            ASSERT_EQ(cut.size(), chunk.count);
            for (std::uint64_t i = 0; i < chunk.count; i += 1 + i % 7) {
                ASSERT_EQ(first_point_of_run(chunk, x, i), cut[i].first) << "odd=" << odd << " run " << i;
            }
        }
        // A stream that starts where the stage 1 job's did meets it at the first boundary and
        // takes it up to the last one before its end.
        const SegmentedChunk<T>& second = chunks[1];
        RecordStore<FoundTurn<T>> pending(pending_room);
        PassState<T> state = start_pass(pending.data(), kernels);
        open_pass_run(state, x, y, second.rest.start);
        const std::uint64_t first_boundary = second.rest.boundary(0);
        stream_in_blocks(state, x, y, second.rest.start + 1, first_boundary,
                         [](const FoundTurn<T>*, std::size_t, std::uint64_t) {});
        Buffer<FoundTurn<T>> taken;
        const std::uint64_t on_from =
            take_streamed(state, second.rest, first_boundary, second.points.end, taken);
        EXPECT_EQ(on_from, second.rest.boundary(second.rest.snapshots.size() - 1)) << "odd=" << odd;

        // One that starts ten points later, inside a group that reaches past the boundary, stands
        // elsewhere there and takes nothing.
        std::vector<T> ys_flat = ys;
        for (std::uint64_t i = second.rest.start; i < first_boundary + 100; ++i) {
            ys_flat[i] = ys[second.rest.start];
        }
        RecordStore<PointRun<T>> flat_store;
        Buffer<SegmentedChunk<T>> flat = segment_chunks(x, view_of(ys_flat), chunk_ranges(x.length, 2), SegmentPlan{.keep = 64, .stream_from = 0}, flat_store, kernels);
        PassState<T> later = start_pass(pending.data(), kernels);
        open_pass_run(later, x, view_of(ys_flat), flat[1].rest.start + 10);
        stream_in_blocks(later, x, view_of(ys_flat), flat[1].rest.start + 11, first_boundary,
                         [](const FoundTurn<T>*, std::size_t, std::uint64_t) {});
        ASSERT_EQ(flat[1].rest.start, second.rest.start);
        EXPECT_EQ(take_streamed(later, flat[1].rest, first_boundary, flat[1].points.end, taken),
                  first_boundary);

        // The stage 2 jobs with and without the streams give the same chunks.
        const Buffer<IndexRange> ranges = chunk_ranges(runs, 3);
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const RunPosition from = locate_run(chunks, x, ranges[k].start);
            const RunPosition to = k + 1 < ranges.size() ? locate_run(chunks, x, ranges[k + 1].start)
                                                                 : RunPosition{chunks.size(), 0};
            const Buffer<PointSpan<T>> plan = spans_of(chunks, x, from, to);
            Buffer<PointSpan<T>> unstreamed = plan;
            for (PointSpan<T>& span : unstreamed) {
                span.rest = nullptr;
            }
            const GroupedChunk<T> with = group_spans(x, y, plan, seam_groups, kernels);
            const GroupedChunk<T> without = group_spans(x, y, unstreamed, seam_groups, kernels);
            ASSERT_EQ(with.count, without.count) << "odd=" << odd << " job " << k;
            ASSERT_EQ(with.turns.size(), without.turns.size()) << "odd=" << odd << " job " << k;
            for (std::size_t t = 0; t < with.turns.size(); ++t) {
                ASSERT_EQ(with.turns[t].run_index, without.turns[t].run_index) << "odd=" << odd << " turn " << t;
                ASSERT_EQ(with.turns[t].first, without.turns[t].first);
                ASSERT_TRUE(exact::same_value(with.turns[t].x, without.turns[t].x));
                ASSERT_TRUE(exact::same_value(with.turns[t].y_mean, without.turns[t].y_mean));
                ASSERT_EQ(with.turns[t].slope, without.turns[t].slope);
            }
            ASSERT_EQ(with.head.size(), without.head.size());
            ASSERT_TRUE(exact::same_value(with.final_group.x, without.final_group.x));
            ASSERT_TRUE(exact::same_value(with.final_group.y_mean, without.final_group.y_mean));
            ASSERT_EQ(with.final_group.first, without.final_group.first);
            ASSERT_EQ(with.walk.previous_first, without.walk.previous_first);
            ASSERT_TRUE(exact::same_value(with.walk.previous_x, without.walk.previous_x));
            ASSERT_EQ(with.walk.s_prev, without.walk.s_prev);
        }
    }
}

}  // namespace
}  // namespace stripemark
