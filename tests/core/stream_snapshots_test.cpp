// The stream of a stage 1 job over the rest of its chunk, and its takeover by the stage 2 jobs:
// the runs found from its snapshots, where a stage 2 job takes it over and where not, and that
// what it takes is what it would have found by streaming the points itself.
#include "core/drivers/stream_snapshots.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/drivers/chunk_jobs.hpp"
#include "core/reference/list_forms.hpp"
#include "paths.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::view_of;

template <class T>
class StreamSnapshotsTest : public ::testing::Test {};
TYPED_TEST_SUITE(StreamSnapshotsTest, test_support::ElementTypes, test_support::ElementTypeNames);

// A stage 2 job takes from the stage 1 job's stream where their states meet at a block
// boundary, and what it takes is what it would have found by streaming the points itself.
TYPED_TEST(StreamSnapshotsTest, StageTwoJobsTakeTheStageOneStreamsExactly) {
    using T = TypeParam;
    std::mt19937_64 rng(34);
    std::vector<T> xs;
    std::vector<T> ys;
    for (double odd : {0.0, 0.01, 0.3}) {
        test_paths::dense_path(rng, 60000, odd, xs, ys);
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        const StretchKernels<T>& kernels = stretch_kernels<T>();
        RecordStore<PointRun<T>> store;
        Buffer<SegmentedChunk<T>> chunks = segment_chunks(x, y, chunk_ranges(x.length, 2), eps<T>, test_support::plan_keeping(64, true), store, kernels);
        const std::uint64_t runs = join_segmented(x, y, eps<T>, chunks);
        for (const SegmentedChunk<T>& chunk : chunks) {
            ASSERT_TRUE(chunk.rest.present);
            ASSERT_GE(chunk.rest.snapshots.size(), 5u);
            // Every run's first point, found from the snapshots, as stage 1 alone cuts the chunk.
            const RunList<T> cut = segment_range(x, y, chunk.points, eps<T>);
            ASSERT_EQ(cut.size(), chunk.count);
            for (std::uint64_t i = 0; i < chunk.count; i += 1 + i % 7) {
                ASSERT_EQ(first_point_of_run(chunk, x, i, eps<T>), cut[i].first) << "odd=" << odd << " run " << i;
            }
        }
        // A stream that starts where the stage 1 job's did meets it at the first boundary and
        // takes it up to the last one before its end.
        const SegmentedChunk<T>& second = chunks[1];
        RecordStore<FoundTurn<T>> pending(pending_room);
        PassState<T> state = start_pass(pending.data(), eps<T>, kernels);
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
        Buffer<SegmentedChunk<T>> flat = segment_chunks(x, view_of(ys_flat), chunk_ranges(x.length, 2), eps<T>, test_support::plan_keeping(64, true), flat_store, kernels);
        PassState<T> later = start_pass(pending.data(), eps<T>, kernels);
        open_pass_run(later, x, view_of(ys_flat), flat[1].rest.start + 10);
        stream_in_blocks(later, x, view_of(ys_flat), flat[1].rest.start + 11, first_boundary,
                         [](const FoundTurn<T>*, std::size_t, std::uint64_t) {});
        ASSERT_EQ(flat[1].rest.start, second.rest.start);
        EXPECT_EQ(take_streamed(later, flat[1].rest, first_boundary, flat[1].points.end, taken),
                  first_boundary);

        // The stage 2 jobs with and without the streams give the same chunks.
        const Buffer<IndexRange> ranges = chunk_ranges(runs, 3);
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const RunPosition from = locate_run(chunks, x, ranges[k].start, eps<T>);
            const RunPosition to = k + 1 < ranges.size() ? locate_run(chunks, x, ranges[k + 1].start, eps<T>)
                                                                 : RunPosition{chunks.size(), 0};
            const Buffer<PointSpan<T>> spans = spans_of(chunks, x, from, to, eps<T>);
            Buffer<PointSpan<T>> unstreamed = spans;
            for (PointSpan<T>& span : unstreamed) {
                span.rest = nullptr;
            }
            const GroupedChunk<T> with = group_spans(x, y, spans, seam_groups, eps<T>, kernels);
            const GroupedChunk<T> without = group_spans(x, y, unstreamed, seam_groups, eps<T>, kernels);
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
