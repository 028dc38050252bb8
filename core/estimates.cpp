#include "estimates.hpp"

#include <algorithm>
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

// The changes from each point to the next within the rows of one coordinate.
std::vector<double> changes_of(const std::vector<double>& values, std::size_t width) {
    std::vector<double> changes;
    if (width < 2) {
        return changes;
    }
    const std::size_t rows = values.size() / width;
    changes.reserve(rows * (width - 1));
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = values.data() + r * width;
        for (std::size_t i = 1; i < width; ++i) {
            changes.push_back(row[i] - row[i - 1]);
        }
    }
    return changes;
}

// The jitter's scale of one coordinate: the root mean square of the smallest kept_share of the
// magnitudes of its finite second differences, corrected for the trimming; 0 for none.
double trimmed_scale(const std::vector<double>& values, std::size_t width) {
    if (width < 3) {
        return 0.0;
    }
    const std::size_t rows = values.size() / width;
    std::vector<double> second;
    second.reserve(rows * (width - 2));
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = values.data() + r * width;
        for (std::size_t i = 2; i < width; ++i) {
            // As the difference of the two changes, each rounded first.
            const double magnitude = std::fabs((row[i] - row[i - 1]) - (row[i - 1] - row[i - 2]));
            if (std::isfinite(magnitude)) {
                second.push_back(magnitude);
            }
        }
    }
    if (second.empty()) {
        return 0.0;
    }
    const std::size_t kept =
        std::max<std::size_t>(1, static_cast<std::size_t>(kept_share * static_cast<double>(second.size())));
    std::nth_element(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(kept - 1), second.end());
    // The kept values in no particular order: a compensated sum of their squares, which the
    // order changes by a rounding at most.
    double sum = 0.0;
    double compensation = 0.0;
    for (std::size_t i = 0; i < kept; ++i) {
        const double square = second[i] * second[i];
        const double total = sum + square;
        compensation += std::fabs(sum) >= square ? (sum - total) + square : (square - total) + sum;
        sum = total;
    }
    const double rms = std::sqrt((sum + compensation) / static_cast<double>(kept));
    return rms / trimmed_rms / second_difference;
}

}  // namespace

double pairwise_sum(std::span<const double> values) { return 0.0 + pairwise(values.data(), values.size()); }

double median_of(std::span<double> values) {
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
    std::vector<double> changes;
    for (const std::vector<double>* values : {&sample.x, &sample.y}) {
        for (const double change : changes_of(*values, sample.width)) {
            const double magnitude = std::fabs(change);
            if (std::isfinite(magnitude)) {
                changes.push_back(magnitude);
            }
        }
    }
    double step = std::numeric_limits<double>::infinity();
    bool moved = false;
    for (const double change : changes) {
        if (change > 0.0) {
            moved = true;
            step = std::min(step, change);
        }
    }
    if (!moved || !(step > grid_floors * sample.floor)) {
        return nan;
    }
    std::size_t whole = 0;
    for (const double change : changes) {
        const double cells = change / step;
        whole += std::fabs(cells - std::nearbyint(cells)) <= grid_slack ? 1 : 0;
    }
    if (static_cast<double>(whole) / static_cast<double>(changes.size()) < grid_share) {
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
    if (sample.width < 2) {
        return 0.0;
    }
    const std::vector<double> dx = changes_of(sample.x, sample.width);
    const std::vector<double> dy = changes_of(sample.y, sample.width);
    std::vector<double> steps;
    steps.reserve(dx.size());
    for (std::size_t i = 0; i < dx.size(); ++i) {
        const double length = std::hypot(dx[i], dy[i]);
        if (std::isfinite(length)) {
            steps.push_back(length);
        }
    }
    return steps.empty() ? 0.0 : median_of(steps);
}

double across_of(const Sample& sample, double direction_deg, double advance) {
    if (!std::isfinite(direction_deg) || sample.width < 2) {
        return 0.0;
    }
    std::vector<double> changes;
    for (const double change : changes_of(nearer_x(direction_deg) ? sample.y : sample.x, sample.width)) {
        const double magnitude = std::fabs(change);
        if (std::isfinite(magnitude)) {
            changes.push_back(magnitude);
        }
    }
    const double direct = changes.empty() ? 0.0 : median_of(changes);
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
