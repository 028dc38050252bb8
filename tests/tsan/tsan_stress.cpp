// Several threads run the chunked stages and the whole pipeline at once, on inputs large enough
// for the parallel paths, so that ThreadSanitizer sees the hand-off between the calling threads,
// the shared worker pool and the per-chunk results. Every result must equal the one the same
// call gave while the process was single-threaded (apart from the pool's own workers).
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/element.hpp"
#include "core/pipeline.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "core/worker_pool.hpp"
#include "tests/common/exact.hpp"

namespace {

using namespace stripemark;

constexpr std::size_t thread_count = 4;
constexpr int rounds = 2;
// Above both thresholds: 600000 points in runs of two points give 300000 runs.
constexpr std::size_t point_count = 600000;
constexpr std::size_t worker_counts[] = {2, 3, 4};
// An explicit arena fixes the pipeline's worker count whatever the machine's core count, so that
// annotate_points takes both parallel stages even on a single core.
constexpr int arena_workers = 4;

template <Element T>
struct Input {
    std::vector<T> x;
    std::vector<T> y;
    CoordinateView<T> view_x() const {
        return {reinterpret_cast<const std::byte*>(x.data()), x.size(), sizeof(T)};
    }
    CoordinateView<T> view_y() const {
        return {reinterpret_cast<const std::byte*>(y.data()), y.size(), sizeof(T)};
    }
};

// A steep zig-zag raster: runs of two points with equal x, groups of three runs with equal y,
// so that both stages have merges at chunk boundaries; a few NaNs and sub-tolerance drifts keep
// the join's special cases in play.
template <Element T>
Input<T> make_input() {
    Input<T> in;
    in.x.resize(point_count);
    in.y.resize(point_count);
    for (std::size_t i = 0; i < point_count; ++i) {
        const std::size_t run = i / 2;
        const std::size_t group = run / 3;
        const std::size_t phase = group % 16;
        const int rise = static_cast<int>(phase <= 8 ? phase : 16 - phase);
        in.x[i] = static_cast<T>(run);
        in.y[i] = static_cast<T>(rise * 12 - 48);
        if (i % 7919 == 0) {
            in.x[i] = std::numeric_limits<T>::quiet_NaN();
        }
        if (i % 10007 == 1) {
            in.y[i] += machine_epsilon<T> * T(0.6);
        }
    }
    return in;
}

using exact::same_runs;

bool same_outcome(const AnnotationOutcome& a, const AnnotationOutcome& b) {
    return a == b;
}

std::size_t three_workers() {
    return 3;
}

// The pipeline's thresholds with a fixed worker count, so that one more chunking of the
// pipeline's own in-place forms runs beside the pool's.
constexpr Routing three_worker_routing{three_workers, parallel_segmentation_min_points,
                                       parallel_consolidation_min_runs};

// A tolerance above the unit steps of x: runs of four points, so that the chunked stage 1 cuts
// and joins at a tolerance other than machine epsilon.
template <Element T>
constexpr T wide_tolerance = T(1.5);

AnnotationOutcome in_arena(tbb::task_arena& arena, const auto& call) {
    AnnotationOutcome out;
    arena.execute([&] { out = call(); });
    return out;
}

// What one element type's calls must give, computed before any other thread starts.
template <Element T>
struct Expected {
    Input<T> input = make_input<T>();
    RunList<T> runs = segment_runs(input.view_x(), input.view_y(), machine_epsilon<T>);
    std::vector<RunList<T>> segmented;     // per entry of worker_counts
    std::vector<RunList<T>> consolidated;  // per entry of worker_counts, from `runs`
    AnnotationOutcome annotated_default;
    AnnotationOutcome annotated_arena;
    AnnotationOutcome annotated_three;
    AnnotationOutcome annotated_wide;

    explicit Expected(tbb::task_arena& arena) {
        for (const std::size_t w : worker_counts) {
            segmented.push_back(segment_runs_parallel(input.view_x(), input.view_y(), w, machine_epsilon<T>));
            consolidated.push_back(consolidate_runs_parallel(runs, w, machine_epsilon<T>));
        }
        annotated_default = annotate_points(input.view_x(), input.view_y());
        annotated_arena = in_arena(arena, [&] { return annotate_points(input.view_x(), input.view_y()); });
        annotated_three = annotate_points_routed(input.view_x(), input.view_y(), three_worker_routing, machine_epsilon<T>);
        annotated_wide = annotate_points(input.view_x(), input.view_y(), wide_tolerance<T>);
    }
};

// Starts all threads at one moment so that their calls really overlap.
class StartLine {
public:
    void wait_for_start() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void open_when_all_wait(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return waiting_ == count; });
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t waiting_ = 0;
    bool open_ = false;
};

template <Element T>
void hammer(const Expected<T>& e, tbb::task_arena& arena, std::size_t thread, std::vector<std::string>& failures) {
    const char* type = sizeof(T) == 4 ? "float32" : "float64";
    const auto fail = [&](const std::string& what) {
        failures.push_back(std::string(type) + " thread " + std::to_string(thread) + ": " + what);
    };
    const CoordinateView<T> x = e.input.view_x();
    const CoordinateView<T> y = e.input.view_y();
    // Each thread starts at a different worker count, so different chunkings run side by side.
    for (std::size_t k = 0; k < std::size(worker_counts); ++k) {
        const std::size_t slot = (k + thread) % std::size(worker_counts);
        const std::size_t w = worker_counts[slot];
        if (!same_runs(segment_runs_parallel(x, y, w, machine_epsilon<T>), e.segmented[slot])) {
            fail("segment_runs_parallel differs with " + std::to_string(w) + " workers");
        }
        if (!same_runs(consolidate_runs_parallel(e.runs, w, machine_epsilon<T>), e.consolidated[slot])) {
            fail("consolidate_runs_parallel differs with " + std::to_string(w) + " workers");
        }
    }
    if (thread % 2 == 0) {
        if (!same_outcome(in_arena(arena, [&] { return annotate_points(x, y); }), e.annotated_arena)) {
            fail("annotate_points in the explicit arena differs");
        }
    } else if (!same_outcome(annotate_points(x, y), e.annotated_default)) {
        fail("annotate_points in the default arena differs");
    }
    if (!same_outcome(annotate_points_routed(x, y, three_worker_routing, machine_epsilon<T>), e.annotated_three)) {
        fail("annotate_points_routed with three workers differs");
    }
    if (!same_outcome(annotate_points(x, y, wide_tolerance<T>), e.annotated_wide)) {
        fail("annotate_points at a wide tolerance differs");
    }
}

}  // namespace

int main() {
    tbb::task_arena arena(arena_workers);
    std::size_t arena_count = 0;
    arena.execute([&] { arena_count = worker_count(); });
    if (arena_count < 2) {
        std::fprintf(stderr, "tsan_stress: the explicit arena reports %zu workers\n", arena_count);
        return 1;
    }

    const Expected<float> expected_f(arena);
    const Expected<double> expected_d(arena);
    for (const AnnotationOutcome* o : {&expected_f.annotated_arena, &expected_d.annotated_arena,
                                       &expected_f.annotated_three, &expected_d.annotated_three,
                                       &expected_f.annotated_wide, &expected_d.annotated_wide}) {
        // Without scanlines in the result, comparing ids would say little about the stages.
        const auto* ids = std::get_if<ScanlineIds>(o);
        if (ids == nullptr || ids->empty() || *std::max_element(ids->begin(), ids->end()) < 100) {
            std::fprintf(stderr, "tsan_stress: the input yields too few scanlines\n");
            return 1;
        }
    }
    std::printf("tsan_stress: %zu points, %zu runs, %zu threads x %d rounds, pool workers %zu (arena %zu)\n",
                point_count, expected_d.runs.size(), thread_count, rounds, worker_count(), arena_count);

    StartLine start;
    std::vector<std::vector<std::string>> failures(thread_count);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            start.wait_for_start();
            for (int round = 0; round < rounds; ++round) {
                // Alternate the element type so that both instantiations overlap in time.
                if ((t + static_cast<std::size_t>(round)) % 2 == 0) {
                    hammer(expected_f, arena, t, failures[t]);
                    hammer(expected_d, arena, t, failures[t]);
                } else {
                    hammer(expected_d, arena, t, failures[t]);
                    hammer(expected_f, arena, t, failures[t]);
                }
            }
        });
    }
    start.open_when_all_wait(thread_count);
    for (std::thread& t : threads) {
        t.join();
    }

    std::size_t failed = 0;
    for (const auto& list : failures) {
        for (const std::string& f : list) {
            std::fprintf(stderr, "tsan_stress: %s\n", f.c_str());
            ++failed;
        }
    }
    if (failed != 0) {
        return 1;
    }
    std::printf("tsan_stress: all concurrent results equal the single-threaded ones\n");
    return 0;
}
