// Exact comparisons shared by the C++ test programs (unit tests, fuzzer, thread stress):
// values compare as stored, so NaN matches only NaN and +0 does not match -0.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/element.hpp"
#include "core/reference/list_forms.hpp"

namespace stripemark::exact {

template <Element T>
bool same_value(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    return a == b && std::signbit(a) == std::signbit(b);
}

template <Element T>
bool same_run(const PointRun<T>& a, const PointRun<T>& b) {
    return same_value(a.x, b.x) && same_value(a.y_mean, b.y_mean) && a.first == b.first && a.last == b.last;
}

// Two lists of records, record by record with `same`.
template <class List, class Same>
bool same_lists(const List& a, const List& b, Same&& same) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

template <Element T>
bool same_runs(const RunList<T>& a, const RunList<T>& b) {
    return same_lists(a, b, same_run<T>);
}

template <Element T>
bool same_turn(const TurnPoint<T>& a, const TurnPoint<T>& b) {
    return a.run_index == b.run_index && same_value(a.dist_prev_sq, b.dist_prev_sq) &&
           same_value(a.dist_line_sq, b.dist_line_sq) && same_value(a.x, b.x) && same_value(a.y_mean, b.y_mean) &&
           a.first == b.first && a.last == b.last;
}

template <Element T>
bool same_turns(const TurnList<T>& a, const TurnList<T>& b) {
    return same_lists(a, b, same_turn<T>);
}

}  // namespace stripemark::exact
