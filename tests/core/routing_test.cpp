// The pipeline's own routing (streamed stages where stage 2 stays on the calling thread,
// chunk results kept in place where a stage is chunked) must give exactly the ids of the
// stage functions composed one list at a time, for every choice of forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/drivers/chunk_jobs.hpp"
#include "core/drivers/one_pass.hpp"
#include "core/pipeline.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "core/stages/spacing_threshold.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::fixed_workers;
using test_support::view_of;

template <class T>
ScanlineIds composed(const std::vector<T>& xs, const std::vector<T>& ys, const Routing& routing) {
    const CoordinateView<T> x = view_of(xs);
    const CoordinateView<T> y = view_of(ys);
    const std::size_t workers = routing.worker_count();
    const RunList<T> runs = workers >= 2 && xs.size() >= routing.min_points ? segment_runs_parallel(x, y, workers)
                                                                            : segment_runs(x, y);
    const RunList<T> groups = workers >= 2 && runs.size() >= routing.min_runs
                                  ? consolidate_runs_parallel(runs, workers)
                                  : consolidate_runs(runs);
    const TurnList<T> turns = merge_turn_lists(detect_turn_points(groups));
    return assign_scanline_ids(turns, spacing_threshold(turns), xs.size());
}

// Serpentine-like paths whose values repeat exactly, drift by fractions of epsilon, or are
// NaN or infinite, so that the chunk boundaries fall into every kind of neighbourhood.
template <class T>
void make_path(std::mt19937_64& rng, std::size_t n, std::vector<T>& xs, std::vector<T>& ys, int max_repeat = 6) {
    const T eps = std::numeric_limits<T>::epsilon();
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> repeat(1, max_repeat);
    xs.clear();
    ys.clear();
    T x = 0;
    T y = 0;
    T dy = T(0.25);
    while (xs.size() < n) {
        const int kind = pick(rng);
        if (kind < 8) {
            dy = -dy;  // a turn
            x += T(0.5);
        } else if (kind < 20) {
            x += T(0.6) * eps;  // drift within the tolerance
        } else if (kind < 22) {
            x = std::numeric_limits<T>::quiet_NaN();
        } else if (kind < 23) {
            y = std::numeric_limits<T>::infinity();
        } else if (kind < 60) {
            x += T(0.001);
        }
        if (std::isnan(x) && kind >= 22) {
            x = T(0.125) * T(xs.size() % 8);
        }
        if (std::isinf(y) && kind >= 23) {
            y = 0;
        }
        y += kind < 40 ? dy : T(0.6) * eps;
        for (int r = repeat(rng); r > 0 && xs.size() < n; --r) {
            xs.push_back(x);
            ys.push_back(y);
        }
    }
}

template <class T>
class RoutingTest : public ::testing::Test {};
TYPED_TEST_SUITE(RoutingTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(RoutingTest, EveryRoutingMatchesTheComposedStages) {
    using T = TypeParam;
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    std::size_t (*const workers[])() = {fixed_workers<1>, fixed_workers<2>, fixed_workers<3>, fixed_workers<7>};
    std::mt19937_64 rng(20261216);
    std::vector<T> xs;
    std::vector<T> ys;
    int differing_forms = 0;
    for (std::size_t n : {1u, 2u, 3u, 5u, 17u, 64u, 257u, 1000u, 4099u}) {
        for (int trial = 0; trial < 6; ++trial) {
            make_path(rng, n, xs, ys);
            const ScanlineIds sequential = composed(xs, ys, Routing{fixed_workers<1>, never, never});
            for (auto count : workers) {
                for (std::uint64_t min_points : {std::uint64_t{0}, n / 2 + 1, never}) {
                    for (std::uint64_t min_runs : {std::uint64_t{0}, n / 3 + 1, never}) {
                        const Routing routing{count, min_points, min_runs};
                        const AnnotationOutcome outcome = annotate_points_routed(view_of(xs), view_of(ys), routing);
                        ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome));
                        const ScanlineIds expected = composed(xs, ys, routing);
                        ASSERT_EQ(std::get<ScanlineIds>(outcome), expected)
                            << "n=" << n << " trial=" << trial << " workers=" << count()
                            << " min_points=" << min_points << " min_runs=" << min_runs;
                        differing_forms += expected != sequential;
                    }
                }
            }
        }
    }
    // The inputs must be able to tell the chunked forms from the sequential ones.
    EXPECT_GT(differing_forms, 0);
}

// The one-pass route of stages 1 to 3 against the three list forms composed, record by record,
// on sizes around the pass's block length, where its state is carried from block to block.
TYPED_TEST(RoutingTest, OnePassEqualsTheComposedStages) {
    using T = TypeParam;
    std::mt19937_64 rng(1216);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {1u, 2u, 3u, 4u, 97u, 4096u, 4097u, 4098u, 8193u, 12291u}) {
        for (int trial = 0; trial < 4; ++trial) {
            make_path(rng, n, xs, ys);
            const TurnSets<T> streamed = one_pass_turns(view_of(xs), view_of(ys));
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys))));
            ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a)) << "n=" << n << " trial=" << trial;
            ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b)) << "n=" << n << " trial=" << trial;
        }
    }
}

// The chunked route against the chunked list forms composed, record by record. Keeping few
// runs sends the stage 2 jobs to their first runs through the marks, and makes the stage 1
// join reach past the runs kept where a chunk starts at a repeated x.
TYPED_TEST(RoutingTest, ChunkedRouteEqualsTheComposedChunkedStages) {
    using T = TypeParam;
    std::mt19937_64 rng(17);
    std::vector<T> xs;
    std::vector<T> ys;
    for (std::size_t n : {600u, 5000u, 20000u, 70000u}) {
        for (std::size_t workers : {2u, 3u, 7u}) {
            // Points that repeat, and points of which most differ from the one before.
            make_path(rng, n, xs, ys, workers == 3 ? 1 : 6);
            const CoordinateView<T> x = view_of(xs);
            const CoordinateView<T> y = view_of(ys);
            const RunList<T> runs = segment_runs_parallel(x, y, workers);
            const TurnSets<T> expected = detect_turn_points(consolidate_runs_parallel(runs, workers));
            for (std::uint64_t keep : {8u, 64u}) {
                RecordStore<PointRun<T>> store;
                Buffer<SegmentedChunk<T>> chunks = segment_chunks(x, y, chunk_ranges(x.length, workers), SegmentPlan{.keep = keep}, store);
                const std::uint64_t joined = join_segmented(x, y, chunks);
                ASSERT_EQ(joined, runs.size()) << "n=" << n << " workers=" << workers << " keep=" << keep;
                const TurnSets<T> sets = chunked_turns(x, y, chunks, joined, workers);
                ASSERT_TRUE(exact::same_turns(sets.set_a, expected.set_a))
                    << "n=" << n << " workers=" << workers << " keep=" << keep;
                ASSERT_TRUE(exact::same_turns(sets.set_b, expected.set_b))
                    << "n=" << n << " workers=" << workers << " keep=" << keep;
            }
        }
    }
}

// Paths whose seams need more than the chunk jobs keep: the route runs those jobs again
// keeping everything, and still gives the chunked stages' turns and ids.
TYPED_TEST(RoutingTest, SeamsBeyondWhatTheJobsKeepAreStillCrossed) {
    using T = TypeParam;
    const T eps = std::numeric_limits<T>::epsilon();
    const std::size_t n = 4000;
    std::vector<T> xs(n);
    std::vector<T> ys(n);
    // The first chunk's x fall to 0; the second's alternate between +-0.6 eps, so that every
    // point is a run of its own and the join of stage 1 absorbs them all, run by run.
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = i < n / 2 ? T(i) - T(n / 2 - 1) : (i % 2 == 0 ? T(0.6) * eps : T(-0.6) * eps);
        ys[i] = T(i % 7);
    }
    std::vector<std::vector<T>> xs_cases{xs};
    std::vector<std::vector<T>> ys_cases{ys};
    // Groups of two runs whose mean x are all equal: the slope is carried through the whole
    // chunk, so no seam settles among the groups a job keeps.
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = i % 2 == 0 ? T(0) : T(4) * eps;
        ys[i] = T(i / 2) * (i / 200 % 2 == 0 ? T(1) : T(-1));
    }
    xs_cases.push_back(xs);
    ys_cases.push_back(ys);
    for (std::size_t c = 0; c < xs_cases.size(); ++c) {
        const CoordinateView<T> x = view_of(xs_cases[c]);
        const CoordinateView<T> y = view_of(ys_cases[c]);
        const RunList<T> runs = segment_runs_parallel(x, y, 2);
        const TurnSets<T> expected = detect_turn_points(consolidate_runs_parallel(runs, 2));
        RecordStore<PointRun<T>> store;
        Buffer<SegmentedChunk<T>> chunks = segment_chunks(x, y, chunk_ranges(x.length, 2), SegmentPlan{.keep = 64}, store);
        ASSERT_FALSE(all_runs_kept(chunks)) << "case " << c;
        const std::uint64_t joined = join_segmented(x, y, chunks);
        ASSERT_EQ(joined, runs.size()) << "case " << c;
        // The stage 1 join of the first case reaches past what the second chunk kept.
        EXPECT_EQ(chunks[1].complete(), c == 0) << "case " << c;
        const TurnSets<T> sets = chunked_turns(x, y, chunks, joined, 2);
        ASSERT_TRUE(exact::same_turns(sets.set_a, expected.set_a)) << "case " << c;
        ASSERT_TRUE(exact::same_turns(sets.set_b, expected.set_b)) << "case " << c;
        const Routing routing{fixed_workers<2>, 0, 0};
        const AnnotationOutcome outcome = annotate_points_routed(x, y, routing);
        ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome));
        EXPECT_EQ(std::get<ScanlineIds>(outcome), composed(xs_cases[c], ys_cases[c], routing)) << "case " << c;
    }
}

// A stage 1 job's summary of its chunk against the chunk's runs: their number, the runs kept,
// the last run, and a mark at the first point of every run_mark_every-th run.
TYPED_TEST(RoutingTest, SegmentedChunkSummarisesItsRuns) {
    using T = TypeParam;
    std::mt19937_64 rng(99);
    std::vector<T> xs;
    std::vector<T> ys;
    for (int max_repeat : {1, 2, 6}) {
        make_path(rng, 5000, xs, ys, max_repeat);
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        for (const IndexRange range : {IndexRange{0, 5000}, IndexRange{17, 4990}, IndexRange{4000, 4003}}) {
            const RunList<T> runs = segment_range(x, y, range);
            for (std::uint64_t keep : {1u, 8u, 64u, 5000u}) {
                std::vector<PointRun<T>> out(range.end - range.start);
                const SegmentedChunk<T> chunk = segment_chunk(x, y, range, SegmentPlan{.keep = keep}, out.data());
                const std::string where = "repeat=" + std::to_string(max_repeat) + " start=" +
                                          std::to_string(range.start) + " keep=" + std::to_string(keep);
                ASSERT_EQ(chunk.count, runs.size()) << where;
                // Runs are kept up to `keep` (and the last run when the keeping reached the end),
                // but no further than the first few where they are dense.
                EXPECT_LE(chunk.kept, std::min<std::uint64_t>(keep + 1, runs.size())) << where;
                EXPECT_GE(chunk.kept, std::min<std::uint64_t>({keep, runs.size(), SegmentPlan{}.dense_after}))
                    << where;
                for (std::uint64_t i = 0; i < chunk.kept; ++i) {
                    ASSERT_TRUE(exact::same_run(out[i], runs[i])) << where << " run " << i;
                }
                EXPECT_TRUE(exact::same_run(chunk.tail, runs.back())) << where;
                ASSERT_EQ(chunk.marks.firsts.size(), (runs.size() - 1) / run_mark_every + 1) << where;
                for (std::size_t m = 0; m < chunk.marks.firsts.size(); ++m) {
                    ASSERT_EQ(chunk.marks.firsts[m], runs[m * run_mark_every].first) << where << " mark " << m;
                }
            }
        }
    }
}

}  // namespace
}  // namespace stripemark
