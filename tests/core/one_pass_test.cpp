// The sequential route's one pass of stages 1 to 3 against the three list forms composed,
// record by record, on sizes around the pass's block length, where its state is carried from
// block to block, and with each instruction set of the kernels that skip its plain stretches.
#include "core/drivers/one_pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/reference/list_forms.hpp"
#include "lane_sets.hpp"
#include "paths.hpp"
#include "test_support.hpp"
#include "tests/common/exact.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::name_of;
using test_support::view_of;

template <class Case>
using OnePassTest = test_support::LaneSetTest<Case>;
TYPED_TEST_SUITE(OnePassTest, test_support::LaneCases, test_support::LaneCaseNames);

TYPED_TEST(OnePassTest, EqualsTheComposedListForms) {
    using T = typename TypeParam::Element;
    const StretchKernels<T>& kernels = stretch_kernels<T>(TypeParam::lanes);
    std::mt19937_64 rng(1216);
    std::vector<T> xs;
    std::vector<T> ys;
    // Repeating, drifting and non-finite values, then dense paths of plain stretches.
    for (std::size_t n : {1u, 2u, 3u, 4u, 97u, 4096u, 4097u, 4098u, 8193u, 12291u}) {
        for (int trial = 0; trial < 4; ++trial) {
            test_paths::make_path(rng, n, xs, ys);
            const TurnSets<T> streamed = one_pass_turns(view_of(xs), view_of(ys), eps<T>, kernels);
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys), eps<T>), eps<T>), eps<T>);
            ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a)) << "n=" << n << " trial=" << trial;
            ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b)) << "n=" << n << " trial=" << trial;
        }
    }
    for (std::size_t n : {3u, 4u, 5u, 9u, 100u, 4095u, 4096u, 4099u, 9000u}) {
        for (double odd : {0.0, 0.002, 0.05, 0.3}) {
            test_paths::dense_path(rng, n, odd, xs, ys);
            const TurnSets<T> streamed = one_pass_turns(view_of(xs), view_of(ys), eps<T>, kernels);
            const TurnSets<T> listed = detect_turn_points(consolidate_runs(segment_runs(view_of(xs), view_of(ys), eps<T>), eps<T>), eps<T>);
            ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a))
                << name_of(TypeParam::lanes) << " n=" << n << " odd=" << odd;
            ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b))
                << name_of(TypeParam::lanes) << " n=" << n << " odd=" << odd;
        }
    }
}

// The pass with every piece streamed one way, run by run or point by point, whatever the piece
// before chose: one_pass_turns with the choice taken away.
template <Element T>
TurnSets<T> one_pass_streamed(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance,
                              const StretchKernels<T>& kernels, bool by_runs) {
    const std::uint64_t n = x.length;
    TurnSets<T> sets;
    RecordStore<FoundTurn<T>> pending(pending_room);
    PassState<T> state = start_pass(pending.data(), tolerance, kernels);
    open_pass_run(state, x, y, 0);
    const auto take = [&](const FoundTurn<T>* turns, std::size_t count, std::uint64_t) {
        record_turns(sets, state.walk, turns, count, tolerance);
    };
    for (std::uint64_t from = 1; from < n;) {
        const std::uint64_t end = std::min(n, std::min(block_end(from), (from / stream_piece + 1) * stream_piece));
        if (by_runs) {
            stream_by_runs(state, x, y, from, end);
        } else {
            stream_by_points(state, x, y, from, end);
        }
        if (end == n || end % stream_block == 0) {
            hand_on_pending(state, take, end);
        }
        from = end;
    }
    close_pass_run(state, n);
    close_pass_group(state);
    hand_on_pending(state, take, n);
    finish_turns(sets, state.walk);
    return sets;
}

// Each way of streaming a piece, kept for every piece, against the list forms, at tolerances that
// join nothing, next to nothing and the jitter of recorded-like rasters: on paths of repeats and
// drift, dense paths, hatches along x, and rasters on a coarse grid, where runs of one and two
// points alternate.
TYPED_TEST(OnePassTest, EachWayOfStreamingEqualsTheComposedListForms) {
    using T = typename TypeParam::Element;
    const StretchKernels<T>& kernels = stretch_kernels<T>(TypeParam::lanes);
    std::mt19937_64 rng(1217);
    std::vector<T> xs;
    std::vector<T> ys;
    const auto check = [&](const char* path, T tolerance) {
        const CoordinateView<T> x = view_of(xs);
        const CoordinateView<T> y = view_of(ys);
        const TurnSets<T> listed =
            detect_turn_points(consolidate_runs(segment_runs(x, y, tolerance), tolerance), tolerance);
        for (bool by_runs : {false, true}) {
            const TurnSets<T> streamed = one_pass_streamed(x, y, tolerance, kernels, by_runs);
            ASSERT_TRUE(exact::same_turns(streamed.set_a, listed.set_a))
                << name_of(TypeParam::lanes) << " " << path << " n=" << xs.size() << " tolerance=" << tolerance
                << " by_runs=" << by_runs;
            ASSERT_TRUE(exact::same_turns(streamed.set_b, listed.set_b))
                << name_of(TypeParam::lanes) << " " << path << " n=" << xs.size() << " tolerance=" << tolerance
                << " by_runs=" << by_runs;
        }
    };
    for (std::size_t n : {2u, 3u, 65u, 257u, 4097u, 9000u}) {
        for (const T tolerance : {eps<T>, T(0), T(0.002)}) {
            test_paths::make_path(rng, n, xs, ys);
            check("repeating", tolerance);
            for (double odd : {0.0, 0.05, 0.3}) {
                test_paths::dense_path(rng, n, odd, xs, ys);
                check("dense", tolerance);
                test_paths::along_x_path(rng, n, odd, xs, ys);
                check("along x", tolerance);
            }
        }
        for (const T tolerance : {eps<T>, T(1e-3), T(3e-3)}) {
            test_paths::jittered_raster(rng, n, 1e-3, 300.0 / 65536, xs, ys, 0.0078125);
            check("16-bit grid raster", tolerance);
        }
    }
}

}  // namespace
}  // namespace stripemark
