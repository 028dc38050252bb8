// How chunked stages cut their input and join what their jobs found: at most W contiguous
// chunks, and the ordered join of the chunks' records on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/element.hpp"
#include "core/records.hpp"

namespace stripemark {

// At most `workers` ranges of ceil(N / W) items each (the last may be shorter) tiling 0..N-1.
inline Buffer<IndexRange> chunk_ranges(std::uint64_t items, std::uint64_t workers) {
    Buffer<IndexRange> ranges;
    if (items == 0) {
        return ranges;
    }
    const std::uint64_t w = workers == 0 ? 1 : workers;
    const std::uint64_t length = items / w + (items % w != 0 ? 1 : 0);
    ranges.reserve(items / length + (items % length != 0 ? 1 : 0));
    for (std::uint64_t start = 0; start < items; start += length) {
        ranges.push_back({start, items - start < length ? items : start + length});
    }
    return ranges;
}

namespace detail {

template <Element T>
double point_count(const PointRun<T>& run) {
    return static_cast<double>(run.last - run.first + 1);
}

// The join's step for one record c: when c's `compared` field is equal within `tolerance` to
// that of the joined list's last record, c is merged into it (its `averaged` field becoming
// the point-weighted mean, in double for both element types) and true is returned.
template <Element T>
bool merge_if_continued(PointRun<T>& last, const PointRun<T>& c, T PointRun<T>::*compared, T PointRun<T>::*averaged,
                        T tolerance) {
    if (!equal_within_tolerance(c.*compared, last.*compared, tolerance)) {
        return false;
    }
    const double n_c = point_count(c);
    const double n_l = point_count(last);
    const double mean =
        (static_cast<double>(c.*averaged) * n_c + static_cast<double>(last.*averaged) * n_l) / (n_c + n_l);
    last.*averaged = static_cast<T>(mean);
    last.last = c.last;
    return true;
}

}  // namespace detail

// What the join leaves of one chunk: its leading records that merged into an earlier chunk's
// record, and the joined index of its first record that did not.
struct JoinedChunk {
    std::uint64_t absorbed = 0;
    std::uint64_t base = 0;
};

// The ordered join of `chunks` chunk results, record by record in chunk order: a record merges
// into the joined list's last record when it continues it, or is appended. An appended record
// becomes the joined list's last, and the next record of its chunk never merges into it (the
// chunk already cut between them by the same test), so merges only ever take a prefix of each
// chunk, and the joined list's last record is always some chunk's last. The chunks are read
// through count(k), record(k, i) (record i of chunk k, by value) and last(k) (chunk k's last
// record, which the join extends in place); returns what the join left of each chunk. The
// test is the chunked stage's, at its tolerance.
template <Element T, class Count, class Record, class Last>
Buffer<JoinedChunk> join_chunks(std::size_t chunks, Count&& count, Record&& record, Last&& last,
                                T PointRun<T>::*compared, T PointRun<T>::*averaged, T tolerance) {
    Buffer<JoinedChunk> joined(chunks);
    PointRun<T>* tail = nullptr;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < chunks; ++k) {
        const std::uint64_t size = count(k);
        std::uint64_t merged = 0;
        while (tail != nullptr && merged < size && detail::merge_if_continued(*tail, record(k, merged), compared, averaged, tolerance)) {
            ++merged;
        }
        joined[k] = {merged, total};
        if (merged < size) {
            total += size - merged;
            tail = &last(k);
        }
    }
    return joined;
}

}  // namespace stripemark
