#include "estimates.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

namespace stripemark::estimates {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        // From -0.0, so that a sum of -0.0 alone stays -0.0.
        double sum = -0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += a[i];
        }
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) {
            r[j] = a[j];
        }
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                r[j] += a[i + j];
            }
        }
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            sum += a[i];
        }
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise(a, half) + pairwise(a + half, n - half);
}

// The k-th smallest (from 0) of the values whose bit patterns are `keys` (values that are not
// negative and not NaN, whose patterns order as they do): a radix selection from the exponent
// down, each pass keeping the values of one digit only, so that the passes after the first
// look at few. The keys are reordered and cut.
double kth_of_keys(std::vector<std::uint64_t>& keys, std::size_t k) {
    // The first digit is the exponent (the sign is 0), then the mantissa in four digits.
    static constexpr std::array<int, 5> shifts{52, 39, 26, 13, 0};
    std::array<std::uint32_t, 1u << 13> counts{};
    for (const int shift : shifts) {
        const std::uint64_t mask = shift == 52 ? 0xfffu : 0x1fffu;
        std::fill(counts.begin(), counts.end(), 0u);
        for (const std::uint64_t key : keys) {
            ++counts[(key >> shift) & mask];
        }
        std::uint64_t digit = 0;
        while (k >= counts[digit]) {
            k -= counts[digit];
            ++digit;
        }
        if (counts[digit] == keys.size()) {
            continue;
        }
        std::size_t kept = 0;
        for (const std::uint64_t key : keys) {
            if (((key >> shift) & mask) == digit) {
                keys[kept++] = key;
            }
        }
        keys.resize(kept);
    }
    return std::bit_cast<double>(keys[k]);
}

// The buffers of the selections, kept by each thread from one call to the next: a fresh
// buffer of a sample's size is mapped and faulted in page by page on every call, which costs
// more than the selection itself.
thread_local std::vector<std::uint64_t> scratch_keys;
thread_local std::vector<std::uint64_t> scratch_selected;

// The values `each` visits (each(visit) calls visit(v) for every one, in the same order every
// time; magnitudes and lengths: +0 or above, never NaN) as keys for kth_of_keys, in the
// thread's scratch_keys.
template <class Each>
std::vector<std::uint64_t>& keys_of(Each&& each) {
    std::vector<std::uint64_t>& keys = scratch_keys;
    keys.clear();
    each([&](double v) { keys.push_back(std::bit_cast<std::uint64_t>(v)); });
    return keys;
}

// The median, as np.median gives it, of the values `each` visits (see keys_of); NaN for none.
template <class Each>
double median_by(Each&& each) {
    const std::vector<std::uint64_t>& keys = keys_of(each);
    const std::size_t count = keys.size();
    if (count == 0) {
        return nan;
    }
    std::vector<std::uint64_t>& selected = scratch_selected;
    selected.assign(keys.begin(), keys.end());
    const std::size_t half = count / 2;
    const double upper = kth_of_keys(selected, half);
    if (count % 2 == 1) {
        return upper;
    }
    // The one below the middle: the largest value under it, or a copy of it where fewer than
    // half lie under it.
    std::size_t under = 0;
    double lower = 0.0;
    for (const std::uint64_t key : keys) {
        const double v = std::bit_cast<double>(key);
        if (v < upper) {
            ++under;
            lower = std::max(lower, v);
        }
    }
    return ((under >= half ? lower : upper) + upper) / 2.0;
}

// The keys sorted in place, by radix from the lowest digit: a digit all keys share is passed
// over, as the exponents of a sample's lengths mostly are.
void sort_keys(std::vector<std::uint64_t>& keys) {
    std::vector<std::uint64_t>& other = scratch_selected;
    other.resize(keys.size());
    std::array<std::uint32_t, 1u << 11> counts{};
    for (int shift = 0; shift < 64; shift += 11) {
        std::fill(counts.begin(), counts.end(), 0u);
        for (const std::uint64_t key : keys) {
            ++counts[(key >> shift) & 0x7ffu];
        }
        if (counts[(keys.front() >> shift) & 0x7ffu] == keys.size()) {
            continue;
        }
        std::uint32_t start = 0;
        for (std::uint32_t& count : counts) {
            const std::uint32_t here = count;
            count = start;
            start += here;
        }
        for (const std::uint64_t key : keys) {
            other[counts[(key >> shift) & 0x7ffu]++] = key;
        }
        keys.swap(other);
    }
}

// The median of the values `each` visits (see keys_of), each weighted by itself, as a NumPy
// sort and cumulative sum find it: the smallest value at which the values up to it, in
// increasing order and added one after the other, reach half the sum of all (0 for values
// that are all 0); NaN for none.
template <class Each>
double weighted_median_by(Each&& each) {
    std::vector<std::uint64_t>& keys = keys_of(each);
    if (keys.empty()) {
        return nan;
    }
    sort_keys(keys);
    double total = 0.0;
    for (const std::uint64_t key : keys) {
        total += std::bit_cast<double>(key);
    }
    const double half = total / 2.0;
    double sum = 0.0;
    for (const std::uint64_t key : keys) {
        sum += std::bit_cast<double>(key);
        if (sum >= half) {
            return std::bit_cast<double>(key);
        }
    }
    return std::bit_cast<double>(keys.front());
}

// Visits f(dx, dy) for the change from each point to the next within the rows.
template <class F>
void for_each_change(const Sample& sample, F&& f) {
    const std::size_t width = sample.width;
    if (width < 2) {
        return;
    }
    const std::size_t rows = sample.rows();
    for (std::size_t r = 0; r < rows; ++r) {
        const double* xs = sample.x.data() + r * width;
        const double* ys = sample.y.data() + r * width;
        for (std::size_t i = 1; i < width; ++i) {
            f(xs[i] - xs[i - 1], ys[i] - ys[i - 1]);
        }
    }
}

// Visits the finite magnitudes of the second differences of one coordinate within the rows,
// each the difference of the two changes, each rounded first.
template <class F>
void for_each_second(const std::vector<double>& values, std::size_t width, F&& f) {
    if (width < 3) {
        return;
    }
    const std::size_t rows = values.size() / width;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = values.data() + r * width;
        for (std::size_t i = 2; i < width; ++i) {
            const double magnitude = std::fabs((row[i] - row[i - 1]) - (row[i - 1] - row[i - 2]));
            if (std::isfinite(magnitude)) {
                f(magnitude);
            }
        }
    }
}

// The jitter's scale of one coordinate: the root mean square of the smallest kept_share of the
// magnitudes of its finite second differences, corrected for the trimming; 0 for none.
double trimmed_scale(const std::vector<double>& values, std::size_t width) {
    const auto each = [&](auto&& visit) { for_each_second(values, width, visit); };
    std::vector<std::uint64_t>& keys = keys_of(each);
    if (keys.empty()) {
        return 0.0;
    }
    const std::size_t count = keys.size();
    const std::size_t kept = std::max<std::size_t>(1, static_cast<std::size_t>(kept_share * static_cast<double>(count)));
    // The kept values are those below the largest kept one and as many copies of it as make up
    // their count; a compensated sum of their squares, which the order changes by a rounding
    // at most.
    const double largest = kth_of_keys(keys, kept - 1);
    double sum = 0.0;
    double compensation = 0.0;
    const auto add = [&](double square) {
        const double total = sum + square;
        compensation += std::fabs(sum) >= square ? (sum - total) + square : (square - total) + sum;
        sum = total;
    };
    std::size_t below = 0;
    each([&](double v) {
        if (v < largest) {
            add(v * v);
            ++below;
        }
    });
    for (; below < kept; ++below) {
        add(largest * largest);
    }
    const double rms = std::sqrt((sum + compensation) / static_cast<double>(kept));
    return rms / trimmed_rms / second_difference;
}

}  // namespace

double pairwise_sum(std::span<const double> values) { return 0.0 + pairwise(values.data(), values.size()); }

double median_of(std::span<double> values) {
    const bool magnitudes = std::all_of(values.begin(), values.end(), [](double v) { return v >= 0.0 && !std::signbit(v); });
    if (magnitudes) {
        return median_by([&](auto&& visit) { std::for_each(values.begin(), values.end(), visit); });
    }
    if (values.empty()) {
        return nan;
    }
    const std::size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
    const double upper = values[half];
    if (values.size() % 2 == 1) {
        return upper;
    }
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2.0;
}

double jitter_of(const Sample& sample) {
    const double estimate = std::max(trimmed_scale(sample.x, sample.width), trimmed_scale(sample.y, sample.width));
    return estimate > sample.floor ? estimate : 0.0;
}

double grid_of(const Sample& sample) {
    // Every finite change of x, then of y, by magnitude.
    const auto each = [&](auto&& visit) {
        for_each_change(sample, [&](double dx, double) {
            if (std::isfinite(dx)) {
                visit(std::fabs(dx));
            }
        });
        for_each_change(sample, [&](double, double dy) {
            if (std::isfinite(dy)) {
                visit(std::fabs(dy));
            }
        });
    };
    double step = std::numeric_limits<double>::infinity();
    bool moved = false;
    std::size_t count = 0;
    each([&](double change) {
        ++count;
        if (change > 0.0) {
            moved = true;
            step = std::min(step, change);
        }
    });
    if (!moved || !(step > grid_floors * sample.floor)) {
        return nan;
    }
    std::size_t whole = 0;
    each([&](double change) {
        const double cells = change / step;
        // Rounded to the nearest whole number, ties to even, as rint rounds a value of 0 or
        // more: below 2^52 by adding and taking away 2^52, above it already whole.
        constexpr double whole_at = 4503599627370496.0;
        const double nearest = cells < whole_at ? (cells + whole_at) - whole_at : cells;
        whole += std::fabs(cells - nearest) <= grid_slack ? 1 : 0;
    });
    if (static_cast<double>(whole) / static_cast<double>(count) < grid_share) {
        return nan;
    }
    return step;
}

double direction_of(const Sample& sample) {
    const std::size_t width = sample.width;
    const std::size_t lag = width > 1 ? std::max<std::size_t>(1, std::min(direction_lag, width - 1)) : 1;
    if (width <= lag) {
        return nan;
    }
    const std::size_t rows = sample.rows();
    std::vector<double> cos2;
    std::vector<double> sin2;
    cos2.reserve(rows * (width - lag));
    sin2.reserve(rows * (width - lag));
    for (std::size_t r = 0; r < rows; ++r) {
        const double* xs = sample.x.data() + r * width;
        const double* ys = sample.y.data() + r * width;
        for (std::size_t i = lag; i < width; ++i) {
            const double dx = xs[i] - xs[i - lag];
            const double dy = ys[i] - ys[i - lag];
            if (std::isfinite(dx) && std::isfinite(dy)) {
                cos2.push_back(dx * dx - dy * dy);
                sin2.push_back(2.0 * dx * dy);
            }
        }
    }
    const double c = pairwise_sum(cos2);
    const double s = pairwise_sum(sin2);
    if (c == 0.0 && s == 0.0) {
        return nan;
    }
    // In degrees as Python's math.degrees multiplies, folded as its float modulo folds.
    constexpr double degrees_per_radian = 180.0 / std::numbers::pi;
    return python_mod(degrees_per_radian * (std::atan2(s, c) / 2.0), 180.0);
}

double advance_of(const Sample& sample) {
    const double median = weighted_median_by(
        [&](auto&& visit) {
            for_each_change(sample, [&](double dx, double dy) {
                const double length = std::hypot(dx, dy);
                if (std::isfinite(length)) {
                    visit(length);
                }
            });
        });
    return std::isnan(median) ? 0.0 : median;
}

double across_of(const Sample& sample, double direction_deg, double advance) {
    if (!std::isfinite(direction_deg) || sample.width < 2) {
        return 0.0;
    }
    const bool along_x = nearer_x(direction_deg);
    const double median = median_by(
        [&](auto&& visit) {
            for_each_change(sample, [&](double dx, double dy) {
                const double magnitude = std::fabs(along_x ? dy : dx);
                if (std::isfinite(magnitude)) {
                    visit(magnitude);
                }
            });
        });
    const double direct = std::isnan(median) ? 0.0 : median;
    const double offset = python_mod(direction_deg, 90.0);
    const double to_axis = std::min(offset, 90.0 - offset);
    constexpr double radians_per_degree = std::numbers::pi / 180.0;
    const double along = advance * std::sin(to_axis * radians_per_degree);
    return direct < along ? direct : along;
}

std::pair<double, double> centre_of(const Sample& sample) {
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(sample.x.size());
    ys.reserve(sample.y.size());
    for (std::size_t i = 0; i < sample.x.size(); ++i) {
        if (std::isfinite(sample.x[i]) && std::isfinite(sample.y[i])) {
            xs.push_back(sample.x[i]);
            ys.push_back(sample.y[i]);
        }
    }
    if (xs.empty()) {
        return {0.0, 0.0};
    }
    const auto count = static_cast<double>(xs.size());
    return {pairwise_sum(xs) / count, pairwise_sum(ys) / count};
}

bool one_family(std::span<const double> directions, double apart_deg) {
    const auto apart = [](double a, double b) {
        const double gap = python_mod(std::fabs(a - b), 180.0);
        return std::min(gap, 180.0 - gap);
    };
    std::vector<double> finite;
    for (const double d : directions) {
        if (std::isfinite(d)) {
            finite.push_back(d);
        }
    }
    if (finite.size() < 2) {
        return true;
    }
    // Every direction within apart_deg of the first, else not one family; then, unfolded about
    // the first, the farthest apart are the least and the greatest, as apart_deg is below a
    // third of the half turn.
    const double reference = finite.front();
    std::size_t least = 0;
    std::size_t greatest = 0;
    double low = 0.0;
    double high = 0.0;
    for (std::size_t i = 0; i < finite.size(); ++i) {
        if (!(apart(finite[i], reference) <= apart_deg)) {
            return false;
        }
        const double offset = python_mod(finite[i] - reference + 90.0, 180.0) - 90.0;
        if (offset < low) {
            low = offset;
            least = i;
        }
        if (offset > high) {
            high = offset;
            greatest = i;
        }
    }
    return apart(finite[least], finite[greatest]) <= apart_deg;
}

}  // namespace stripemark::estimates
