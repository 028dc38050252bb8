// The chunked stages 1 and 2 for inputs with many runs, carried out without storing a record
// per run. Storing one per point is what such inputs would need, and fresh memory costs more
// to fault in than the stages cost to compute, so the chunk jobs stream instead:
//
//  1. Each stage 1 job cuts its chunk of points into runs, keeping only the first runs, the
//     last one and a mark every run_mark_every runs. The join (on the calling thread) merges
//     only a prefix of each chunk, so those are all it needs; it yields the run count r.
//  2. The run list is then cut into the stage 2 chunks by run index. Each stage 2 job
//     regenerates the runs of its chunk from the points (the marks say where a run starts,
//     and the joined, extended last runs of the stage 1 chunks are put in where they belong),
//     consolidates them, and walks its groups for turns as stage 3 would. It keeps its first
//     groups, its last two, and the turns it found.
//  3. The stage 2 join again touches only prefixes. Stage 3 then walks the joined groups on
//     the calling thread: it examines the groups near each seam itself, and takes the jobs'
//     turns from the first pair of groups whose x differ on: from there, a job's walk depends
//     on nothing before it, so it saw exactly what this walk sees.
//
// The results are those of segment_runs_parallel, consolidate_runs_parallel and
// detect_turn_points composed. Where an input defeats the seams (a join that merges beyond
// the records kept, or a stretch of groups whose x are all equal), the functions answer
// nothing and the caller runs the stored form instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "buffers.hpp"
#include "element.hpp"
#include "parallel_runs.hpp"
#include "runs.hpp"
#include "streamed_turns.hpp"
#include "turns.hpp"
#include "worker_pool.hpp"

namespace stripemark {
namespace detail {

inline constexpr std::uint64_t run_mark_every = 256;
inline constexpr std::uint64_t seam_groups = 128;
inline constexpr std::uint64_t dense_check_after = 64;

// What a stage 1 job leaves of its chunk.
template <Element T>
struct SegmentedChunk {
    IndexRange points{};
    std::uint64_t count = 0;  // runs
    std::uint64_t kept = 0;   // the first `kept` runs, at `stored`
    PointRun<T>* stored = nullptr;
    PointRun<T> tail{};            // the last run; the join extends it when it absorbs
    Buffer<std::uint64_t> marks;   // marks[m]: first point of run m * run_mark_every
    std::uint64_t absorbed = 0;    // leading runs the join merged into an earlier chunk's run
    std::uint64_t base = 0;        // joined index of the first run that was not absorbed

    bool complete() const { return kept == count; }
    std::uint64_t surviving() const { return count - absorbed; }

    // Run i as stage 1 made it (the last as the join left it), if it was kept.
    const PointRun<T>* kept_run(std::uint64_t i) const {
        if (i == count - 1) {
            return &tail;
        }
        return i < kept ? stored + i : nullptr;
    }
    std::optional<PointRun<T>> record(std::uint64_t i) const {
        const PointRun<T>* run = kept_run(i);
        return run == nullptr ? std::nullopt : std::optional<PointRun<T>>(*run);
    }
    PointRun<T>& joined_last() { return tail; }
};

// Stage 1 on one chunk. Up to `keep` runs are written to `out`; after that the points are only
// cut, reading x alone, and the last run's y sum is taken again at the end, in the same order.
template <Element T>
SegmentedChunk<T> segment_chunk(const CoordinateView<T> x, const CoordinateView<T> y, IndexRange range,
                                std::uint64_t keep, PointRun<T>* out) {
    SegmentedChunk<T> chunk;
    chunk.points = range;
    chunk.stored = out;
    chunk.marks.reserve((range.end - range.start) / run_mark_every + 1);
    const std::uint64_t end = range.end;
    std::uint64_t start = range.start;
    T key = element_at(x, start);
    T y_sum = element_at(y, start);
    std::uint64_t count = 0;
    std::uint64_t j = start + 1;
    // Runs are kept while they are few against the points read: where nearly every point is a
    // run, keeping them would only fault in fresh pages that the streamed form never reads,
    // and complete_chunks fetches them should the stored form need them after all.
    bool keeping = keep != 0;
    for (; j < end && keeping; ++j) {
        const T xj = element_at(x, j);
        const T yj = element_at(y, j);
        if (equal_within_tolerance(xj, key)) {
            y_sum += yj;
            continue;
        }
        if (count % run_mark_every == 0) {
            chunk.marks.push_back(start);
        }
        out[count++] = {key, mean_of(y_sum, j - start), start, j - 1};
        start = j;
        key = xj;
        y_sum = yj;
        keeping = count < keep && (count < dense_check_after || count * 16 < j - range.start);
    }
    // Where the first loop reached the end, every run but the open one is stored.
    const bool summing = j >= end;
    const std::uint64_t stored = count;
    // From here on only the runs are counted.
    for (; j < end; ++j) {
        const T xj = element_at(x, j);
        if (!equal_within_tolerance(xj, key)) {
            if (count % run_mark_every == 0) {
                chunk.marks.push_back(start);
            }
            ++count;
            start = j;
            key = xj;
        }
    }
    if (!summing) {
        y_sum = element_at(y, start);
        for (std::uint64_t q = start + 1; q < end; ++q) {
            y_sum += element_at(y, q);
        }
    }
    if (count % run_mark_every == 0) {
        chunk.marks.push_back(start);
    }
    chunk.tail = {key, mean_of(y_sum, end - start), start, end - 1};
    if (summing) {
        out[count] = chunk.tail;
        chunk.kept = count + 1;
    } else {
        chunk.kept = stored;
    }
    chunk.count = count + 1;
    return chunk;
}

// The first point of run i of a chunk: kept, or found from the mark before it.
template <Element T>
std::uint64_t first_point_of_run(const SegmentedChunk<T>& chunk, const CoordinateView<T>& x, std::uint64_t i) {
    if (const PointRun<T>* run = chunk.kept_run(i)) {
        return run->first;
    }
    std::uint64_t p = chunk.marks[i / run_mark_every];
    std::uint64_t skip = i % run_mark_every;
    T key = element_at(x, p);
    while (skip != 0) {
        ++p;
        const T xp = element_at(x, p);
        if (!equal_within_tolerance(xp, key)) {
            key = xp;
            --skip;
        }
    }
    return p;
}

// The ordered join over chunks of which only the prefixes are known: records merge only into
// the joined list's last record, which is always some chunk's last (chunk.joined_last()), and
// only a prefix of each chunk can merge. Records the absorbed prefix and the joined index of
// each chunk's first surviving record, and gives the joined length; nothing where the join
// would need a record the chunk did not keep (chunk.record(i) empty).
template <class Chunk, Element T>
std::optional<std::uint64_t> join_prefixes(Buffer<Chunk>& chunks, T PointRun<T>::*compared,
                                           T PointRun<T>::*averaged) {
    PointRun<T>* last = nullptr;
    std::uint64_t total = 0;
    for (Chunk& chunk : chunks) {
        std::uint64_t merged = 0;
        while (last != nullptr && merged < chunk.count) {
            const std::optional<PointRun<T>> record = chunk.record(merged);
            if (!record) {
                return std::nullopt;
            }
            if (!merge_if_continued(*last, *record, compared, averaged)) {
                break;
            }
            ++merged;
        }
        chunk.absorbed = merged;
        chunk.base = total;
        if (merged < chunk.count) {
            total += chunk.count - merged;
            last = &chunk.joined_last();
        }
    }
    return total;
}

// A stretch of points that a stage 2 job streams: its runs are the stage 1 chunk's, and where
// the stretch ends at the chunk's end its last run is the joined one, `closing`.
template <Element T>
struct Stretch {
    std::uint64_t from;
    std::uint64_t to;
    const PointRun<T>* closing;
};

struct RunPosition {
    std::size_t chunk;
    std::uint64_t point;
};

template <Element T>
RunPosition locate_run(const Buffer<SegmentedChunk<T>>& chunks, const CoordinateView<T>& x, std::uint64_t index) {
    std::size_t k = 0;
    while (chunks[k].surviving() == 0 || index >= chunks[k].base + chunks[k].surviving()) {
        ++k;
    }
    const SegmentedChunk<T>& chunk = chunks[k];
    return {k, first_point_of_run(chunk, x, chunk.absorbed + (index - chunk.base))};
}

// The stretches of the joined runs from the one at `start_at` to the one before `end_at`;
// an end_at with chunk == chunks.size() stands for the end of the list.
template <Element T>
Buffer<Stretch<T>> stretches_of(const Buffer<SegmentedChunk<T>>& chunks, const CoordinateView<T>& x,
                                RunPosition start_at, RunPosition end_at) {
    Buffer<Stretch<T>> stretches;
    std::size_t k = start_at.chunk;
    std::uint64_t p = start_at.point;
    for (;;) {
        if (k == end_at.chunk) {
            if (p < end_at.point) {
                stretches.push_back({p, end_at.point, nullptr});
            }
            break;
        }
        stretches.push_back({p, chunks[k].points.end, &chunks[k].tail});
        do {
            ++k;
        } while (k < chunks.size() && chunks[k].surviving() == 0);
        if (k == chunks.size()) {
            break;
        }
        p = first_point_of_run(chunks[k], x, chunks[k].absorbed);
    }
    return stretches;
}

// What a stage 2 job leaves of its chunk of runs.
template <Element T>
struct ConsolidatedChunk {
    std::uint64_t count = 0;          // groups
    Buffer<OpenEnded<T>> head;        // the first closed groups
    PointRun<T> final_group{};        // the last group; the join extends it when it absorbs
    // The job's own walk for turns: what it found, and where it stood before the last group.
    Buffer<PendingTurn<T>> turns;
    PointRun<T> before_final{};
    SlopeSign s_prev = SlopeSign::positive;
    std::uint64_t absorbed = 0;
    std::uint64_t base = 0;

    // Groups 0 .. known_head()-1 are known whole: the last head group's end is known only
    // from the group after it.
    std::uint64_t known_head() const { return head.size() == count - 1 ? head.size() : head.size() - 1; }

    PointRun<T>& joined_last() { return final_group; }

    // Group i, if known whole (the last as the join left it).
    std::optional<PointRun<T>> record(std::uint64_t i) const {
        if (i == count - 1) {
            return final_group;
        }
        if (i >= known_head()) {
            return std::nullopt;
        }
        const std::uint64_t next_first = i + 1 < head.size() ? head[i + 1].first : final_group.first;
        return PointRun<T>{head[i].x, head[i].y_mean, head[i].first, next_first - 1};
    }
};

template <bool Detect, Element T>
ConsolidatedChunk<T> consolidate_stretches(const CoordinateView<T> x, const CoordinateView<T> y,
                                           const Buffer<Stretch<T>>& stretches) {
    ConsolidatedChunk<T> chunk;
    RecordStore<PendingTurn<T>> pending(pending_room);
    Buffer<OpenEnded<T>> head(seam_groups);
    StreamState<T> state{};
    state.s_prev = SlopeSign::positive;
    state.pending = pending.data();
    state.head = head.data();
    state.head_limit = seam_groups;
    const auto take = [&](const PendingTurn<T>* turns, std::size_t count) {
        chunk.turns.insert(chunk.turns.end(), turns, turns + count);
    };
    std::uint64_t last_point = 0;
    for (const Stretch<T>& stretch : stretches) {
        open_run(state, x, y, stretch.from);
        stream_in_blocks<Detect>(state, x, y, stretch.from + 1, stretch.to, take);
        if (stretch.closing != nullptr) {
            close_run_as<Detect>(state, *stretch.closing);
            last_point = stretch.closing->last;
        } else {
            close_run<Detect>(state, stretch.to);
            last_point = stretch.to - 1;
        }
        take(state.pending, state.pending_count);
        state.pending_count = 0;
    }
    // The open group is the chunk's last: the job does not walk past it, since the join may
    // still change it.
    chunk.count = state.groups_seen + 1;
    chunk.final_group = {mean_of(state.group_x_sum, state.group_count), state.group_ref, state.group_first,
                         last_point};
    head.resize(state.groups_seen < seam_groups ? state.groups_seen : seam_groups);
    chunk.head = std::move(head);
    chunk.before_final = {state.previous_x, state.previous_y, state.previous_first, state.group_first - 1};
    chunk.s_prev = state.s_prev;
    return chunk;
}

// Stage 3 over the joined groups, from the jobs' seams and turns; nothing where a seam holds
// no pair of groups with different x.
template <Element T>
std::optional<TurnSets<T>> walk_consolidated(const Buffer<ConsolidatedChunk<T>>& chunks) {
    TurnSets<T> sets;
    TurnDetector<T> detector(sets);
    for (const ConsolidatedChunk<T>& chunk : chunks) {
        if (chunk.absorbed == chunk.count) {
            continue;
        }
        const std::uint64_t known = chunk.known_head();
        std::uint64_t settled = chunk.count;  // the first pair (i, i + 1) whose x differ
        for (std::uint64_t i = chunk.absorbed; i + 1 < known; ++i) {
            if (!equal_within_tolerance(chunk.head[i].x, chunk.head[i + 1].x)) {
                settled = i;
                break;
            }
        }
        const auto global = [&](std::uint64_t i) { return chunk.base + (i - chunk.absorbed); };
        if (settled == chunk.count) {
            if (known != chunk.count - 1) {
                return std::nullopt;
            }
            for (std::uint64_t i = chunk.absorbed; i < chunk.count; ++i) {
                detector.add(*chunk.record(i));
            }
            continue;
        }
        for (std::uint64_t i = chunk.absorbed; i <= settled + 1; ++i) {
            detector.add(*chunk.record(i));
        }
        for (const PendingTurn<T>& turn : chunk.turns) {
            if (turn.run_index > settled) {
                detector.add_turn(global(turn.run_index), PointRun<T>{turn.x, turn.y_mean, turn.first, turn.last},
                                  turn.slope);
            }
        }
        detector.resume(chunk.before_final, chunk.s_prev, global(chunk.count - 2) + 1);
        detector.add(chunk.final_group);
    }
    detector.finish();
    return sets;
}

// Stages 1 and 2 of the streamed chunked path: Detect says whether the jobs also walk for
// turns. Empty where stage 2 would not be chunked or a seam defeats the streaming.
template <bool Detect, Element T>
std::optional<Buffer<ConsolidatedChunk<T>>> consolidate_streamed(const CoordinateView<T>& x,
                                                                 const CoordinateView<T>& y,
                                                                 Buffer<SegmentedChunk<T>>& segmented,
                                                                 std::size_t (*worker_count)(),
                                                                 std::uint64_t min_runs) {
    const std::optional<std::uint64_t> runs = join_prefixes(segmented, &PointRun<T>::x, &PointRun<T>::y_mean);
    if (!runs) {
        return std::nullopt;
    }
    const std::size_t workers = worker_count();
    if (workers < 2 || *runs < min_runs) {
        return std::nullopt;
    }
    const Buffer<IndexRange> ranges = chunk_ranges(*runs, workers);
    // Where each job's first run starts, and (past the last) the end of the list.
    Buffer<RunPosition> starts(ranges.size() + 1, RunPosition{segmented.size(), 0});
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        starts[k] = locate_run(segmented, x, ranges[k].start);
    }
    Buffer<Buffer<Stretch<T>>> plans(ranges.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        plans[k] = stretches_of(segmented, x, starts[k], starts[k + 1]);
    }
    // The jobs only read x, y and the stage 1 chunks; each fills its own result.
    Buffer<ConsolidatedChunk<T>> chunks = run_jobs<ConsolidatedChunk<T>>(
        ranges.size(), [&](std::size_t k) { return consolidate_stretches<Detect>(x, y, plans[k]); });
    if (!join_prefixes(chunks, &PointRun<T>::y_mean, &PointRun<T>::x)) {
        return std::nullopt;
    }
    return chunks;
}

}  // namespace detail

// Stage 1 on chunks, each job keeping at most `keep` runs, written into `store` from its
// first point's index on.
template <Element T>
Buffer<detail::SegmentedChunk<T>> segment_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                 std::size_t workers, std::uint64_t keep,
                                                 RecordStore<PointRun<T>>& store) {
    store = RecordStore<PointRun<T>>(x.length);
    const Buffer<IndexRange> ranges = chunk_ranges(x.length, workers);
    PointRun<T>* const base = store.data();
    // The jobs only read x and y, and each writes only its own region of the store.
    return run_jobs<detail::SegmentedChunk<T>>(ranges.size(), [&](std::size_t k) {
        return detail::segment_chunk(x, y, ranges[k], keep, base + ranges[k].start);
    });
}

// Stage 1 finished for every chunk that stopped keeping its runs: each job goes on after its
// last kept run, so that the store then holds every chunk's whole run list.
template <Element T>
void complete_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y,
                     Buffer<detail::SegmentedChunk<T>>& chunks) {
    // Each job reads x and y and writes only its own chunk and that chunk's region of the store.
    run_jobs<char>(chunks.size(), [&](std::size_t k) {
        detail::SegmentedChunk<T>& chunk = chunks[k];
        if (!chunk.complete()) {
            std::uint64_t count = chunk.kept;
            const IndexRange rest{chunk.stored[count - 1].last + 1, chunk.points.end};
            for_each_run(x, y, rest, [&](const PointRun<T>& run) { chunk.stored[count++] = run; });
            chunk.kept = count;
        }
        return char{};
    });
}

template <Element T>
bool all_runs_kept(const Buffer<detail::SegmentedChunk<T>>& chunks) {
    return std::all_of(chunks.begin(), chunks.end(), [](const auto& chunk) { return chunk.complete(); });
}

// The chunks' runs as stored pieces; every chunk must have kept all of its runs.
template <Element T>
RunPieces<T> stored_runs(const Buffer<detail::SegmentedChunk<T>>& chunks) {
    RunPieces<T> pieces;
    for (const detail::SegmentedChunk<T>& chunk : chunks) {
        pieces.append(chunk.stored, chunk.count);
    }
    return pieces;
}

// set_a and set_b from chunks of which some did not keep all their runs, or nothing where the
// streamed form cannot answer.
template <Element T>
std::optional<TurnSets<T>> streamed_chunk_turns(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                Buffer<detail::SegmentedChunk<T>>& segmented,
                                                std::size_t (*worker_count)(), std::uint64_t min_runs) {
    auto chunks = detail::consolidate_streamed<true>(x, y, segmented, worker_count, min_runs);
    if (!chunks) {
        return std::nullopt;
    }
    return detail::walk_consolidated(*chunks);
}

// The number of consolidated runs, as streamed_chunk_turns would find them.
template <Element T>
std::optional<std::uint64_t> streamed_chunk_group_count(const CoordinateView<T>& x, const CoordinateView<T>& y,
                                                        Buffer<detail::SegmentedChunk<T>>& segmented,
                                                        std::size_t (*worker_count)(), std::uint64_t min_runs) {
    auto chunks = detail::consolidate_streamed<false>(x, y, segmented, worker_count, min_runs);
    if (!chunks) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    for (const detail::ConsolidatedChunk<T>& chunk : *chunks) {
        total += chunk.count - chunk.absorbed;
    }
    return total;
}

}  // namespace stripemark
