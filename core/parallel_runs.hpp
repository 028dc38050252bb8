// Chunked forms of stages 1 and 2: the sequential range algorithms on at most W contiguous
// chunks, run on the pool, then joined in chunk order on the calling thread.
//
// Two shapes of the same computation live here. The list forms return one contiguous list,
// as the stages' contract describes. The in-place forms, which the pipeline uses where it
// stores the runs (streamed_chunks.hpp has the form that does not), leave each chunk's
// records where the job wrote them and describe the joined list as pieces; they do the same
// merges in the same order and so give the same records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffers.hpp"
#include "element.hpp"
#include "runs.hpp"
#include "worker_pool.hpp"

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

// The join's step for one record c: when c's `compared` field is equal within tolerance to
// that of the joined list's last record, c is merged into it (its `averaged` field becoming
// the point-weighted mean, in double for both element types) and true is returned.
template <Element T>
bool merge_if_continued(PointRun<T>& last, const PointRun<T>& c, T PointRun<T>::*compared, T PointRun<T>::*averaged) {
    if (!equal_within_tolerance(c.*compared, last.*compared)) {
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

template <Element T>
RunList<T> join_chunk_results(Buffer<RunList<T>>& chunks, T PointRun<T>::*compared, T PointRun<T>::*averaged) {
    std::size_t total = 0;
    for (const RunList<T>& chunk : chunks) {
        total += chunk.size();
    }
    RunList<T> joined;
    joined.reserve(total);
    for (RunList<T>& chunk : chunks) {
        for (const PointRun<T>& record : chunk) {
            if (joined.empty() || !merge_if_continued(joined.back(), record, compared, averaged)) {
                joined.push_back(record);
            }
        }
        RunList<T>().swap(chunk);
    }
    return joined;
}

}  // namespace detail

template <Element T>
RunList<T> segment_runs_parallel(const CoordinateView<T>& x, const CoordinateView<T>& y, std::size_t workers) {
    const Buffer<IndexRange> ranges = chunk_ranges(x.length, workers);
    // The jobs only read x and y; each fills its own chunk result.
    Buffer<RunList<T>> chunks =
        run_jobs<RunList<T>>(ranges.size(), [&](std::size_t k) { return segment_range(x, y, ranges[k]); });
    return detail::join_chunk_results(chunks, &PointRun<T>::x, &PointRun<T>::y_mean);
}

template <Element T>
RunList<T> consolidate_runs_parallel(const RunList<T>& runs, std::size_t workers) {
    const Buffer<IndexRange> ranges = chunk_ranges(runs.size(), workers);
    // The jobs only read the run list; each fills its own chunk result.
    Buffer<RunList<T>> chunks =
        run_jobs<RunList<T>>(ranges.size(), [&](std::size_t k) { return consolidate_range(runs, ranges[k]); });
    return detail::join_chunk_results(chunks, &PointRun<T>::y_mean, &PointRun<T>::x);
}

// ---- In-place forms ------------------------------------------------------------------------

template <Element T>
struct RunPiece {
    PointRun<T>* data;
    std::uint64_t size;
};

// A run list stored as consecutive pieces of one or more stores.
template <Element T>
struct RunPieces {
    Buffer<RunPiece<T>> pieces;
    std::uint64_t total = 0;

    void append(PointRun<T>* data, std::uint64_t size) {
        if (size != 0) {
            pieces.push_back({data, size});
            total += size;
        }
    }

    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const RunPiece<T>& piece : pieces) {
            for (std::uint64_t i = 0; i < piece.size; ++i) {
                visit(piece.data[i]);
            }
        }
    }
};

namespace detail {

// Walks the records of a RunPieces from a global index on.
template <Element T>
class PieceCursor {
public:
    PieceCursor(const RunPieces<T>& list, std::uint64_t index) : list_(list) {
        while (index >= list_.pieces[piece_].size) {
            index -= list_.pieces[piece_].size;
            ++piece_;
        }
        at_ = list_.pieces[piece_].data + index;
        end_ = list_.pieces[piece_].data + list_.pieces[piece_].size;
    }

    PointRun<T>& next() {
        if (at_ == end_) {
            ++piece_;
            at_ = list_.pieces[piece_].data;
            end_ = at_ + list_.pieces[piece_].size;
        }
        return *at_++;
    }

private:
    const RunPieces<T>& list_;
    std::size_t piece_ = 0;
    PointRun<T>* at_ = nullptr;
    PointRun<T>* end_ = nullptr;
};

// The records [start, start + count) of a RunPieces, appended to `out` as pieces.
template <Element T>
void append_subrange(const RunPieces<T>& list, std::uint64_t start, std::uint64_t count, RunPieces<T>& out) {
    for (const RunPiece<T>& piece : list.pieces) {
        if (count == 0) {
            return;
        }
        if (start >= piece.size) {
            start -= piece.size;
            continue;
        }
        const std::uint64_t take = piece.size - start < count ? piece.size - start : count;
        out.append(piece.data + start, take);
        count -= take;
        start = 0;
    }
}

// The ordered join over chunk results that stay where they were written. A record that is
// appended becomes the joined list's last, and the next record of its chunk never merges into
// it (the chunk already cut between them by the same test); so merges can only take a prefix
// of each chunk, and the records after it are kept as one piece.
template <Element T>
RunPieces<T> join_in_place(const RunPieces<T>& chunks, T PointRun<T>::*compared, T PointRun<T>::*averaged) {
    RunPieces<T> joined;
    joined.pieces.reserve(chunks.pieces.size());
    PointRun<T>* last = nullptr;
    for (const RunPiece<T>& chunk : chunks.pieces) {
        std::uint64_t merged = 0;
        while (last != nullptr && merged < chunk.size &&
               merge_if_continued(*last, chunk.data[merged], compared, averaged)) {
            ++merged;
        }
        if (merged < chunk.size) {
            joined.append(chunk.data + merged, chunk.size - merged);
            last = chunk.data + chunk.size - 1;
        }
    }
    return joined;
}

}  // namespace detail

// Stage 1 on chunks, each job writing its runs into `store` from its first point's index on
// (a chunk never has more runs than points, so the jobs' regions do not overlap).
template <Element T>
RunPieces<T> segment_runs_in_place(const CoordinateView<T>& x, const CoordinateView<T>& y, std::size_t workers,
                                   RecordStore<PointRun<T>>& store) {
    store = RecordStore<PointRun<T>>(x.length);
    const Buffer<IndexRange> ranges = chunk_ranges(x.length, workers);
    PointRun<T>* const base = store.data();
    // The jobs only read x and y, and each writes only its own region of the store.
    const Buffer<std::uint64_t> counts = run_jobs<std::uint64_t>(ranges.size(), [&](std::size_t k) {
        PointRun<T>* out = base + ranges[k].start;
        std::uint64_t count = 0;
        for_each_run(x, y, ranges[k], [&](const PointRun<T>& run) { out[count++] = run; });
        return count;
    });
    RunPieces<T> chunks;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        chunks.append(base + ranges[k].start, counts[k]);
    }
    return detail::join_in_place(chunks, &PointRun<T>::x, &PointRun<T>::y_mean);
}

// Stage 2 on chunks of the run list, each job overwriting its own range of runs with its
// groups: a group is written only after the run that closes it has been read, so the write
// position always trails the read position.
template <Element T>
RunPieces<T> consolidate_runs_in_place(const RunPieces<T>& runs, std::size_t workers) {
    const Buffer<IndexRange> ranges = chunk_ranges(runs.total, workers);
    // Each job reads and writes only the runs of its own range.
    const Buffer<std::uint64_t> counts = run_jobs<std::uint64_t>(ranges.size(), [&](std::size_t k) {
        detail::PieceCursor<T> reader(runs, ranges[k].start);
        detail::PieceCursor<T> writer(runs, ranges[k].start);
        std::uint64_t count = 0;
        const auto emit = [&](const PointRun<T>& group) {
            writer.next() = group;
            ++count;
        };
        RunGrouper<T> grouper;
        for (std::uint64_t i = ranges[k].start; i < ranges[k].end; ++i) {
            const PointRun<T> run = reader.next();
            grouper.add(run, emit);
        }
        grouper.finish(emit);
        return count;
    });
    RunPieces<T> chunks;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        detail::append_subrange(runs, ranges[k].start, counts[k], chunks);
    }
    return detail::join_in_place(chunks, &PointRun<T>::y_mean, &PointRun<T>::x);
}

}  // namespace stripemark
