// Coverage-guided fuzzing of the estimates of the robust decision, both element types.
//
// Input layout: byte 0 is a header (bit 0: float64 instead of float32; bit 1: x and y
// interleaved in one buffer, a stride of two elements; bits 2-3: value coding, 0 = raw bytes,
// otherwise the palette below; bits 4-7: the sample size, from the table in sampled_of). Byte 1
// is the apart angle of the one-family test, in quarter degrees below 60. The remaining bytes
// become points (x then y) until they run out; their values modulo 360 are the directions of
// the one-family test.
//
// Each estimate is checked for what its users rely on (a jitter never NaN or negative, a grid
// step positive, a direction in [0, 180], medians those of a sort) and the one-family test
// against the test of every pair; any violation aborts so that libFuzzer keeps the input.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/element.hpp"
#include "core/estimates.hpp"

namespace {

using namespace stripemark;

[[noreturn]] void violated(const char* what, int line) {
    std::fprintf(stderr, "fuzz_estimates: invariant violated at line %d: %s\n", line, what);
    std::fflush(stderr);
    std::abort();
}

#define CHECK(condition)                  \
    do {                                  \
        if (!(condition)) {               \
            violated(#condition, __LINE__); \
        }                                 \
    } while (false)

std::uint64_t sampled_of(unsigned code) {
    static constexpr std::uint64_t table[16] = {1,    2,    5,    64,    1023,  1024,  1025,  2048,
                                                 3000, 4096, 8192, 10000, 16384, 32768, 65536, 1u << 20};
    return table[code & 15u];
}

template <Element T>
T decoded(const std::uint8_t* bytes, unsigned coding) {
    if (coding == 0) {
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    // A palette of values that reach the branches: repeats, grid multiples, ties, non-finite.
    static constexpr double palette[16] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-3, 4.57763671875e-3,
                                           150.0, 150.0078125, 1e300, -1e300,
                                           std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN(), 3.0, 1e-310};
    const double base = palette[bytes[0] & 15u];
    return static_cast<T>(coding == 1 ? base : base + static_cast<double>(bytes[0] >> 4) * 0.25);
}

double apart_of(double a, double b) {
    const double gap = estimates::python_mod(std::fabs(a - b), 180.0);
    return std::min(gap, 180.0 - gap);
}

void check_median(std::vector<double> values) {
    std::vector<double> finite;
    for (const double v : values) {
        if (std::isfinite(v)) {
            finite.push_back(v);
        }
    }
    std::vector<double> sorted = finite;
    std::sort(sorted.begin(), sorted.end());
    const double median = estimates::median_of(finite);
    if (sorted.empty()) {
        CHECK(std::isnan(median));
        return;
    }
    const std::size_t half = sorted.size() / 2;
    const double expected = sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2.0;
    CHECK(median == expected || (std::isnan(median) && std::isnan(expected)));
}

// The step's weighted median as a sort and a running sum give it.
double weighted_median_of_steps(const estimates::Sample& sample) {
    std::vector<double> steps;
    for (std::size_t r = 0; sample.width >= 2 && r < sample.rows(); ++r) {
        for (std::size_t i = r * sample.width + 1; i < (r + 1) * sample.width; ++i) {
            const double length = std::hypot(sample.x[i] - sample.x[i - 1], sample.y[i] - sample.y[i - 1]);
            if (std::isfinite(length)) {
                steps.push_back(length);
            }
        }
    }
    if (steps.empty()) {
        return 0.0;
    }
    std::sort(steps.begin(), steps.end());
    double total = 0.0;
    for (const double step : steps) {
        total += step;
    }
    double sum = 0.0;
    for (const double step : steps) {
        sum += step;
        if (sum >= total / 2.0) {
            return step;
        }
    }
    return steps.front();
}

void check_family(const std::vector<double>& directions, double apart) {
    bool every_pair = true;
    double widest = 0.0;
    for (std::size_t i = 0; i < directions.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (std::isfinite(directions[i]) && std::isfinite(directions[j])) {
                const double gap = apart_of(directions[i], directions[j]);
                widest = std::max(widest, gap);
                every_pair = every_pair && gap <= apart;
            }
        }
    }
    const bool found = estimates::one_family(directions, apart);
    // Unfolding may misjudge which two are farthest apart only by a rounding.
    CHECK(found == every_pair || std::fabs(widest - apart) <= 1e-9 * std::max(1.0, apart));
}

template <Element T>
void run(const std::uint8_t* data, std::size_t size) {
    const unsigned header = data[0];
    const bool interleaved = (header >> 1) & 1u;
    const unsigned coding = (header >> 2) & 3u;
    const std::uint64_t sampled = sampled_of(header >> 4);
    const double apart = static_cast<double>(data[1] % 240) / 4.0;
    const std::size_t width = coding == 0 ? sizeof(T) : 1;
    const std::size_t n = (size - 2) / (2 * width);
    // One more in the interleaved buffer, so that y may start one element in also when empty.
    std::vector<T> xs(n), ys(n), both(2 * n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = decoded<T>(data + 2 + i * width, coding);
        ys[i] = decoded<T>(data + 2 + (n + i) * width, coding);
        both[2 * i] = xs[i];
        both[2 * i + 1] = ys[i];
    }
    const auto bytes = [](const T* p) { return reinterpret_cast<const std::byte*>(p); };
    const CoordinateView<T> vx = interleaved ? CoordinateView<T>{bytes(both.data()), n, 2 * sizeof(T)}
                                             : CoordinateView<T>{bytes(xs.data()), n, sizeof(T)};
    const CoordinateView<T> vy = interleaved ? CoordinateView<T>{bytes(both.data() + 1), n, 2 * sizeof(T)}
                                             : CoordinateView<T>{bytes(ys.data()), n, sizeof(T)};
    // The whole path and a region of it, as the decision samples both.
    const std::uint64_t begin = n / 3;
    for (const auto& [from, count] : {std::pair<std::uint64_t, std::uint64_t>{0, n}, {begin, n - begin}}) {
        const estimates::Sample sample = estimates::sample_of(vx, vy, from, count, sampled);
        CHECK(sample.x.size() == sample.y.size());
        CHECK(sample.width == 0 ? sample.x.empty() : sample.x.size() % sample.width == 0);
        CHECK(sample.x.size() <= count);
        CHECK(sample.floor > 0.0);
        const double jitter = estimates::jitter_of(sample);
        CHECK(jitter >= 0.0);
        CHECK(jitter == 0.0 || jitter > sample.floor);
        const double grid = estimates::grid_of(sample);
        CHECK(std::isnan(grid) || (grid > 0.0 && std::isfinite(grid) && grid > 64.0 * sample.floor));
        const double direction = estimates::direction_of(sample);
        // A doubled angle a rounding below 0 folds to 180 itself, as Python's modulo folds it.
        CHECK(std::isnan(direction) || (direction >= 0.0 && direction <= 180.0));
        const double advance = estimates::advance_of(sample);
        CHECK(advance >= 0.0);
        CHECK(advance == weighted_median_of_steps(sample));
        const double across = estimates::across_of(sample, direction, advance);
        // NaN only from an infinite advance at an angle of 0 to the axis.
        CHECK(across >= 0.0 || (std::isnan(across) && std::isinf(advance)));
        CHECK(!std::isfinite(direction) || !(across > advance));
        check_median(sample.x);
        // Magnitudes take the selection by bits, which must find the same middle as a sort.
        std::vector<double> magnitudes(sample.y.size());
        std::transform(sample.y.begin(), sample.y.end(), magnitudes.begin(), [](double v) { return std::fabs(v); });
        check_median(magnitudes);
        // The centre is finite unless the sums overflow, as NumPy's mean would.
        const auto [cx, cy] = estimates::centre_of(sample);
        const auto modest = [](double v) { return !std::isfinite(v) || std::fabs(v) < 1e300; };
        if (std::all_of(sample.x.begin(), sample.x.end(), modest) && std::all_of(sample.y.begin(), sample.y.end(), modest)) {
            CHECK(std::isfinite(cx) && std::isfinite(cy));
        }
    }
    std::vector<double> directions;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 64); ++i) {
        const double d = static_cast<double>(xs[i]);
        directions.push_back(std::isfinite(d) ? std::fmod(d, 360.0) : d);
    }
    check_family(directions, apart);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    if (data[0] & 1u) {
        run<double>(data, size);
    } else {
        run<float>(data, size);
    }
    return 0;
}
