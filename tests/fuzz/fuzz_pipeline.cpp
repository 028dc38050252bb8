// Coverage-guided fuzzing of the annotation core, both element types.
//
// Input layout: byte 0 is a header (bit 0: float64 instead of float32; bits 1-3: the worker
// count 1..5 handed to the chunked stages, modulo 5; bits 4-5: value coding, 0 = raw bytes,
// otherwise the palette below; bits 6-7: which non-contiguous stride the validation checks
// use). Byte 1 picks the pipeline's routing thresholds (bits 0-1 for points, 2-3 for runs),
// so that its chunked paths run on small inputs, and the tolerance (bits 4-7, from the table
// in tolerance_of: 0 is machine epsilon). The remaining bytes become points, x then y, until
// they run out.
//
// Every stage's output is checked against the invariants the next stage relies on, at the
// drawn tolerance; any violation aborts so that libFuzzer keeps the input as a crash.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/element.hpp"
#include "core/pipeline.hpp"
#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "core/stages/spacing_threshold.hpp"
#include "tests/common/exact.hpp"

namespace {

using namespace stripemark;

[[noreturn]] void violated(const char* what, int line) {
    std::fprintf(stderr, "fuzz_pipeline: invariant violated at line %d: %s\n", line, what);
    std::fflush(stderr);
    std::abort();
}

#define REQUIRE(cond)                   \
    do {                                \
        if (!(cond)) {                  \
            violated(#cond, __LINE__);  \
        }                               \
    } while (0)

// Reads the fuzzer's bytes front to back; past the end it yields nothing.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    template <class T>
    bool raw(T& out) {
        if (size_ - pos_ < sizeof(T)) {
            pos_ = size_;
            return false;
        }
        std::memcpy(&out, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Values that the stages treat specially, so that they occur far more often than random bit
// patterns would produce them.
template <Element T>
T special_value(unsigned which) {
    using L = std::numeric_limits<T>;
    switch (which % 16) {
        case 0: return L::quiet_NaN();
        case 1: return L::infinity();
        case 2: return -L::infinity();
        case 3: return T(0);
        case 4: return -T(0);
        case 5: return L::max();
        case 6: return L::lowest();
        case 7: return L::denorm_min();
        case 8: return -L::denorm_min();
        case 9: return L::min();
        case 10: return L::epsilon();
        case 11: return -L::epsilon();
        case 12: return T(1) + L::epsilon();
        case 13: return T(1) - L::epsilon() / T(2);
        case 14: return std::sqrt(L::max());
        default: return -std::sqrt(L::min());
    }
}

// The tolerance of a case: machine epsilon, zero, multiples of the palette's steps (eps drifts,
// quarters, integers; exactly a step too, which the strict test does not join), and extremes:
// the smallest positive value and the largest finite one, at which differences overflow.
template <Element T>
T tolerance_of(unsigned which) {
    using L = std::numeric_limits<T>;
    switch (which & 15) {
        case 0: return L::epsilon();
        case 1: return T(0);
        case 2: return L::epsilon() / T(2);
        case 3: return L::epsilon() * T(2);
        case 4: return L::epsilon() * T(4);
        case 5: return T(0.25);
        case 6: return T(0.3);
        case 7: return T(0.5);
        case 8: return T(1);
        case 9: return T(1.25);
        case 10: return T(2.5);
        case 11: return T(6);
        case 12: return T(1e-3);
        case 13: return L::denorm_min();
        case 14: return T(1e30);
        default: return L::max();
    }
}

// One palette-coded value: a token byte, sometimes followed by raw bytes. `previous` is the
// last value of the same coordinate, so that exact repeats and drifts near the tolerances
// build runs and groups.
template <Element T>
bool palette_value(ByteReader& in, T previous, T& out) {
    if (in.empty()) {
        return false;
    }
    const std::uint8_t token = in.byte();
    const unsigned arg = token >> 3;  // 0..31
    switch (token & 7) {
        case 0:
            out = previous;
            return true;
        case 1: {
            // Fractions and multiples of eps: below, at and just above machine epsilon. Only
            // near zero do they survive rounding; above 1 they leave the value unchanged.
            static constexpr double steps[] = {0.3, 0.6, 0.9, 1.0, 1.2, 2.0, 3.0, -0.6, -1.0, -1.5, 0.5, 0.99};
            out = previous + static_cast<T>(steps[arg % 12]) * std::numeric_limits<T>::epsilon();
            return true;
        }
        case 2:
            // Small integers make zig-zags with real turns and spacings above the 1e-8 floor.
            out = static_cast<T>(static_cast<int>(arg) - 16);
            return true;
        case 3:
            // Steps of a quarter, so that long monotone paths fit the palette too.
            out = previous + static_cast<T>(static_cast<int>(arg) - 16) * T(0.25);
            return true;
        case 4:
            out = special_value<T>(arg);
            return true;
        case 5: {
            // Huge and tiny magnitudes, where squares overflow or underflow.
            const int exponent = std::numeric_limits<T>::max_exponent - 1 - static_cast<int>(arg & 15) * 3;
            const T magnitude = std::ldexp(T(1), (arg & 16) ? -exponent : exponent);
            out = (arg & 1) ? -magnitude : magnitude;
            return true;
        }
        default:
            return in.raw(out);
    }
}

template <Element T>
struct Points {
    std::vector<T> x;
    std::vector<T> y;
};

template <Element T>
Points<T> decode_points(ByteReader& in, bool palette) {
    Points<T> p;
    T last_x = T(0);
    T last_y = T(0);
    for (;;) {
        T vx;
        T vy;
        if (palette) {
            if (!palette_value(in, last_x, vx) || !palette_value(in, last_y, vy)) {
                break;
            }
        } else if (!in.raw(vx) || !in.raw(vy)) {
            break;
        }
        p.x.push_back(vx);
        p.y.push_back(vy);
        last_x = vx;
        last_y = vy;
    }
    return p;
}

template <Element T>
CoordinateView<T> view_of(const T* data, std::size_t n, std::int64_t stride = sizeof(T)) {
    return {reinterpret_cast<const std::byte*>(data), n, stride};
}

using exact::same_runs;
using exact::same_value;

// The records tile 0 .. n-1 in order and number between 1 and `at_most`.
template <Element T>
void require_tiling(const RunList<T>& runs, std::uint64_t n, std::size_t at_most) {
    REQUIRE(!runs.empty());
    REQUIRE(runs.size() <= at_most);
    REQUIRE(runs.front().first == 0);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        REQUIRE(runs[i].first <= runs[i].last);
        if (i > 0) {
            REQUIRE(runs[i].first == runs[i - 1].last + 1);
        }
    }
    REQUIRE(runs.back().last == n - 1);
}

// Holds for the sequential run list and for the chunked one alike: the join keeps the older
// record's x and first index, and appends only what failed the test against it.
template <Element T>
void require_run_keys(const RunList<T>& runs, const Points<T>& p, T tolerance) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
        REQUIRE(same_value(runs[i].x, p.x[runs[i].first]));
        if (i > 0) {
            REQUIRE(!equal_within_tolerance(runs[i].x, runs[i - 1].x, tolerance));
        }
    }
}

// Only the sequential cut compares every point with its run's key, and only it takes y_mean
// as a plain running sum in T divided by the count.
template <Element T>
void require_sequential_runs(const RunList<T>& runs, const Points<T>& p, T tolerance) {
    for (const PointRun<T>& run : runs) {
        T sum = p.y[run.first];
        for (std::uint64_t i = run.first + 1; i <= run.last; ++i) {
            REQUIRE(equal_within_tolerance(p.x[i], run.x, tolerance));
            sum += p.y[i];
        }
        REQUIRE(same_value(run.y_mean, sum / static_cast<T>(run.last - run.first + 1)));
    }
}

// A consolidated list built from `runs`: every record starts and ends on run boundaries,
// carries its first member's y_mean, and no two neighbours share a y_mean within tolerance.
// The sequential form also keeps every member within tolerance of the first and takes x as
// the unweighted running-sum mean over the members.
template <Element T>
void require_groups_of(const RunList<T>& groups, const RunList<T>& runs, bool sequential, T tolerance) {
    std::size_t k = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        while (k < runs.size() && runs[k].first < groups[g].first) {
            ++k;
        }
        REQUIRE(k < runs.size() && runs[k].first == groups[g].first);
        REQUIRE(same_value(groups[g].y_mean, runs[k].y_mean));
        std::size_t member = k;
        T sum = runs[k].x;
        while (runs[member].last < groups[g].last) {
            ++member;
            REQUIRE(member < runs.size());
            sum += runs[member].x;
            if (sequential) {
                REQUIRE(equal_within_tolerance(runs[member].y_mean, groups[g].y_mean, tolerance));
            }
        }
        REQUIRE(runs[member].last == groups[g].last);
        if (sequential) {
            REQUIRE(same_value(groups[g].x, sum / static_cast<T>(member - k + 1)));
        }
        if (g > 0) {
            REQUIRE(!equal_within_tolerance(groups[g].y_mean, groups[g - 1].y_mean, tolerance));
        }
    }
}

template <Element T>
void require_turn_list(const TurnList<T>& list, const RunList<T>& groups) {
    const std::size_t m = groups.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const TurnPoint<T>& t = list[i];
        REQUIRE(t.run_index >= 1 && t.run_index + 2 <= m);
        if (i > 0) {
            REQUIRE(list[i - 1].run_index < t.run_index);
        }
        const PointRun<T>& run = groups[t.run_index];
        REQUIRE(same_value(t.x, run.x) && same_value(t.y_mean, run.y_mean));
        REQUIRE(t.first == run.first && t.last == run.last);
    }
}

template <Element T>
void require_disjoint(const TurnList<T>& a, const TurnList<T>& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        REQUIRE(a[i].run_index != b[j].run_index);
        if (a[i].run_index < b[j].run_index) {
            ++i;
        } else {
            ++j;
        }
    }
}

// The upper median of the distances above the floor, by a full sort.
template <Element T>
T threshold_by_sorting(const TurnList<T>& turns) {
    std::vector<T> sample;
    for (const TurnPoint<T>& t : turns) {
        if (t.dist_line_sq > static_cast<T>(1e-8)) {
            sample.push_back(t.dist_line_sq);
        }
    }
    if (sample.empty()) {
        return T(1);
    }
    std::sort(sample.begin(), sample.end());
    const T product = sample[sample.size() / 2] * T(100);
    return product > T(1) ? product : T(1);
}

template <Element T>
void require_ids(const ScanlineIds& ids, std::uint64_t n, std::size_t turn_count) {
    REQUIRE(ids.size() == n);
    std::int32_t previous = 0;
    for (const std::int32_t id : ids) {
        REQUIRE(id == -1 || id >= 1);
        if (id != -1) {
            REQUIRE(id >= previous);
            // The id grows at most once per examined record.
            REQUIRE(static_cast<std::size_t>(id) < std::max<std::size_t>(turn_count, 1));
            previous = id;
        }
    }
}

// Stages 3 to 5 on a consolidated list, every hand-over checked; returns the ids.
template <Element T>
ScanlineIds later_stages(const RunList<T>& groups, std::uint64_t n, T tolerance) {
    TurnSets<T> sets = detect_turn_points(groups, tolerance);
    require_turn_list(sets.set_a, groups);
    require_turn_list(sets.set_b, groups);
    require_disjoint(sets.set_a, sets.set_b);
    if (groups.size() < 4) {
        // Trimming leaves nothing when fewer than two inner runs exist.
        REQUIRE(sets.set_a.empty());
    }
    const std::size_t total = sets.set_a.size() + sets.set_b.size();

    const TurnList<T> turns = merge_turn_lists(std::move(sets));
    REQUIRE(turns.size() == total);
    require_turn_list(turns, groups);

    const T threshold = spacing_threshold(turns);
    REQUIRE(!std::isnan(threshold));
    REQUIRE(threshold >= T(1));
    REQUIRE(same_value(threshold, threshold_by_sorting(turns)));

    ScanlineIds ids = assign_scanline_ids(turns, threshold, n);
    require_ids<T>(ids, n, turns.size());
    // The reversal runs only add accepted turns: every point that has an id keeps one.
    const ScanlineIds with_runs = assign_scanline_ids(turns, threshold, n, TurnAcceptance::reversal_runs);
    require_ids<T>(with_runs, n, turns.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        REQUIRE(ids[i] == -1 || with_runs[i] >= 1);
    }
    return ids;
}

bool same_outcome(const AnnotationOutcome& a, const AnnotationOutcome& b) {
    return a == b;
}

template <std::size_t W>
std::size_t fixed_workers() {
    return W;
}

// Indexed by the worker count less one.
std::size_t (*const worker_count_of[])() = {fixed_workers<1>, fixed_workers<2>, fixed_workers<3>, fixed_workers<4>,
                                             fixed_workers<5>};

// A routing threshold around `count`: always, exactly at it, just above it, or never.
std::uint64_t threshold_near(unsigned choice, std::uint64_t count) {
    switch (choice & 3) {
        case 0: return 1;
        case 1: return count;
        case 2: return count + 1;
        default: return std::numeric_limits<std::uint64_t>::max();
    }
}

bool is_error(const AnnotationOutcome& outcome, const std::string& text) {
    const auto* message = std::get_if<std::string>(&outcome);
    return message != nullptr && *message == text;
}

// Validation: the tolerance first, then length mismatch before contiguity, x before y, and
// nothing for n <= 1.
template <Element T>
void check_validation(const Points<T>& p, const AnnotationOutcome& expected, std::int64_t bad_stride, T tolerance) {
    const std::size_t n = p.x.size();
    const CoordinateView<T> x = view_of(p.x.data(), n);
    const CoordinateView<T> y = view_of(p.y.data(), n);
    const CoordinateView<T> bad_x = view_of(p.x.data(), n, bad_stride);
    const CoordinateView<T> bad_y = view_of(p.y.data(), n, bad_stride);
    if (n <= 1) {
        REQUIRE(same_outcome(annotate_points(bad_x, bad_y, tolerance), expected));
    } else {
        REQUIRE(is_error(annotate_points(bad_x, y, tolerance), "x array must be contiguous"));
        REQUIRE(is_error(annotate_points(x, bad_y, tolerance), "y array must be contiguous"));
        REQUIRE(is_error(annotate_points(bad_x, bad_y, tolerance), "x array must be contiguous"));
    }
    const std::string bad_tolerance = "tolerance must be a finite, non-negative number";
    const T negative = tolerance > T(0) ? -tolerance : -std::numeric_limits<T>::denorm_min();
    for (const T bad : {negative, std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                        -std::numeric_limits<T>::infinity()}) {
        REQUIRE(is_error(annotate_points(x, y, bad), bad_tolerance));
        REQUIRE(is_error(annotate_points(bad_x, bad_y, bad), bad_tolerance));
    }
    if (n >= 1) {
        const std::string shorter = std::to_string(n - 1);
        const std::string full = std::to_string(n);
        const CoordinateView<T> short_y = view_of(p.y.data(), n - 1, bad_stride);
        const CoordinateView<T> short_x = view_of(p.x.data(), n - 1, bad_stride);
        REQUIRE(is_error(annotate_points(bad_x, short_y, tolerance),
                         "Input x and y length mismatch: " + full + " vs " + shorter));
        REQUIRE(is_error(annotate_points(short_x, bad_y, tolerance),
                         "Input x and y length mismatch: " + shorter + " vs " + full));
        REQUIRE(is_error(annotate_points(short_x, bad_y, negative), bad_tolerance));
    }
}

template <Element T>
void run_case(ByteReader& in, std::size_t workers, bool palette, std::uint8_t header, std::uint8_t routing_choice) {
    const T tolerance = tolerance_of<T>(routing_choice >> 4);
    const Points<T> p = decode_points<T>(in, palette);
    const std::uint64_t n = p.x.size();
    const CoordinateView<T> x = view_of(p.x.data(), n);
    const CoordinateView<T> y = view_of(p.y.data(), n);
    const AnnotationOutcome outcome = annotate_points(x, y, tolerance);
    if (same_value(tolerance, machine_epsilon<T>)) {
        REQUIRE(same_outcome(annotate_points(x, y), outcome));
    }

    static constexpr std::int64_t bad_strides[] = {0, -static_cast<std::int64_t>(sizeof(T)), 2 * sizeof(T),
                                                   sizeof(T) + 1};
    check_validation(p, outcome, bad_strides[(header >> 6) & 3], tolerance);
    if (n == 0) {
        REQUIRE(std::holds_alternative<ScanlineIds>(outcome) && std::get<ScanlineIds>(outcome).empty());
        return;
    }
    REQUIRE(std::holds_alternative<ScanlineIds>(outcome));

    // Sequential composition, as the pipeline runs it below the parallel thresholds.
    const RunList<T> runs = segment_runs(x, y, tolerance);
    require_tiling(runs, n, n);
    require_run_keys(runs, p, tolerance);
    require_sequential_runs(runs, p, tolerance);
    const RunList<T> groups = consolidate_runs(runs, tolerance);
    require_tiling(groups, n, runs.size());
    require_groups_of(groups, runs, true, tolerance);
    const ScanlineIds ids = later_stages(groups, n, tolerance);
    REQUIRE(same_outcome(outcome, AnnotationOutcome(ids)));

    // The same values read through a misaligned address.
    {
        std::vector<std::byte> storage(2 * n * sizeof(T) + 2);
        std::byte* mx = storage.data() + 1;
        std::byte* my = mx + n * sizeof(T);
        std::memcpy(mx, p.x.data(), n * sizeof(T));
        std::memcpy(my, p.y.data(), n * sizeof(T));
        const CoordinateView<T> ux{mx, n, sizeof(T)};
        const CoordinateView<T> uy{my, n, sizeof(T)};
        REQUIRE(same_outcome(annotate_points(ux, uy, tolerance), outcome));
        REQUIRE(same_runs(segment_runs(ux, uy, tolerance), runs));
    }

    // Chunked forms with the chosen worker count, on these small inputs.
    const RunList<T> runs_p = segment_runs_parallel(x, y, workers, tolerance);
    require_tiling(runs_p, n, n);
    require_run_keys(runs_p, p, tolerance);
    if (workers == 1) {
        REQUIRE(same_runs(runs_p, runs));
    }
    const RunList<T> groups_p = consolidate_runs_parallel(runs, workers, tolerance);
    require_tiling(groups_p, n, runs.size());
    require_groups_of(groups_p, runs, false, tolerance);
    if (workers == 1) {
        REQUIRE(same_runs(groups_p, groups));
    }
    const RunList<T> groups_pp = consolidate_runs_parallel(runs_p, workers, tolerance);
    require_tiling(groups_pp, n, runs_p.size());
    require_groups_of(groups_pp, runs_p, false, tolerance);

    // The pipeline's own fused and in-place forms, routed by thresholds near this input's
    // sizes, against the stages composed from their list forms.
    const std::uint64_t min_points = threshold_near(routing_choice, n);
    const bool chunked_points = workers >= 2 && n >= min_points;
    const std::uint64_t min_runs = threshold_near(routing_choice >> 2, (chunked_points ? runs_p : runs).size());
    const Routing routing{worker_count_of[workers - 1], min_points, min_runs};
    const ScanlineIds expected = annotate_by_list_forms(x, y, routing, tolerance);
    REQUIRE(same_outcome(annotate_points_routed(x, y, routing, tolerance), AnnotationOutcome(expected)));

    // Every instruction set of the stretch kernels, against one element at a time, from every
    // point, and through the whole routed pipeline.
    const StretchKernels<T>& one = stretch_kernels<T>(LaneSet::one_element);
    for (LaneSet lanes : {LaneSet::bytes16, LaneSet::bytes32}) {
        // Without AVX2 the 32-byte kernels are the 16-byte ones, already checked.
        if (lanes == LaneSet::bytes32 && best_lane_set() != LaneSet::bytes32) {
            continue;
        }
        const StretchKernels<T>& kernels = stretch_kernels<T>(lanes);
        for (std::uint64_t from = 1; from < n; ++from) {
            for (bool down : {false, true}) {
                REQUIRE(kernels.plain_end(x, y, from, n, down, tolerance) == one.plain_end(x, y, from, n, down, tolerance));
            }
            REQUIRE(kernels.new_runs_end(x, from, n, tolerance) == one.new_runs_end(x, from, n, tolerance));
        }
    }
    const Routing one_element_routing{routing.worker_count, min_points, min_runs, LaneSet::one_element};
    REQUIRE(same_outcome(annotate_points_routed(x, y, one_element_routing, tolerance), AnnotationOutcome(expected)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    ByteReader in(data + 2, size - 2);
    const std::uint8_t header = data[0];
    const std::uint8_t routing_choice = data[1];
    const std::size_t workers = 1 + ((header >> 1) & 7) % 5;
    const bool palette = ((header >> 4) & 3) != 0;
    if (header & 1) {
        run_case<double>(in, workers, palette, header, routing_choice);
    } else {
        run_case<float>(in, workers, palette, header, routing_choice);
    }
    return 0;
}
