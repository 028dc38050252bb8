// Where a stage 1 job that only counts its runs leaves a trace of them: the first point of every
// run_mark_every-th run, so that any run's first point is found again by cutting on from the
// mark before it rather than from the chunk's start.
#pragma once

#include <cstdint>

#include "core/buffers.hpp"

namespace stripemark {

inline constexpr std::uint64_t run_mark_every = 256;

// A run whose first point is known: its index in the chunk and that point.
struct KnownRunStart {
    std::uint64_t index;
    std::uint64_t point;
};

struct RunMarks {
    Buffer<std::uint64_t> firsts;  // firsts[m]: the first point of run m * run_mark_every

    void reserve_for(std::uint64_t points) { firsts.reserve(points / run_mark_every + 1); }

    // Run `index` starts at point `first`; runs are marked in order, each once.
    void mark(std::uint64_t index, std::uint64_t first) {
        if (index % run_mark_every == 0) {
            firsts.push_back(first);
        }
    }

    // The runs index .. index + count - 1 start at the consecutive points first, first + 1, ...
    void mark_consecutive(std::uint64_t index, std::uint64_t count, std::uint64_t first) {
        for (std::uint64_t m = (index + run_mark_every - 1) / run_mark_every * run_mark_every; m < index + count;
             m += run_mark_every) {
            firsts.push_back(first + (m - index));
        }
    }

    // The marked run at or before run i.
    KnownRunStart at_or_before(std::uint64_t i) const {
        return {i / run_mark_every * run_mark_every, firsts[i / run_mark_every]};
    }
};

}  // namespace stripemark
