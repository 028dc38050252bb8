// Helpers shared by the core tests: element-type lists for typed suites, views over
// std::vector, record builders and exact comparisons that tell NaN and signed zeros apart.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/element.hpp"
#include "core/routing.hpp"
#include "core/reference/list_forms.hpp"
#include "tests/common/exact.hpp"

namespace stripemark::test_support {

using ElementTypes = ::testing::Types<float, double>;

// Suite names read as the NumPy dtypes the two instantiations serve.
struct ElementTypeNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, float> ? "float32" : "float64";
    }
};

template <Element T>
constexpr T eps = machine_epsilon<T>;

template <Element T>
constexpr T nan_value = std::numeric_limits<T>::quiet_NaN();

template <Element T>
constexpr T inf_value = std::numeric_limits<T>::infinity();

// A worker count for a Routing: the pool's answer, fixed.
template <std::size_t W>
std::size_t fixed_workers() {
    return W;
}

// The pipeline's plan for the stage 1 jobs (its density rule), but keeping up to `keep` runs
// per job and, where `stream` is set, streaming the rest of every chunk that stops keeping.
inline SegmentPlan plan_keeping(std::uint64_t keep, bool stream = false) {
    SegmentPlan plan = segment_plan(0, 1, 0);
    plan.keep = keep;
    plan.stream_from = stream ? 0 : std::numeric_limits<std::uint64_t>::max();
    return plan;
}

template <Element T>
CoordinateView<T> view_of(const std::vector<T>& values) {
    return {reinterpret_cast<const std::byte*>(values.data()), values.size(), static_cast<std::int64_t>(sizeof(T))};
}

template <Element T>
std::vector<T> values_of(std::initializer_list<double> list) {
    std::vector<T> out;
    out.reserve(list.size());
    for (double v : list) {
        out.push_back(static_cast<T>(v));
    }
    return out;
}

template <Element T>
PointRun<T> run_of(T x, T y_mean, std::uint64_t first, std::uint64_t last) {
    return {x, y_mean, first, last};
}

using exact::same_value;

template <Element T>
std::string describe(T v) {
    std::ostringstream out;
    out << std::setprecision(std::numeric_limits<T>::max_digits10) << v;
    return out.str();
}

template <Element T>
std::string describe(const PointRun<T>& r) {
    return "{x=" + describe(r.x) + " y_mean=" + describe(r.y_mean) + " first=" + std::to_string(r.first) +
           " last=" + std::to_string(r.last) + "}";
}

template <Element T>
std::string describe(const RunList<T>& runs) {
    std::string out = "[";
    for (const PointRun<T>& r : runs) {
        out += "\n  " + describe(r);
    }
    return out + "\n]";
}

// Field-by-field exact equality of two run lists.
template <Element T>
::testing::AssertionResult same_runs(const RunList<T>& actual, const RunList<T>& expected) {
    bool equal = actual.size() == expected.size();
    for (std::size_t i = 0; equal && i < actual.size(); ++i) {
        const PointRun<T>& a = actual[i];
        const PointRun<T>& e = expected[i];
        equal = same_value(a.x, e.x) && same_value(a.y_mean, e.y_mean) && a.first == e.first && a.last == e.last;
    }
    if (equal) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "actual " << describe(actual) << "\nexpected " << describe(expected);
}

// The records tile 0 .. n-1 in order without gaps or overlaps.
template <Element T>
::testing::AssertionResult tiles_points(const RunList<T>& runs, std::uint64_t n) {
    if (runs.empty()) {
        return ::testing::AssertionFailure() << "empty list for " << n << " points";
    }
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].first != next || runs[i].last < runs[i].first) {
            return ::testing::AssertionFailure() << "record " << i << " " << describe(runs[i]) << " should start at "
                                                 << next;
        }
        next = runs[i].last + 1;
    }
    if (next != n) {
        return ::testing::AssertionFailure() << "records end at " << next << ", expected " << n;
    }
    return ::testing::AssertionSuccess();
}

template <Element T>
std::vector<std::uint64_t> run_indices(const TurnList<T>& turns) {
    std::vector<std::uint64_t> out;
    for (const TurnPoint<T>& t : turns) {
        out.push_back(t.run_index);
    }
    return out;
}

// Deterministic pseudo-random numbers, so that failures reproduce.
class Lcg {
public:
    explicit Lcg(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_ >> 33;
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

private:
    std::uint64_t state_;
};

}  // namespace stripemark::test_support
