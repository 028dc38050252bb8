// The stored route: the stage 1 jobs' runs left where the jobs wrote them, and stage 2 chunked
// in place over them, read in order, are exactly the records of the list forms.
#include "core/drivers/stored.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/drivers/segment_jobs.hpp"
#include "core/reference/list_forms.hpp"
#include "paths.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::same_runs;
using test_support::view_of;

template <class T>
class StoredTest : public ::testing::Test {};
TYPED_TEST_SUITE(StoredTest, test_support::ElementTypes, test_support::ElementTypeNames);

template <Element T>
RunList<T> flatten(const RunPieces<T>& pieces) {
    RunList<T> out;
    pieces.for_each([&](const PointRun<T>& run) { out.push_back(run); });
    return out;
}

// The pipeline's chunked stages leave each chunk's records where the job wrote them; read in
// order, they must be exactly the records of the list forms.
TYPED_TEST(StoredTest, InPlaceFormsGiveTheRecordsOfTheListForms) {
    using T = TypeParam;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        std::vector<T> x;
        std::vector<T> y;
        test_paths::drifting_points<T>(seed, 997, x, y);
        for (std::size_t workers : {1u, 2u, 3u, 4u, 7u, 16u, 1200u}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << ", W=" << workers);
            const RunList<T> runs = segment_runs_parallel(view_of(x), view_of(y), workers, eps<T>);
            RecordStore<PointRun<T>> store;
            Buffer<SegmentedChunk<T>> chunks = segment_chunks(view_of(x), view_of(y), chunk_ranges(x.size(), workers), eps<T>, test_support::plan_keeping(x.size()), store);
            ASSERT_EQ(join_segmented(view_of(x), view_of(y), eps<T>, chunks), runs.size());
            complete_chunks(view_of(x), view_of(y), eps<T>, chunks);
            const RunPieces<T> pieces = stored_runs(chunks);
            ASSERT_TRUE(same_runs(flatten(pieces), runs));
            ASSERT_EQ(pieces.total, runs.size());

            const RunList<T> groups = consolidate_runs_parallel(runs, workers, eps<T>);
            // Input in many pieces, as stage 1 leaves it ...
            ASSERT_TRUE(same_runs(flatten(consolidate_in_place(pieces, workers, eps<T>)), groups));
            // ... and in one, as the sequential stage 1 leaves it.
            RunList<T> copy = runs;
            RunPieces<T> single;
            single.append(copy.data(), copy.size());
            ASSERT_TRUE(same_runs(flatten(consolidate_in_place(single, workers, eps<T>)), groups));
        }
    }
}

// The drifting inputs do reach the differences between the two forms, for both stages.
TYPED_TEST(StoredTest, DriftingPointsSeparateTheForms) {
    using T = TypeParam;
    int segmentation_differs = 0;
    int consolidation_differs = 0;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        std::vector<T> x;
        std::vector<T> y;
        test_paths::drifting_points<T>(seed, 997, x, y);
        const RunList<T> runs = segment_runs(view_of(x), view_of(y), eps<T>);
        for (std::size_t workers : {2u, 3u, 4u, 7u, 16u}) {
            const RunList<T> joined = segment_runs_parallel(view_of(x), view_of(y), workers, eps<T>);
            segmentation_differs += same_runs(joined, runs) ? 0 : 1;
            const RunList<T> joined_groups = consolidate_runs_parallel(runs, workers, eps<T>);
            consolidation_differs += same_runs(joined_groups, consolidate_runs(runs, eps<T>)) ? 0 : 1;
        }
    }
    EXPECT_GT(segmentation_differs, 0);
    EXPECT_GT(consolidation_differs, 0);
}

}  // namespace
}  // namespace stripemark
