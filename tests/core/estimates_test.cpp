// The estimates of the robust decision: the sample they look at, the sums and medians as NumPy
// forms them, and each estimate on paths whose answer is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "core/element.hpp"
#include "core/estimates.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using estimates::Sample;

// Empty fixture: each TYPED_TEST below runs once for every type in test_support::ElementTypes,
// named by test_support::ElementTypeNames.
template <class T>
class EstimatesTest : public ::testing::Test {};
TYPED_TEST_SUITE(EstimatesTest, test_support::ElementTypes, test_support::ElementTypeNames);

template <Element T>
CoordinateView<T> contiguous(const std::vector<T>& values) {
    // The view's three values are the data pointer, the element count and a byte stride of
    // sizeof(T), so consecutive elements sit side by side.
    return {reinterpret_cast<const std::byte*>(values.data()), values.size(), sizeof(T)};
}

template <Element T>
Sample sample_of(const std::vector<T>& x, const std::vector<T>& y, std::uint64_t sampled = 1u << 16) {
    // Samples the whole path, from index 0 for x.size() points; y is assumed to be as long as x.
    // The default of 65536 sampled points exceeds most test paths.
    return estimates::sample_of(contiguous(x), contiguous(y), 0, x.size(), sampled);
}

// A serpentine raster at `angle_deg`: hatches of `points` samples `step` apart, `spacing`
// apart, and the jumps between them sampled at the same step; around (150, 150).
template <Element T>
std::pair<std::vector<T>, std::vector<T>> raster(double angle_deg, int hatches = 20, int points = 200,
                                                 double step = 1.0 / 128, double spacing = 0.125,
                                                 double sigma = 0.0) {
    std::vector<T> x;
    std::vector<T> y;
    // A fixed seed makes the jittered rasters the same on every run, so tolerances such as 5% of
    // sigma stay reproducible.
    std::mt19937_64 random(7);
    // normal_distribution needs a positive deviation, so sigma 0 is replaced by 1 here; put never
    // draws from it in that case.
    std::normal_distribution<double> jitter(0.0, sigma > 0 ? sigma : 1.0);
    const double c = std::cos(angle_deg * std::numbers::pi / 180.0);
    const double s = std::sin(angle_deg * std::numbers::pi / 180.0);
    // Rotates the hatch-frame point (u along a hatch, v across hatches) by the angle and shifts it
    // to (150, 150).
    const auto put = [&](double u, double v) {
        const double dx = sigma > 0 ? jitter(random) : 0.0;
        const double dy = sigma > 0 ? jitter(random) : 0.0;
        x.push_back(static_cast<T>(150.0 + u * c - v * s + dx));
        y.push_back(static_cast<T>(150.0 + u * s + v * c + dy));
    };
    for (int k = 0; k < hatches; ++k) {
        for (int i = 0; i < points; ++i) {
            // Even hatches run forward and odd ones backward, giving the serpentine order.
            put((k % 2 == 0 ? i : points - 1 - i) * step, k * spacing);
        }
        const double end = (k % 2 == 0 ? points - 1 : 0) * step;
        // With spacing 0.125 and step 1/128, v takes 1/128 through 15/128: 15 join points per
        // hatch. These are exact binary fractions, so the count does not drift. The defaults give
        // 20 × (200 + 15) = 4300 points.
        for (double v = step; v < spacing; v += step) {
            put(end, k * spacing + v);
        }
    }
    return {x, y};
}

TEST(EstimatesArithmetic, PairwiseSumAddsAsNumPy) {
    // Values whose sum depends on the order: below eight, one after the other; from eight on,
    // in eight partial sums, so that the huge pair cancels first and no 1 is absorbed.
    EXPECT_EQ(estimates::pairwise_sum(std::vector<double>{1.0, 1e100, 1.0, -1e100}), 0.0);
    std::vector<double> values(16, 1.0);
    values[0] = 1e100;
    values[8] = -1e100;
    // Sixteen values, two of them replaced by ±1e100, leave fourteen ones; pairing index 0 with
    // index 8 cancels the huge pair before any 1 is added.
    EXPECT_EQ(estimates::pairwise_sum(values), 14.0);
    // A lone -0.0 must come back as +0.0, and an empty input as 0.
    EXPECT_EQ(std::signbit(estimates::pairwise_sum(std::vector<double>{-0.0})), false);
    EXPECT_EQ(estimates::pairwise_sum(std::vector<double>{}), 0.0);
    // Above 128 values the halves are cut at a multiple of eight.
    std::vector<double> many(300);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = 1.0 / static_cast<double>(i + 1);
    }
    const double whole = estimates::pairwise_sum(many);
    // For 300 values, half is 150, cut down to a multiple of eight: 144. The whole sum must equal
    // the two halves summed separately and then added.
    std::vector<double> first(many.begin(), many.begin() + 144), rest(many.begin() + 144, many.end());
    EXPECT_EQ(whole, (estimates::pairwise_sum(first) - 0.0) + estimates::pairwise_sum(rest));
}

TEST(EstimatesArithmetic, MedianIsTheSortedMiddle) {
    const std::vector<std::vector<double>> cases = {
        {3.0}, {2.0, 1.0}, {5.0, 1.0, 3.0}, {4.0, 4.0, 1.0, 9.0}, {1.0, 2.0, 2.0, 2.0, 7.0, 0.5}};
    for (std::vector<double> values : cases) {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t half = sorted.size() / 2;
        // An odd count takes the middle value; an even count averages the two middles. For
        // example, {4, 4, 1, 9} sorts to 1, 4, 4, 9, giving (4 + 4) / 2 = 4.
        const double expected = sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2.0;
        EXPECT_EQ(estimates::median_of(values), expected);
    }
    EXPECT_TRUE(std::isnan(estimates::median_of(std::span<double>{})));
}

TEST(EstimatesArithmetic, PythonModuloAndAxes) {
    // The result takes the divisor's sign, as in Python: -30 mod 180 is 150, and -180 mod 180
    // gives +0, not -0.
    EXPECT_EQ(estimates::python_mod(-30.0, 180.0), 150.0);
    EXPECT_EQ(estimates::python_mod(190.0, 180.0), 10.0);
    EXPECT_FALSE(std::signbit(estimates::python_mod(-180.0, 180.0)));
    // The expectations put 45, 135 and -10 on the x side, and 45.5 and 270 (90 after reducing mod
    // 180) off it.
    EXPECT_TRUE(estimates::nearer_x(45.0));
    EXPECT_FALSE(estimates::nearer_x(45.5));
    EXPECT_TRUE(estimates::nearer_x(135.0));
    EXPECT_TRUE(estimates::nearer_x(-10.0));
    EXPECT_FALSE(estimates::nearer_x(270.0));
}

TEST(EstimatesSample, StretchesSpanThePathEvenly) {
    // 65536 sampled points in stretches of 1024 make 64 stretches. The first starts at 0 and the
    // last ends exactly at the path's end.
    const std::vector<std::uint64_t> starts = estimates::stretch_starts(100000, 1u << 16);
    ASSERT_EQ(starts.size(), 64u);
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_EQ(starts.back(), 100000u - estimates::stretch_points);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GT(starts[i], starts[i - 1]);
    }
    // As np.linspace(0, n - 1024, count).astype(np.int64) gives them.
    EXPECT_EQ(estimates::stretch_starts(9000, 8192), (std::vector<std::uint64_t>{0, 1139, 2278, 3418, 4557, 5697,
                                                                                 6836, 7976}));
}

TYPED_TEST(EstimatesTest, SampleReadsStridedViewsAndFloorsAtTheLargest) {
    using T = TypeParam;
    std::vector<T> both;
    for (int i = 0; i < 3000; ++i) {
        both.push_back(static_cast<T>(i));
        both.push_back(static_cast<T>(-2 * i));
    }
    // x and y are interleaved in one buffer, x at even and y at odd indices, so each view strides
    // by two elements.
    const CoordinateView<T> x{reinterpret_cast<const std::byte*>(both.data()), 3000, 2 * sizeof(T)};
    const CoordinateView<T> y{reinterpret_cast<const std::byte*>(both.data() + 1), 3000, 2 * sizeof(T)};
    const Sample whole = estimates::sample_of(x, y, 0, 3000, 1u << 16);
    EXPECT_EQ(whole.width, 3000u);
    EXPECT_EQ(whole.y[2999], -5998.0);
    // The fourth argument is a count: 2500 points from 500. With 2048 sampled points this gives
    // two stretches starting at 500 and 500 + (2500 − 1024) = 1976. The last one ends at index
    // 2999.
    const Sample region = estimates::sample_of(x, y, 500, 2500, 2048);
    EXPECT_EQ(region.width, estimates::stretch_points);
    EXPECT_EQ(region.x.size(), 2 * estimates::stretch_points);
    EXPECT_EQ(region.x.front(), 500.0);
    EXPECT_EQ(region.x.back(), 2999.0);
    const T largest = static_cast<T>(5998.0);
    const double ulp = static_cast<double>(std::nextafter(largest, std::numeric_limits<T>::infinity()) - largest);
    // The floor is 8 ulps of the largest magnitude in the region, |y[2999]| = 5998. For float that
    // is 8 × 2^-11 = 2^-8.
    EXPECT_EQ(region.floor, 8.0 * ulp);
}

TYPED_TEST(EstimatesTest, IdealRasterHasNoJitterAndItsDirection) {
    using T = TypeParam;
    for (const double angle : {0.0, 30.0, 90.0, 135.0}) {
        const auto [x, y] = raster<T>(angle);
        const Sample sample = sample_of(x, y);
        // Without noise, jitter must be exactly 0. The direction may differ from the angle by a
        // multiple of 180 and still pass, within 0.5 degrees.
        EXPECT_EQ(estimates::jitter_of(sample), 0.0) << angle;
        const double direction = estimates::direction_of(sample);
        EXPECT_NEAR(std::remainder(direction - angle, 180.0), 0.0, 0.5) << angle;
        const double advance = estimates::advance_of(sample);
        EXPECT_NEAR(advance, 1.0 / 128, 1e-5);
        // Oblique hatches move across the axes; hatches along one do not.
        const double across = estimates::across_of(sample, direction, advance);
        if (angle == 30.0) {
            EXPECT_GT(across, 0.003);
        } else if (angle == 0.0 || angle == 90.0) {
            EXPECT_LT(across, 1e-4);
        }
    }
}

TEST(Estimates, JitterIsRecoveredAndGridFound) {
    const double sigma = 1e-3;
    // 40 hatches of 400 points plus 15 join points each give 16600 points, so indices 100 and 5000
    // used below both fall inside the path.
    const auto [x, y] = raster<double>(30.0, 40, 400, 1.0 / 128, 0.125, sigma);
    const Sample sample = sample_of(x, y);
    EXPECT_NEAR(estimates::jitter_of(sample), sigma, 0.05 * sigma);
    // Unrounded coordinates lie on no grid, so no grid step is reported.
    EXPECT_TRUE(std::isnan(estimates::grid_of(sample)));
    // On a grid that does not pass through 0: the step is found from the changes.
    const double grid = 300.0 / 65536.0;
    std::vector<double> gx(x), gy(y);
    for (std::size_t i = 0; i < gx.size(); ++i) {
        // The offsets 0.3 and -0.7 move the lattice off the origin, so the step must come from
        // differences between coordinates, not from the values themselves.
        gx[i] = std::nearbyint(gx[i] / grid) * grid + 0.3;
        gy[i] = std::nearbyint(gy[i] / grid) * grid - 0.7;
    }
    EXPECT_NEAR(estimates::grid_of(sample_of(gx, gy)), grid, grid * 1e-9);
}

TEST(Estimates, ShortAndEmptyPathsHaveNoEstimates) {
    // Paths of 0, 1 or 2 equal points give neutral results: jitter and across 0, grid and
    // direction NaN. An empty path centres at (0, 0).
    for (std::size_t n : {0, 1, 2}) {
        const std::vector<double> x(n, 1.0), y(n, 2.0);
        const Sample sample = sample_of(x, y);
        EXPECT_EQ(estimates::jitter_of(sample), 0.0);
        EXPECT_TRUE(std::isnan(estimates::grid_of(sample)));
        EXPECT_TRUE(std::isnan(estimates::direction_of(sample)));
        EXPECT_EQ(estimates::across_of(sample, 30.0, estimates::advance_of(sample)), 0.0);
    }
    const auto centre = estimates::centre_of(sample_of(std::vector<double>{}, std::vector<double>{}));
    EXPECT_EQ(centre, (std::pair<double, double>{0.0, 0.0}));
}

TEST(Estimates, NonFinitePointsAreLeftOut) {
    auto [x, y] = raster<double>(30.0, 40, 400, 1.0 / 128, 0.125, 1e-3);
    const Sample clean = sample_of(x, y);
    // One NaN x and one infinite y must be dropped, not spread: the estimates stay close to the
    // clean path's and the centre stays finite.
    x[100] = std::numeric_limits<double>::quiet_NaN();
    y[5000] = std::numeric_limits<double>::infinity();
    const Sample lost = sample_of(x, y);
    EXPECT_NEAR(estimates::jitter_of(lost), estimates::jitter_of(clean), 1e-5);
    EXPECT_NEAR(estimates::direction_of(lost), estimates::direction_of(clean), 1e-3);
    const auto [cx, cy] = estimates::centre_of(lost);
    EXPECT_TRUE(std::isfinite(cx) && std::isfinite(cy));
}

TEST(Estimates, OneFamilyIsEveryPairWithinTheAngle) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        const double centre = 180.0 * uniform(random);
        const double spread = 25.0 * uniform(random);
        std::vector<double> directions;
        for (int i = 0; i < 1 + trial % 12; ++i) {
            // floor(3u − 1) is −1, 0 or 1, so each direction is shifted by a whole turn of 180.
            // Directions stay within 12.5 of the centre modulo 180, and 1 to 12 are drawn per
            // trial.
            directions.push_back(centre + spread * (uniform(random) - 0.5) + 180.0 * std::floor(3 * uniform(random) - 1));
        }
        if (trial % 5 == 0) {
            // Every fifth trial adds a NaN. The reference below skips non-finite pairs, so
            // one_family must ignore NaN rather than reject it.
            directions.push_back(std::numeric_limits<double>::quiet_NaN());
        }
        bool every_pair = true;
        for (const double a : directions) {
            for (const double b : directions) {
                if (std::isfinite(a) && std::isfinite(b)) {
                    // The absolute gap mod 180 is folded to at most 90, since opposite directions
                    // lie on the same line. The family holds only when every finite pair is within
                    // 10.
                    const double gap = estimates::python_mod(std::fabs(a - b), 180.0);
                    every_pair = every_pair && std::min(gap, 180.0 - gap) <= 10.0;
                }
            }
        }
        EXPECT_EQ(estimates::one_family(directions, 10.0), every_pair) << trial;
    }
}

}  // namespace
}  // namespace stripemark
