// The seams of the chunked route, where stage 3 crosses from one stage 2 job to the next: where
// they need more groups than the jobs keep, the jobs run again keeping them all.
#include "core/drivers/seams.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "core/drivers/chunk_jobs.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::fixed_workers;
using test_support::view_of;

template <class T>
class SeamsTest : public ::testing::Test {};
TYPED_TEST_SUITE(SeamsTest, test_support::ElementTypes, test_support::ElementTypeNames);

// Paths whose seams need more than the chunk jobs keep: the route runs those jobs again
// keeping everything, and still gives the chunked stages' turns and ids.
TYPED_TEST(SeamsTest, BeyondWhatTheJobsKeepAreStillCrossed) {
    using T = TypeParam;
    const std::size_t n = 4000;
    std::vector<T> xs(n);
    std::vector<T> ys(n);
    // The first chunk's x fall to 0; the second's alternate between +-0.6 eps, so that every
    // point is a run of its own and the join of stage 1 absorbs them all, run by run.
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = i < n / 2 ? T(i) - T(n / 2 - 1) : (i % 2 == 0 ? T(0.6) * eps<T> : T(-0.6) * eps<T>);
        ys[i] = T(i % 7);
    }
    std::vector<std::vector<T>> xs_cases{xs};
    std::vector<std::vector<T>> ys_cases{ys};
    // Groups of two runs whose mean x are all equal: the slope is carried through the whole
    // chunk, so no seam settles among the groups a job keeps.
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = i % 2 == 0 ? T(0) : T(4) * eps<T>;
        ys[i] = T(i / 2) * (i / 200 % 2 == 0 ? T(1) : T(-1));
    }
    xs_cases.push_back(xs);
    ys_cases.push_back(ys);
    for (std::size_t c = 0; c < xs_cases.size(); ++c) {
        const CoordinateView<T> x = view_of(xs_cases[c]);
        const CoordinateView<T> y = view_of(ys_cases[c]);
        const RunList<T> runs = segment_runs_parallel(x, y, 2, eps<T>);
        const TurnSets<T> expected = detect_turn_points(consolidate_runs_parallel(runs, 2, eps<T>), eps<T>);
        RecordStore<PointRun<T>> store;
        Buffer<SegmentedChunk<T>> chunks = segment_chunks(x, y, chunk_ranges(x.length, 2), eps<T>, test_support::plan_keeping(64), store);
        ASSERT_FALSE(all_runs_kept(chunks)) << "case " << c;
        const std::uint64_t joined = join_segmented(x, y, eps<T>, chunks);
        ASSERT_EQ(joined, runs.size()) << "case " << c;
        // The stage 1 join of the first case reaches past what the second chunk kept.
        EXPECT_EQ(chunks[1].complete(), c == 0) << "case " << c;
        const TurnSets<T> sets = chunked_turns(x, y, chunks, joined, 2, eps<T>);
        ASSERT_TRUE(exact::same_turns(sets.set_a, expected.set_a)) << "case " << c;
        ASSERT_TRUE(exact::same_turns(sets.set_b, expected.set_b)) << "case " << c;
        const Routing routing{fixed_workers<2>, 0, 0};
        const AnnotationOutcome outcome = annotate_points_routed(x, y, routing, eps<T>);
        ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome));
        EXPECT_EQ(std::get<ScanlineIds>(outcome), annotate_by_list_forms(x, y, routing, eps<T>)) << "case " << c;
    }
}

}  // namespace
}  // namespace stripemark
