// The stored route: the run list is kept (where runs are few, or stage 2 is chunked on fewer
// points than stage 1 would be), as pieces of one store, and stage 2 runs over it, chunked in
// place or on the calling thread, with the turns walked as the groups come.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/drivers/run_lists.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/turn_points.hpp"
#include "core/worker_pool.hpp"

namespace stripemark {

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

}  // namespace detail

// The ordered join over chunk results that stay where they were written, each piece taken as
// a chunk (a job's records that fall into two pieces were cut by the job, so the join never
// merges them either).
template <Element T>
RunPieces<T> join_pieces(const RunPieces<T>& chunks, T PointRun<T>::*compared, T PointRun<T>::*averaged,
                         T tolerance) {
    const Buffer<RunPiece<T>>& pieces = chunks.pieces;
    const Buffer<JoinedChunk> joined = join_chunks<T>(
        pieces.size(), [&](std::size_t k) { return pieces[k].size; },
        [&](std::size_t k, std::uint64_t i) { return pieces[k].data[i]; },
        [&](std::size_t k) -> PointRun<T>& { return pieces[k].data[pieces[k].size - 1]; }, compared, averaged,
        tolerance);
    RunPieces<T> out;
    out.pieces.reserve(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        out.append(pieces[k].data + joined[k].absorbed, pieces[k].size - joined[k].absorbed);
    }
    return out;
}

// Stage 1 on this thread, every run written to `store` (room for n records).
template <Element T>
RunPieces<T> store_runs(const CoordinateView<T>& x, const CoordinateView<T>& y, T tolerance,
                        RecordStore<PointRun<T>>& store) {
    store = RecordStore<PointRun<T>>(x.length);
    std::uint64_t count = 0;
    for_each_run(x, y, IndexRange{0, x.length}, tolerance, [&](const PointRun<T>& run) { store.data()[count++] = run; });
    RunPieces<T> runs;
    runs.append(store.data(), count);
    return runs;
}

// Stage 2 on chunks of the run list, each job overwriting its own range of runs with its
// groups: a group is written only after the run that closes it has been read, so the write
// position always trails the read position.
template <Element T>
RunPieces<T> consolidate_in_place(const RunPieces<T>& runs, std::size_t workers, T tolerance) {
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
        GroupedRecords<T> grouped;
        for (std::uint64_t i = ranges[k].start; i < ranges[k].end; ++i) {
            const PointRun<T> run = reader.next();
            group_record(grouped, run, tolerance, emit);
        }
        finish_groups(grouped, emit);
        return count;
    });
    RunPieces<T> chunks;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        detail::append_subrange(runs, ranges[k].start, counts[k], chunks);
    }
    return join_pieces(chunks, &PointRun<T>::y_mean, &PointRun<T>::x, tolerance);
}

// Stages 2 and 3 over the stored runs: stage 2 chunked in place where `workers` >= 2, else on
// this thread; the turns are walked as the groups come.
template <Element T>
TurnSets<T> stored_turns(const RunPieces<T>& runs, std::size_t workers, T tolerance) {
    TurnSets<T> sets;
    TurnWalk<T> walk;
    const auto walk_one = [&](const PointRun<T>& group) { walk_group(sets, walk, group, tolerance); };
    if (workers >= 2) {
        consolidate_in_place(runs, workers, tolerance).for_each(walk_one);
    } else {
        GroupedRecords<T> grouped;
        runs.for_each([&](const PointRun<T>& run) { group_record(grouped, run, tolerance, walk_one); });
        finish_groups(grouped, walk_one);
    }
    finish_turns(sets, walk);
    return sets;
}

}  // namespace stripemark
