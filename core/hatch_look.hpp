// The look at a path that finds its hatches (stripemark_cli.regions.hatch_runs): the direction
// of travel over a window of samples, taken every `chunk` samples, and the stretches of windows
// that move at about the hatch speed and keep their direction. One pass over the looked-at
// points, in place of a NumPy pass over all windows for every step; every value is the double
// that those passes computed, in their order (float64 throughout, the sums of a stretch the
// difference of running sums from the path's first window on), so that the hatches found are
// the same to the bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/element.hpp"

namespace stripemark {

// What decides a look: every `chunk` samples, over `lag` chunks; a window is usable where its
// length is within [slow, fast] (bounds about the hatch speed, in the units of x and y); two
// consecutive usable windows join where the cosine of their doubled directions' angle is at
// least `joined_cos`; a stretch of joined windows is kept where it spans at least `min_run`
// samples.
struct HatchLookRules {
    std::uint64_t chunk;
    std::uint64_t lag;
    std::uint64_t min_run;
    double slow;
    double fast;
    double joined_cos;
};

// The stretches kept, in path order: first and last sample of each (the first sample of its
// first window, the last of its last), and the sums over its windows of the cosine and the
// sine of their doubled directions.
struct HatchStretches {
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> last;
    std::vector<double> cos2;
    std::vector<double> sin2;
};

namespace detail {

// Element i of a view of any stride, in double.
template <Element T>
inline double looked_at(const CoordinateView<T>& view, std::uint64_t i) noexcept {
    T value;
    std::memcpy(&value, view.data + static_cast<std::int64_t>(i) * view.stride_bytes, sizeof(T));
    return static_cast<double>(value);
}

// The squared length and the two components of window k.
template <Element T>
struct Window {
    double dx;
    double dy;
    double dx2;
    double dy2;
    double squared;

    Window(const CoordinateView<T>& x, const CoordinateView<T>& y, std::uint64_t k, const HatchLookRules& rules)
        noexcept {
        const std::uint64_t from = k * rules.chunk;
        const std::uint64_t to = (k + rules.lag) * rules.chunk;
        dx = looked_at(x, to) - looked_at(x, from);
        dy = looked_at(y, to) - looked_at(y, from);
        dx2 = dx * dx;
        dy2 = dy * dy;
        squared = dx2 + dy2;
    }
};

}  // namespace detail

// The lengths of every `every`-th window of the look, from the first on: what the hatch speed
// is taken from before the look itself.
template <Element T>
std::vector<double> window_lengths(const CoordinateView<T>& x, const CoordinateView<T>& y, const HatchLookRules& rules,
                                   std::uint64_t every) {
    std::vector<double> lengths;
    const std::uint64_t n = x.length;
    const std::uint64_t looked = n == 0 ? 0 : (n - 1) / rules.chunk + 1;
    if (looked <= rules.lag) {
        return lengths;
    }
    const std::uint64_t windows = looked - rules.lag;
    lengths.reserve((windows - 1) / every + 1);
    for (std::uint64_t k = 0; k < windows; k += every) {
        lengths.push_back(std::sqrt(detail::Window<T>(x, y, k, rules).squared));
    }
    return lengths;
}

// The stretches of a path of `x.length` points (see HatchLookRules), none where it has too
// few windows.
template <Element T>
HatchStretches hatch_stretches(const CoordinateView<T>& x, const CoordinateView<T>& y, const HatchLookRules& rules) {
    HatchStretches out;
    const std::uint64_t n = x.length;
    const std::uint64_t looked = n == 0 ? 0 : (n - 1) / rules.chunk + 1;
    if (looked <= rules.lag + 1) {
        return out;
    }
    const std::uint64_t windows = looked - rules.lag;
    // The window before k: its doubled direction and whether it was usable.
    double last_cos2 = 0.0;
    double last_sin2 = 0.0;
    bool last_usable = false;
    // Running sums of the doubled directions over the usable windows (0 for the others), from
    // the first window on; at the start of the open stretch, before its first window.
    double sum_cos2 = 0.0;
    double sum_sin2 = 0.0;
    double open_cos2 = 0.0;
    double open_sin2 = 0.0;
    std::uint64_t open_from = 0;
    bool open = false;
    const auto close = [&](std::uint64_t k) {
        const std::int64_t first = static_cast<std::int64_t>(open_from * rules.chunk);
        const std::int64_t last = static_cast<std::int64_t>((k + rules.lag) * rules.chunk);
        if (last - first + 1 >= static_cast<std::int64_t>(rules.min_run)) {
            out.first.push_back(first);
            out.last.push_back(last);
            out.cos2.push_back(sum_cos2 - open_cos2);
            out.sin2.push_back(sum_sin2 - open_sin2);
        }
        open = false;
    };
    for (std::uint64_t k = 0; k < windows; ++k) {
        const detail::Window<T> w(x, y, k, rules);
        const double length = std::sqrt(w.squared);
        const bool usable = length >= rules.slow && length <= rules.fast;
        const double cos2 = (w.dx2 - w.dy2) / w.squared;
        double sin2 = 2.0 * w.dx;
        sin2 *= w.dy;
        sin2 /= w.squared;
        bool joined = false;
        if (k > 0) {
            double agree = cos2 * last_cos2;
            agree += sin2 * last_sin2;
            joined = agree >= rules.joined_cos && usable && last_usable;
        }
        if (open && !joined) {
            close(k - 1);
        }
        if (usable && !joined) {
            open = true;
            open_from = k;
            open_cos2 = sum_cos2;
            open_sin2 = sum_sin2;
        }
        // The running sum as a cumulative sum takes it: its first term as it is.
        const double term_cos2 = usable ? cos2 : 0.0;
        const double term_sin2 = usable ? sin2 : 0.0;
        sum_cos2 = k == 0 ? term_cos2 : sum_cos2 + term_cos2;
        sum_sin2 = k == 0 ? term_sin2 : sum_sin2 + term_sin2;
        last_cos2 = cos2;
        last_sin2 = sin2;
        last_usable = usable;
    }
    if (open) {
        close(windows - 1);
    }
    return out;
}

}  // namespace stripemark
