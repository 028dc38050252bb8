#pragma once
// The estimates a robust labelling decides from, made from one sample of the points: the
// positional jitter, the grid step the positions lie on, the dominant hatch direction and how
// far one sample moves across the axis nearer to it, and whether the hatch directions of a
// layer's regions form one family. The rules that turn them into a tolerance and a rotation
// are the companion package's; this is their arithmetic, in float64, in a stated order (the
// sums as NumPy's pairwise summation adds, so that a direction is the bit-exact one a NumPy
// formulation of the same vote gives).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "element.hpp"

namespace stripemark::estimates {

// Above a sample size the estimates look at evenly spaced stretches of this many consecutive
// points, so that their cost stays bounded whatever the length of the path.
inline constexpr std::size_t stretch_points = 1024;
// An estimate at or below this many units in the last place of the largest coordinate looked
// at is floating-point rounding, not jitter.
inline constexpr double rounding_ulps = 8.0;
// The share of second differences the jitter estimate keeps: the largest tenth, where the path
// turns a corner or changes speed, is left out.
inline constexpr double kept_share = 0.9;
// The steps over this many samples vote for the hatch direction.
inline constexpr std::size_t direction_lag = 8;
// A grid step must be this many rounding floors above the rounding, and this share of the
// changes, zeros included, whole multiples of it to within grid_slack of a step.
inline constexpr double grid_floors = 64.0;
inline constexpr double grid_share = 0.99;
inline constexpr double grid_slack = 1e-3;

// The root mean square of |Z| for a standard normal Z kept below its kept_share quantile, by
// which the trimmed estimate is divided so that Gaussian jitter is estimated without bias; and
// the standard deviation of the second difference of independent jitter of deviation 1.
inline const double trimmed_rms = [] {
    const double q = 1.6448536269514722;  // P(|Z| <= q) = 0.9 = kept_share
    return std::sqrt(1.0 - 2.0 * q * std::exp(-q * q / 2.0) / std::sqrt(2.0 * std::numbers::pi) / kept_share);
}();
inline const double second_difference = std::sqrt(6.0);

// What the estimates look at: rows of `width` consecutive points each, in float64, row after
// row, and the rounding floor of the coordinates' own type at the largest finite one of them.
struct Sample {
    std::vector<double> x;
    std::vector<double> y;
    std::size_t width = 0;
    double floor = 0.0;

    std::size_t rows() const noexcept { return width == 0 ? 0 : x.size() / width; }
};

// Where the stretches looked at begin among n points, for n above `sampled`: evenly spaced,
// the first at 0 and the last ending at n, as the truncated values of a linear ramp.
inline std::vector<std::uint64_t> stretch_starts(std::uint64_t n, std::uint64_t sampled) {
    const std::uint64_t count = sampled / stretch_points;
    std::vector<std::uint64_t> starts(count);
    const double last = static_cast<double>(n - stretch_points);
    const double step = count > 1 ? last / static_cast<double>(count - 1) : 0.0;
    for (std::uint64_t i = 0; i < count; ++i) {
        starts[i] = static_cast<std::uint64_t>(static_cast<double>(i) * step);
    }
    if (count > 1) {
        starts[count - 1] = n - stretch_points;
    }
    return starts;
}

// rounding_ulps units in the last place of `largest` in T.
template <Element T>
double rounding_floor_at(double largest) {
    const T value = static_cast<T>(largest);
    const T spacing = std::nextafter(value, std::numeric_limits<T>::infinity()) - value;
    return rounding_ulps * static_cast<double>(spacing);
}

// The sample of points [begin, begin + n) of x and y: all of them as one row, or above
// `sampled` points (at least one stretch) its evenly spaced stretches.
template <Element T>
Sample sample_of(const CoordinateView<T>& x, const CoordinateView<T>& y, std::uint64_t begin, std::uint64_t n,
                 std::uint64_t sampled) {
    Sample sample;
    const auto at = [](const CoordinateView<T>& view, std::uint64_t i) {
        T value;
        std::memcpy(&value, view.data + static_cast<std::int64_t>(i) * view.stride_bytes, sizeof(T));
        return static_cast<double>(value);
    };
    std::size_t filled = 0;
    double largest = 0.0;
    const auto take = [&](std::uint64_t from, std::uint64_t count) {
        for (std::uint64_t i = from; i < from + count; ++i, ++filled) {
            const double vx = at(x, i);
            const double vy = at(y, i);
            sample.x[filled] = vx;
            sample.y[filled] = vy;
            // Only finite values bound the rounding; NaN fails both tests.
            if (std::fabs(vx) > largest && std::isfinite(vx)) {
                largest = std::fabs(vx);
            }
            if (std::fabs(vy) > largest && std::isfinite(vy)) {
                largest = std::fabs(vy);
            }
        }
    };
    if (n <= sampled || sampled < stretch_points) {
        sample.x.resize(n);
        sample.y.resize(n);
        take(begin, n);
        sample.width = n;
    } else {
        const std::vector<std::uint64_t> starts = stretch_starts(n, sampled);
        sample.x.resize(starts.size() * stretch_points);
        sample.y.resize(starts.size() * stretch_points);
        for (const std::uint64_t start : starts) {
            take(begin + start, stretch_points);
        }
        sample.width = stretch_points;
    }
    sample.floor = rounding_floor_at<T>(largest);
    return sample;
}

// The sum of `values` as NumPy's add.reduce forms it: 0 plus their pairwise sum, blocks of up
// to 128 added in eight interleaved partial sums.
double pairwise_sum(std::span<const double> values);

// The median of `values` as np.median gives it (the mean of the two middle ones for an even
// count); the values are reordered. NaN for none.
double median_of(std::span<double> values);

// Python's float modulo for a positive divisor: the result takes the divisor's sign.
inline double python_mod(double value, double divisor) {
    double mod = std::fmod(value, divisor);
    if (mod != 0.0) {
        if (mod < 0.0) {
            mod += divisor;
        }
    } else {
        mod = 0.0;
    }
    return mod;
}

// Whether hatches in this direction (degrees) lie nearer the x axis than the y axis.
inline bool nearer_x(double direction_deg) {
    const double folded = python_mod(direction_deg, 180.0);
    return folded <= 45.0 || folded >= 135.0;
}

// The standard deviation of the positional jitter: per coordinate, the root mean square of the
// smallest kept_share of the magnitudes of the finite second differences within the rows,
// corrected for the trimming; the larger coordinate's figure, or 0 where it is at most the
// rounding floor or there are no second differences.
double jitter_of(const Sample& sample);

// The grid step the positions lie on, or NaN where they lie on none: the smallest non-zero
// finite change from one point to the next within the rows, where grid_share of the finite
// changes of x and y are whole multiples of it and it is well above the rounding floor.
double grid_of(const Sample& sample);

// The dominant direction of travel in degrees in [0, 180), NaN where there is none: the steps
// over direction_lag samples (fewer in short rows) vote for their doubled angle, weighted by
// their squared length.
double direction_of(const Sample& sample);

// How far one sample moves along the path: the median length of the finite steps from one
// point to the next within the rows, each weighted by its length (the step along the hatches,
// which cover most of the distance even where the slow jumps between the short hatches of
// small islands hold most of the samples).
double advance_of(const Sample& sample);

// How far one sample moves across the axis nearer to `direction_deg`: the smaller of
// advance * sin(the hatches' angle to that axis) and the median magnitude of the finite changes
// of the other coordinate; 0 for a direction that is not finite or rows of one point.
double across_of(const Sample& sample, double direction_deg, double advance);

// The mean of the sample's points that are finite in both coordinates, as NumPy's mean of them
// sums: the centre a turn of the path is made about; (0, 0) where there are none.
std::pair<double, double> centre_of(const Sample& sample);

// Whether every finite direction of `directions` (degrees) lies within `apart_deg` (below 60)
// of every other, modulo 180.
bool one_family(std::span<const double> directions, double apart_deg);

}  // namespace stripemark::estimates
