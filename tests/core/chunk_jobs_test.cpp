// The chunked route of stages 1 to 3 (the stage 1 jobs, the stage 2 jobs over spans of
// points, the joins and the seam walk) against the chunked list forms composed, turn for turn:
// a run found one point off would shift the turns' indices.
#include "core/drivers/chunk_jobs.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "lane_sets.hpp"
#include "paths.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::fixed_workers;
using test_support::name_of;
using test_support::view_of;

template <class T>
class ChunkJobsTest : public ::testing::Test {};
TYPED_TEST_SUITE(ChunkJobsTest, test_support::ElementTypes, test_support::ElementTypeNames);

// The chunked route against the chunked list forms composed, record by record. Keeping few
// runs sends the stage 2 jobs to their first runs through the marks, and makes the stage 1
// join reach past the runs kept where a chunk starts at a repeated x.
TYPED_TEST(ChunkJobsTest, EqualTheComposedChunkedListForms) {
    using T = TypeParam;
    std::mt19937_64 rng(17);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {600u, 5000u, 20000u, 70000u}) {
        for (std::size_t workers : {2u, 3u, 7u}) {
            // Points that repeat, and points of which most differ from the one before.
            test_paths::make_path(rng, n, xs, ys, workers == 3 ? 1 : 6);
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            const RunList<T> runs = segment_runs_parallel(x, y, workers, eps<T>);
            const TurnSets<T> expected = detect_turn_points(consolidate_runs_parallel(runs, workers, eps<T>), eps<T>);
            for (std::uint64_t keep : {8u, 64u}) {
                RecordStore<PointRun<T>> store;
                Buffer<SegmentedChunk<T>> chunks = segment_chunks(x, y, chunk_ranges(x.length, workers), eps<T>, test_support::plan_keeping(keep), store);
                const std::uint64_t joined = join_segmented(x, y, eps<T>, chunks);
                ASSERT_EQ(joined, runs.size()) << "n=" << n << " workers=" << workers << " keep=" << keep;
                const TurnSets<T> sets = chunked_turns(x, y, chunks, joined, workers, eps<T>);
                ASSERT_TRUE(exact::same_turns(sets.set_a, expected.set_a))
                    << "n=" << n << " workers=" << workers << " keep=" << keep;
                ASSERT_TRUE(exact::same_turns(sets.set_b, expected.set_b))
                    << "n=" << n << " workers=" << workers << " keep=" << keep;
            }
        }
    }
}

template <class Case>
using ChunkJobsWithLanesTest = test_support::LaneSetTest<Case>;
TYPED_TEST_SUITE(ChunkJobsWithLanesTest, test_support::LaneCases, test_support::LaneCaseNames);

// The chunked routes, whose stage 1 jobs count or stream the runs of dense stretches with the
// kernels and whose stage 2 jobs find their runs from marks or snapshots, against the list
// forms, turn for turn (a run found one point off would shift the turns' indices), with each
// lane set and at several tolerances.
TYPED_TEST(ChunkJobsWithLanesTest, EqualTheComposedChunkedListForms) {
    using T = typename TypeParam::Element;
    const LaneSet lanes = TypeParam::lanes;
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
                test_paths::dense_path(rng, n * 2 / 3, 0.01, xs, ys);
                for (std::size_t i = xs.size(); i-- > xs.size() / 2;) {
                    xs.insert(xs.begin() + static_cast<std::ptrdiff_t>(i), xs[i]);
                    ys.insert(ys.begin() + static_cast<std::ptrdiff_t>(i), ys[i]);
                }
            } else {
                test_paths::dense_path(rng, n, odd, xs, ys);
            }
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            for (std::size_t (*workers)() : {fixed_workers<2>, fixed_workers<3>, fixed_workers<5>}) {
                for (const T tolerance : {eps<T>, T(0.002)}) {
                    // 0.002: the x steps of the dense paths, rounded, fall on either side of it.
                    const RunList<T> runs = segment_runs_parallel(x, y, workers(), tolerance);
                    const TurnSets<T> listed =
                        detect_turn_points(consolidate_runs_parallel(runs, workers(), tolerance), tolerance);
                    const TurnSets<T> sets = find_turns_routed(x, y, Routing{workers, 0, 0, lanes}, tolerance);
                    ASSERT_TRUE(exact::same_turns(sets.set_a, listed.set_a)) << name_of(lanes) << " n=" << n << " odd="
                        << odd << " workers=" << workers() << " tolerance=" << tolerance;
                    ASSERT_TRUE(exact::same_turns(sets.set_b, listed.set_b)) << name_of(lanes) << " n=" << n << " odd="
                        << odd << " workers=" << workers() << " tolerance=" << tolerance;
                }
            }
        }
    }
    // Recorded-like rasters in mm at 1 and 10 um, where runs of many points and groups of
    // several runs straddle the chunk and block boundaries.
    std::mt19937_64 recorded_rng(34);
    for (const double grid : {0.0, 300.0 / 65536.0}) {
        test_paths::jittered_raster(recorded_rng, 70000, 1e-3, grid, xs, ys);
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        for (const T tolerance : {T(1e-3), T(1e-2)}) {
            for (std::size_t (*workers)() : {fixed_workers<2>, fixed_workers<3>}) {
                const RunList<T> runs = segment_runs_parallel(x, y, workers(), tolerance);
                const TurnSets<T> listed =
                    detect_turn_points(consolidate_runs_parallel(runs, workers(), tolerance), tolerance);
                const TurnSets<T> sets = find_turns_routed(x, y, Routing{workers, 0, 0, lanes}, tolerance);
                ASSERT_TRUE(exact::same_turns(sets.set_a, listed.set_a))
                    << name_of(lanes) << " grid=" << grid << " workers=" << workers() << " tolerance=" << tolerance;
                ASSERT_TRUE(exact::same_turns(sets.set_b, listed.set_b))
                    << name_of(lanes) << " grid=" << grid << " workers=" << workers() << " tolerance=" << tolerance;
            }
        }
    }
}

}  // namespace
}  // namespace stripemark
