// The stage 1 jobs of the chunked route: what a job keeps, marks and counts of its chunk's runs,
// and the first points of its runs found again from that.
#include "core/drivers/segment_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/drivers/locate_runs.hpp"
#include "core/reference/list_forms.hpp"
#include "paths.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::view_of;

template <class T>
class SegmentJobsTest : public ::testing::Test {};
TYPED_TEST_SUITE(SegmentJobsTest, test_support::ElementTypes, test_support::ElementTypeNames);

// A stage 1 job's summary of its chunk against the chunk's runs: their number, the runs kept,
// the last run, a mark at the first point of every run_mark_every-th run, and every run's first
// point found again from them.
TYPED_TEST(SegmentJobsTest, SummariseTheirChunksRuns) {
    using T = TypeParam;
    std::mt19937_64 rng(99);
    std::vector<T> xs;
    std::vector<T> ys;
    for (int max_repeat : {1, 2, 6}) {
        test_paths::make_path(rng, 5000, xs, ys, max_repeat);
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        for (const IndexRange range : {IndexRange{0, 5000}, IndexRange{17, 4990}, IndexRange{4000, 4003}}) {
            const RunList<T> runs = segment_range(x, y, range, eps<T>);
            for (std::uint64_t keep : {1u, 8u, 64u, 5000u}) {
                std::vector<PointRun<T>> out(range.end - range.start);
                const SegmentedChunk<T> chunk = segment_chunk(x, y, range, eps<T>, test_support::plan_keeping(keep), out.data());
                const std::string where = "repeat=" + std::to_string(max_repeat) + " start=" +
                                          std::to_string(range.start) + " keep=" + std::to_string(keep);
                ASSERT_EQ(chunk.count, runs.size()) << where;
                // Runs are kept up to `keep` (and the last run when the keeping reached the end),
                // but no further than the first few where they are dense.
                EXPECT_LE(chunk.kept, std::min<std::uint64_t>(keep + 1, runs.size())) << where;
                EXPECT_GE(chunk.kept, std::min<std::uint64_t>({keep, runs.size(), test_support::plan_keeping(keep).dense_after}))
                    << where;
                for (std::uint64_t i = 0; i < chunk.kept; ++i) {
                    ASSERT_TRUE(exact::same_run(out[i], runs[i])) << where << " run " << i;
                }
                EXPECT_TRUE(exact::same_run(chunk.tail, runs.back())) << where;
                ASSERT_EQ(chunk.marks.firsts.size(), (runs.size() - 1) / run_mark_every + 1) << where;
                for (std::size_t m = 0; m < chunk.marks.firsts.size(); ++m) {
                    ASSERT_EQ(chunk.marks.firsts[m], runs[m * run_mark_every].first) << where << " mark " << m;
                }
                for (std::uint64_t i = 0; i < runs.size(); i += 1 + i % 11) {
                    ASSERT_EQ(first_point_of_run(chunk, x, i, eps<T>), runs[i].first) << where << " run " << i;
                }
            }
        }
    }
}

// A chunk whose runs, projected from those found so far, would pass what it may keep stops
// keeping them after the first few and streams the rest, however sparse they are; one whose runs
// all fit keeps them all.
TYPED_TEST(SegmentJobsTest, StopKeepingRunsThatWouldNotAllFit) {
    using T = TypeParam;
    std::vector<T> xs;
    std::vector<T> ys;
    // A run every 20 points, 1,000 runs.
    for (std::size_t i = 0; i < 20000; ++i) {
        xs.push_back(T(i / 20));
        ys.push_back(T(i % 7));
    }
    const CoordinateView<T> x = view_of(xs);
    const CoordinateView<T> y = view_of(ys);
    const IndexRange range{0, xs.size()};
    for (const auto& [keep, all_kept] : {std::pair{500u, false}, {2000u, true}}) {
        std::vector<PointRun<T>> out(xs.size());
        const SegmentedChunk<T> chunk =
            segment_chunk(x, y, range, eps<T>, test_support::plan_keeping(keep, true), out.data());
        ASSERT_EQ(chunk.count, 1000u) << "keep=" << keep;
        if (all_kept) {
            EXPECT_TRUE(chunk.complete()) << "keep=" << keep;
        } else {
            EXPECT_LE(chunk.kept, test_support::plan_keeping(keep).dense_after + 1) << "keep=" << keep;
            EXPECT_TRUE(chunk.rest.present) << "keep=" << keep;
        }
    }
}

}  // namespace
}  // namespace stripemark
