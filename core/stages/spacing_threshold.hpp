// Stage 4's rules: the turn list in path order, and the spacing threshold derived from the
// turns' squared distances to their reference lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "core/buffers.hpp"
#include "core/element.hpp"
#include "core/records.hpp"

namespace stripemark {

// set_a followed by set_b, sorted stably by run_index. The walk appends to each list in path
// order, so each is already sorted and one merge gives what the sort of the two would give.
template <Element T>
TurnList<T> merge_turn_lists(TurnSets<T>&& sets) {
    const auto by_index = [](const TurnPoint<T>& a, const TurnPoint<T>& b) { return a.run_index < b.run_index; };
    TurnList<T> turns;
    turns.reserve(sets.set_a.size() + sets.set_b.size());
    if (std::is_sorted(sets.set_a.begin(), sets.set_a.end(), by_index) &&
        std::is_sorted(sets.set_b.begin(), sets.set_b.end(), by_index)) {
        std::merge(sets.set_a.begin(), sets.set_a.end(), sets.set_b.begin(), sets.set_b.end(),
                   std::back_inserter(turns), by_index);
    } else {
        turns.insert(turns.end(), sets.set_a.begin(), sets.set_a.end());
        turns.insert(turns.end(), sets.set_b.begin(), sets.set_b.end());
        std::stable_sort(turns.begin(), turns.end(), by_index);
    }
    TurnList<T>().swap(sets.set_a);
    TurnList<T>().swap(sets.set_b);
    return turns;
}

// The upper median of the dist_line_sq values above 1e-8 (on a hatched layer the squared
// distance across two hatches), or 0 where there are none.
template <Element T>
T spacing_median(const TurnList<T>& turns) {
    const T floor_value = static_cast<T>(1e-8);
    Buffer<T> sample;
    sample.reserve(turns.size());
    for (const TurnPoint<T>& turn : turns) {
        if (turn.dist_line_sq > floor_value) {
            sample.push_back(turn.dist_line_sq);
        }
    }
    if (sample.empty()) {
        return T(0);
    }
    // NaN never entered the sample, so < is a strict weak order here.
    const auto middle = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::nth_element(sample.begin(), middle, sample.end());
    return *middle;
}

// 100 times the spacing median, and never below 1: of a median found already, or of the turns'.
template <Element T>
T spacing_threshold_of(T median) {
    const T product = median * T(100);
    return product > T(1) ? product : T(1);
}

template <Element T>
T spacing_threshold(const TurnList<T>& turns) {
    return spacing_threshold_of(spacing_median(turns));
}

}  // namespace stripemark
