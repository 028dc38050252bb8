// Paths shared by the tests of the routes: where their values repeat, drift within machine
// epsilon, break plain stretches, or are NaN or infinite, so that chunk and block boundaries
// fall into every kind of neighbourhood; and recorded-like rasters in millimetres whose jitter
// wider tolerances join.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "core/element.hpp"
#include "test_support.hpp"

namespace stripemark::test_paths {

using test_support::eps;
using test_support::nan_value;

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

// A dense oblique path: each point a step on in x and y, the direction in y reversed now and
// then, and with probability `odd` a point that breaks a plain stretch in one of the ways the
// kernels must notice.
template <class T>
void dense_path(std::mt19937_64& rng, std::size_t n, double odd, std::vector<T>& xs, std::vector<T>& ys) {
    const T eps = std::numeric_limits<T>::epsilon();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 11);
    xs.assign(n, T(0));
    ys.assign(n, T(0));
    T x = 0;
    T y = 0;
    T dy = T(0.003);
    for (std::size_t i = 0; i < n; ++i) {
        T nx = x + T(0.002);
        T ny = y + dy;
        if (unit(rng) < 0.004) {
            dy = -dy;  // a turn
        }
        if (unit(rng) < odd) {
            switch (kind(rng)) {
                case 0: nx = x; break;                                  // the same x: one run
                case 1: nx = x + T(0.6) * eps; break;                   // x within the tolerance
                case 2: ny = y; break;                                  // the same y: one group
                case 3: ny = y - T(0.6) * eps; break;                   // y within the tolerance
                case 4: nx = std::numeric_limits<T>::quiet_NaN(); break;
                case 5: ny = std::numeric_limits<T>::quiet_NaN(); break;
                case 6: nx = std::numeric_limits<T>::infinity(); break;
                case 7: nx = x + T(1e30); break;                        // a slope too flat to settle
                case 8: ny = y + T(4) * eps; nx = x + T(4) * eps; break;  // just past the tolerance
                case 9: ny = -ny; break;
                case 10: nx = -nx; break;                               // x heading back
                default: dy = -dy; ny = y + dy; break;                  // a turn at once
            }
        }
        xs[i] = nx;
        ys[i] = ny;
        x = std::isfinite(nx) && std::fabs(nx) < T(1e6) ? nx : T(0.002) * T(i);
        y = std::isfinite(ny) ? ny : T(0);
    }
}

// A dense path along x: x as dense_path moves it, with its exceptions, and y held at a level
// that, with probability `odd` at a point, moves within or just past machine epsilon or by a
// step, changes sign, or is NaN at that point alone, so that runs of single points join one
// group in stretches that the kernels must end where the steps would close the group.
template <class T>
void along_x_path(std::mt19937_64& rng, std::size_t n, double odd, std::vector<T>& xs, std::vector<T>& ys) {
    const T eps = std::numeric_limits<T>::epsilon();
    dense_path(rng, n, odd, xs, ys);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 4);
    T level = T(1);
    for (std::size_t i = 0; i < n; ++i) {
        T yi = level;
        if (unit(rng) < odd) {
            switch (kind(rng)) {
                case 0: level += T(0.6) * eps; break;   // within the tolerance of the group
                case 1: level += T(4) * eps; break;     // just past it
                case 2: level += T(0.001); break;       // a new group, but within a wider tolerance
                case 3: level = -level; break;
                default: yi = std::numeric_limits<T>::quiet_NaN(); break;
            }
            if (!std::isnan(yi)) {
                yi = level;
            }
        }
        ys[i] = yi;
    }
}

// A serpentine raster in millimetres, as a recording gives it: hatch lines along y, 10 mm long
// and 0.1 mm apart, `step` mm between points, each line's end joined to the next line's start
// by points `step` apart along x; every coordinate jittered by Gaussian noise of standard
// deviation `jitter` mm and, where `grid` > 0, rounded to a multiple of it (a 16-bit grid over
// 300 mm is 300/65536 mm). With jitter near 1e-3, tolerances of 1e-3 and 1e-2 join runs along
// the lines and groups along the joins, where machine epsilon joins nearly nothing.
template <Element T>
void jittered_raster(std::mt19937_64& rng, std::size_t n, double jitter, double grid, std::vector<T>& xs,
                     std::vector<T>& ys, double step = 0.02) {
    std::normal_distribution<double> noise(0.0, jitter);
    const auto recorded = [&](double v) {
        v += noise(rng);
        return static_cast<T>(grid > 0 ? std::round(v / grid) * grid : v);
    };
    const auto along_line = static_cast<std::size_t>(10.0 / step);
    const auto along_join = static_cast<std::size_t>(0.1 / step);
    xs.clear();
    ys.clear();
    for (std::size_t line = 0; xs.size() < n; ++line) {
        const double x = 0.1 * static_cast<double>(line);
        for (std::size_t k = 0; k < along_line && xs.size() < n; ++k) {
            const double t = step * static_cast<double>(k);
            xs.push_back(recorded(x));
            ys.push_back(recorded(line % 2 == 0 ? t : 10.0 - t));
        }
        const double y_end = line % 2 == 0 ? 10.0 - step : step;
        for (std::size_t k = 0; k < along_join && xs.size() < n; ++k) {
            xs.push_back(recorded(x + step * static_cast<double>(k)));
            ys.push_back(recorded(y_end));
        }
    }
}

// Points whose x drift within the tolerance around a few levels near 0 (where such drift
// is representable) and whose y repeat in stretches: the chunked forms cut and merge them
// differently from the sequential ones, which is what the in-place forms must reproduce.
template <Element T>
void drifting_points(std::uint64_t seed, std::size_t n, std::vector<T>& x, std::vector<T>& y) {
    test_support::Lcg random(seed);
    const T levels[] = {T(0), T(0.25), T(-0.5), nan_value<T>};
    x.assign(n, T(0));
    y.assign(n, T(0));
    T level = levels[0];
    T y_level = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        if (random.below(6) == 0) {
            level = levels[random.below(std::size(levels))];
        }
        if (random.below(5) == 0) {
            y_level = static_cast<T>(random.below(4)) / T(64);
        }
        x[i] = level + static_cast<T>(static_cast<int>(random.below(5)) - 2) * T(0.3) * eps<T>;
        y[i] = y_level + static_cast<T>(static_cast<int>(random.below(3)) - 1) * T(0.4) * eps<T>;
    }
}

}  // namespace stripemark::test_paths
