// Stage 2's rule, merging consecutive runs into groups: a run joins the open group when its
// y_mean equals, within tolerance, the y_mean of the group's first run. A group's y_mean is its
// first run's; its x is the unweighted mean of its runs' x, summed in run order in T.
#pragma once

#include <cstdint>

#include "core/element.hpp"
#include "core/records.hpp"

namespace stripemark {

template <Element T>
struct OpenGroup {
    bool open;  // false before the first run
    T ref;
    T x_sum;
    std::uint64_t count;
    std::uint64_t first;
};

// The group becomes that of the run {rx, ry, from point rfirst} alone. Field by field, as
// restart_run.
template <Element T>
[[gnu::always_inline]] inline void restart_group(OpenGroup<T>& group, T rx, T ry, std::uint64_t rfirst) {
    group.open = true;
    group.ref = ry;
    group.x_sum = rx;
    group.count = 1;
    group.first = rfirst;
}

// After the last run: no group is open any more.
template <Element T>
void clear_group(OpenGroup<T>& group) {
    group.open = false;
}

// Whether the open group is the single run that starts at point rfirst.
template <Element T>
[[gnu::always_inline]] inline bool is_single_run(const OpenGroup<T>& group, std::uint64_t rfirst) {
    return group.first == rfirst && group.count == 1 && group.open;
}

// Whether a and b are the same state, bit for bit: a pass in either goes on alike.
template <Element T>
bool same_state(const OpenGroup<T>& a, const OpenGroup<T>& b) {
    return a.open == b.open && same_bits(a.ref, b.ref) && same_bits(a.x_sum, b.x_sum) && a.count == b.count &&
           a.first == b.first;
}

// A closed group as far as the step knows it: its last point is the next group's first - 1.
template <Element T>
struct OpenEnded {
    T x;
    T y_mean;
    std::uint64_t first;
};

template <Element T>
[[gnu::always_inline]] inline T group_x(const OpenGroup<T>& group) {
    return mean_of(group.x_sum, group.count);
}

template <Element T>
[[gnu::always_inline]] inline OpenEnded<T> group_so_far(const OpenGroup<T>& group) {
    return {group_x(group), group.ref, group.first};
}

// Whether a run whose y_mean is ry joins the open group whose first run's is `ref`; lane by
// lane for lanes.
template <ElementOrLanes V>
[[gnu::always_inline]] inline auto joins_group(V ry, V ref, V tolerance) {
    return equal_within_tolerance(ry, ref, tolerance);
}

// A run at rx that joins the open group.
template <Element T>
[[gnu::always_inline]] inline void join_group(OpenGroup<T>& group, T rx) {
    group.x_sum += rx;
    ++group.count;
}

// The run {rx, ry, from point rfirst} joins the open group, or the group closes (closed(x,
// y_mean, first) sees it, ending at rfirst - 1) and the run opens the next one. The closed
// group is handed on as scalars: a record built here is packed into vector registers and
// unpacked again on every group.
template <Element T, class Closed>
[[gnu::always_inline]] inline void feed_run(OpenGroup<T>& group, T rx, T ry, std::uint64_t rfirst, T tolerance,
                                            Closed&& closed) {
    if (group.open && joins_group(ry, group.ref, tolerance)) {
        join_group(group, rx);
        return;
    }
    if (group.open) {
        closed(group_x(group), group.ref, group.first);
    }
    restart_group(group, rx, ry, rfirst);
}

}  // namespace stripemark
