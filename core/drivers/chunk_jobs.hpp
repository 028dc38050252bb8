// The chunked route for inputs with many runs, carried out without storing a record per run.
// Storing one per point is what such inputs would need, and fresh memory costs more to fault
// in than the stages cost to compute, so the chunk jobs stream instead:
//
//  1. Each stage 1 job cuts its chunk of points into runs, keeping only the first runs and the
//     last one. Past those it either only counts the runs, with a mark every run_mark_every
//     runs, or, where the runs will be many enough for stage 2 to be chunked too, streams the
//     rest of its chunk through stages 1 to 3 as a stage 2 job would, keeping a snapshot of
//     the stream at every block boundary and the turns it found. The join (on the calling
//     thread) merges only a prefix of each chunk, so that is all it needs; it yields the run
//     count r. Where it reaches past the runs a chunk kept, that chunk's runs are completed.
//  2. The run list is then cut into the stage 2 chunks by run index. Each stage 2 job
//     regenerates the runs of its chunk from the points (a mark or a snapshot says where a run
//     starts, and the joined, extended last runs of the stage 1 chunks are put in where they
//     belong), groups them, and walks its groups for turns as stage 3 would; at a block
//     boundary where its state is the stage 1 stream's there, bit for bit but for the count of
//     groups, it takes the stream's turns and state up to its last boundary instead. It keeps
//     its first groups, its last two, and the turns it found.
//  3. The stage 2 join again touches only prefixes. Stage 3 then walks the joined groups on
//     the calling thread: it examines the groups near each seam itself, and takes the jobs'
//     turns from the first pair of groups whose x differ on: from there, a job's walk depends
//     on nothing before it, so it saw exactly what this walk sees. Where the stage 2 join or a
//     seam needs more of a job's groups than it kept, that job is run again keeping them all.
//
// The results are those of the chunked stages over stored lists, joined as drivers/chunking.hpp
// joins them, and of stage 3 over the joined groups.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/drivers/one_pass.hpp"
#include "core/drivers/run_lists.hpp"
#include "core/drivers/stored.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/turn_points.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/run_segmentation.hpp"
#include "core/worker_pool.hpp"

namespace stripemark {

inline constexpr std::uint64_t run_mark_every = 256;
inline constexpr std::uint64_t seam_groups = 128;
inline constexpr std::uint64_t dense_check_after = 64;
// As plain_retry_pause, for the stretches of points that each start a run.
inline constexpr std::uint64_t new_runs_retry_pause = 8;

// Where a stream of stages 1 to 3 stood before the point at a block boundary, and what it had
// found by then.
template <Element T>
struct PassSnapshot {
    OpenRun<T> run;
    OpenGroup<T> group;
    TurnWalk<T> walk;
    std::uint64_t turns_before;  // turns found before the boundary
    std::uint64_t runs_before;   // the chunk's runs closed before it: the open run's index
};

// A stage 1 job's stream of stages 1 to 3 over the rest of its chunk, from a run's first point
// as if a stage 2 job started there: its snapshots at every block boundary and the turns it
// found, whose run_index counts its own groups. A stage 2 job that reaches a boundary in the
// very state the stream had there, but for the count of groups, would find what the stream
// found from there on; it takes that instead of streaming it (group_stretches).
template <Element T>
struct Speculation {
    bool streamed = false;        // whether the job streamed at all
    std::uint64_t start = 0;      // the stream's first point
    std::uint64_t first_run = 0;  // the chunk's index of the run that opens there
    Buffer<PassSnapshot<T>> snapshots;  // at block_end(start), and every stream_block points on
    Buffer<FoundTurn<T>> turns;

    std::uint64_t boundary(std::size_t i) const { return block_end(start) + i * stream_block; }
};

// What a stage 1 job leaves of its chunk.
template <Element T>
struct SegmentedChunk {
    IndexRange points{};
    std::uint64_t count = 0;  // runs
    std::uint64_t kept = 0;   // the first `kept` runs, at `stored`
    PointRun<T>* stored = nullptr;
    PointRun<T> tail{};            // the last run; the join extends it when it absorbs
    Buffer<std::uint64_t> marks;   // marks[m]: first point of run m * run_mark_every, unless streamed
    Speculation<T> streamed;       // the runs past the kept ones, where the job streamed them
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
};

namespace detail {

// The rest of a chunk, from the first point of the open run `run` (the chunk's run `index`),
// streamed through stages 1 to 3 as a stage 2 job would stream it, with a snapshot at every
// block boundary. Leaves the chunk's last run, with its y sum, in `run`; gives the runs closed.
template <Element T>
std::uint64_t stream_rest(const CoordinateView<T>& x, const CoordinateView<T>& y, OpenRun<T>& run, std::uint64_t index,
                          std::uint64_t end, const StretchKernels<T>& kernels, Speculation<T>& streamed) {
    streamed.streamed = true;
    streamed.start = run.start;
    streamed.first_run = index;
    streamed.snapshots.reserve((end - run.start) / stream_block + 1);
    RecordStore<FoundTurn<T>> pending(pending_room);
    PassState<T> state;
    state.pending = pending.data();
    state.kernels = &kernels;
    const auto take = [&](const FoundTurn<T>* turns, std::size_t count, std::uint64_t at) {
        streamed.turns.insert(streamed.turns.end(), turns, turns + count);
        if (at < end) {
            streamed.snapshots.push_back(
                {state.run, state.group, state.walk, streamed.turns.size(), index + state.runs_closed});
        }
    };
    open_pass_run(state, x, y, run.start);
    stream_in_blocks(state, x, y, run.start + 1, end, take);
    run = state.run;
    return state.runs_closed;
}

}  // namespace detail

// Stage 1 on one chunk. Up to `keep` runs are written to `out`. After that, where the runs
// are so many that stage 2 will be chunked too (at least `stream_from` runs projected for the
// chunk), the rest is streamed through stages 1 to 3 for the stage 2 jobs to take from
// (detail::stream_rest); otherwise the points are only cut, reading x alone, and the last
// run's y sum is taken again at the end, in the same order.
template <Element T>
SegmentedChunk<T> segment_chunk(const CoordinateView<T> x, const CoordinateView<T> y, IndexRange range,
                                std::uint64_t keep, PointRun<T>* out,
                                const StretchKernels<T>& kernels = stretch_kernels<T>(),
                                std::uint64_t stream_from = std::numeric_limits<std::uint64_t>::max()) {
    SegmentedChunk<T> chunk;
    chunk.points = range;
    chunk.stored = out;
    chunk.marks.reserve((range.end - range.start) / run_mark_every + 1);
    const std::uint64_t end = range.end;
    OpenRun<T> run = open_run(x, y, range.start);
    std::uint64_t count = 0;
    const auto mark = [&](std::uint64_t first) {
        if (count % run_mark_every == 0) {
            chunk.marks.push_back(first);
        }
    };
    std::uint64_t j = range.start + 1;
    // Runs are kept while they are few against the points read: where nearly every point is a
    // run, keeping them would only fault in fresh pages that the streamed form never reads,
    // and complete_chunk fetches them should they be needed after all.
    bool keeping = keep != 0;
    for (; j < end && keeping; ++j) {
        feed_point(run, j, element_at(x, j), element_at(y, j), [&](const OpenRun<T>& closed, std::uint64_t at) {
            mark(closed.start);
            out[count++] = run_record(closed, at);
            keeping = count < keep && (count < dense_check_after || count * 16 < at - range.start);
        });
    }
    // Where the first loop reached the end, every run but the open one is stored.
    const bool summing = j >= end;
    const std::uint64_t stored = count;
    // The runs projected for the whole chunk from those the first loop found.
    const double projected = j > range.start ? double(count) * double(end - range.start) / double(j - range.start) : 0.0;
    if (!summing && projected >= double(stream_from)) {
        count += detail::stream_rest(x, y, run, count, end, kernels, chunk.streamed);
        chunk.tail = run_record(run, end);
        chunk.kept = stored;
        chunk.count = count + 1;
        return chunk;
    }
    const auto new_runs_end = kernels.new_runs_end;
    std::uint64_t retry_at = 0;
    for (; j < end; ++j) {
        // Where the open run is the single point j - 1, points that each start a run are only
        // counted and marked: the run of point p - 1 closes on every such point p.
        if (run.start + 1 == j && j >= retry_at) {
            const std::uint64_t stop = new_runs_end(x, j, end);
            for (std::uint64_t m = (count + run_mark_every - 1) / run_mark_every * run_mark_every;
                 m < count + (stop - j); m += run_mark_every) {
                chunk.marks.push_back(j - 1 + (m - count));
            }
            count += stop - j;
            if (stop > j) {
                run = OpenRun<T>{stop - 1, element_at(x, stop - 1), T{}};
            }
            retry_at = stop + 1 + (stop == j ? new_runs_retry_pause : 0);
            j = stop;
            if (j == end) {
                break;
            }
        }
        feed_point<false>(run, j, element_at(x, j), T{}, [&](const OpenRun<T>& closed, std::uint64_t) {
            mark(closed.start);
            ++count;
        });
    }
    if (!summing) {
        sum_run_y(run, y, end);
    }
    mark(run.start);
    chunk.tail = run_record(run, end);
    if (summing) {
        out[count] = chunk.tail;
        chunk.kept = count + 1;
    } else {
        chunk.kept = stored;
    }
    chunk.count = count + 1;
    return chunk;
}

// Stage 1 on chunks, each job keeping at most `keep` runs, written into `store` from its
// first point's index on (a chunk never has more runs than points, so the jobs' regions do not
// overlap).
template <Element T>
Buffer<SegmentedChunk<T>> segment_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y, std::size_t workers,
                                         std::uint64_t keep, RecordStore<PointRun<T>>& store,
                                         const StretchKernels<T>& kernels = stretch_kernels<T>(),
                                         std::uint64_t stream_from_runs = std::numeric_limits<std::uint64_t>::max()) {
    store = RecordStore<PointRun<T>>(x.length);
    const Buffer<IndexRange> ranges = chunk_ranges(x.length, workers);
    PointRun<T>* const base = store.data();
    // The jobs only read x and y, and each writes only its own region of the store.
    return run_jobs<SegmentedChunk<T>>(ranges.size(), [&](std::size_t k) {
        return segment_chunk(x, y, ranges[k], keep, base + ranges[k].start, kernels,
                             stream_from_runs / ranges.size());
    });
}

// Stage 1 finished for a chunk that stopped keeping its runs: it goes on after its last kept
// run, so that the store then holds the chunk's whole run list.
template <Element T>
void complete_chunk(const CoordinateView<T>& x, const CoordinateView<T>& y, SegmentedChunk<T>& chunk) {
    if (chunk.complete()) {
        return;
    }
    std::uint64_t count = chunk.kept;
    const IndexRange rest{count == 0 ? chunk.points.start : chunk.stored[count - 1].last + 1, chunk.points.end};
    for_each_run(x, y, rest, [&](const PointRun<T>& run) { chunk.stored[count++] = run; });
    chunk.kept = count;
}

template <Element T>
bool all_runs_kept(const Buffer<SegmentedChunk<T>>& chunks) {
    return std::all_of(chunks.begin(), chunks.end(), [](const auto& chunk) { return chunk.complete(); });
}

template <Element T>
void complete_chunks(const CoordinateView<T>& x, const CoordinateView<T>& y, Buffer<SegmentedChunk<T>>& chunks) {
    if (all_runs_kept(chunks)) {
        return;
    }
    // Each job reads x and y and writes only its own chunk and that chunk's region of the store.
    run_jobs<char>(chunks.size(), [&](std::size_t k) {
        complete_chunk(x, y, chunks[k]);
        return char{};
    });
}

// The stage 1 join over the chunks' kept runs and tails; gives the joined run count.
template <Element T>
std::uint64_t join_segmented(const CoordinateView<T>& x, const CoordinateView<T>& y,
                             Buffer<SegmentedChunk<T>>& chunks) {
    const Buffer<JoinedChunk> joined = join_chunks<T>(
        chunks.size(), [&](std::size_t k) { return chunks[k].count; },
        [&](std::size_t k, std::uint64_t i) {
            if (chunks[k].kept_run(i) == nullptr) {
                complete_chunk(x, y, chunks[k]);
            }
            return *chunks[k].kept_run(i);
        },
        [&](std::size_t k) -> PointRun<T>& { return chunks[k].tail; }, &PointRun<T>::x, &PointRun<T>::y_mean);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        chunks[k].absorbed = joined[k].absorbed;
        chunks[k].base = joined[k].base;
        total += chunks[k].surviving();
    }
    return total;
}

// The joined runs as stored pieces, once every chunk holds all of its runs.
template <Element T>
RunPieces<T> stored_runs(Buffer<SegmentedChunk<T>>& chunks) {
    RunPieces<T> pieces;
    for (SegmentedChunk<T>& chunk : chunks) {
        if (chunk.surviving() != 0) {
            chunk.stored[chunk.count - 1] = chunk.tail;
            pieces.append(chunk.stored + chunk.absorbed, chunk.surviving());
        }
    }
    return pieces;
}

namespace detail {

// The first point of run i of a chunk: kept, or found from the mark before it.
template <Element T>
std::uint64_t first_point_of_run(const SegmentedChunk<T>& chunk, const CoordinateView<T>& x, std::uint64_t i) {
    if (const PointRun<T>* run = chunk.kept_run(i)) {
        return run->first;
    }
    // From the nearest known run start before run i: a mark, or where the streamed rest stood
    // at a block boundary; then the points are cut on to run i.
    std::uint64_t index;
    OpenRun<T> run;
    std::uint64_t p;
    if (!chunk.streamed.streamed || i < chunk.streamed.first_run) {
        index = i / run_mark_every * run_mark_every;
        p = chunk.marks[i / run_mark_every];
        run = OpenRun<T>{p, element_at(x, p), T{}};
    } else {
        const Buffer<PassSnapshot<T>>& shots = chunk.streamed.snapshots;
        const auto after = std::upper_bound(shots.begin(), shots.end(), i, [](std::uint64_t value, const PassSnapshot<T>& shot) {
            return value < shot.runs_before;
        });
        if (after == shots.begin()) {
            index = chunk.streamed.first_run;
            p = chunk.streamed.start;
            run = OpenRun<T>{p, element_at(x, p), T{}};
        } else {
            const PassSnapshot<T>& shot = *(after - 1);
            index = shot.runs_before;
            p = chunk.streamed.boundary(static_cast<std::size_t>(after - 1 - shots.begin())) - 1;
            run = OpenRun<T>{shot.run.start, shot.run.key, T{}};
        }
    }
    while (index != i) {
        ++p;
        feed_point<false>(run, p, element_at(x, p), T{}, [&](const OpenRun<T>&, std::uint64_t) { ++index; });
    }
    return run.start;
}

// A stretch of points that a stage 2 job streams: its runs are the stage 1 chunk's, and where
// the stretch ends at the chunk's end its last run is the joined one, `closing`.
template <Element T>
struct Stretch {
    std::uint64_t from;
    std::uint64_t to;
    const PointRun<T>* closing;
    const Speculation<T>* streamed;  // the stage 1 job's stream of the chunk's rest, if any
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
                stretches.push_back({p, end_at.point, nullptr, &chunks[k].streamed});
            }
            break;
        }
        stretches.push_back({p, chunks[k].points.end, &chunks[k].tail, &chunks[k].streamed});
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

}  // namespace detail

// What a stage 2 job leaves of its chunk of runs.
template <Element T>
struct GroupedChunk {
    std::uint64_t count = 0;     // groups
    Buffer<OpenEnded<T>> head;   // the first closed groups
    PointRun<T> final_group{};   // the last group; the join extends it when it absorbs
    // The job's own walk for turns: what it found, and where it stood before the last group.
    Buffer<FoundTurn<T>> turns;
    OpenEnded<T> before_final{};
    SlopeSign s_prev = SlopeSign::positive;
    std::uint64_t absorbed = 0;
    std::uint64_t base = 0;

    // Groups 0 .. known_head()-1 are known whole: the last head group's end is known only
    // from the group after it.
    std::uint64_t known_head() const { return head.size() == count - 1 ? head.size() : head.size() - 1; }

    // Group i, if known whole (the last as the join left it).
    bool knows(std::uint64_t i) const { return i == count - 1 || i < known_head(); }
    PointRun<T> record(std::uint64_t i) const {
        if (i == count - 1) {
            return final_group;
        }
        const std::uint64_t next_first = i + 1 < head.size() ? head[i + 1].first : final_group.first;
        return PointRun<T>{head[i].x, head[i].y_mean, head[i].first, next_first - 1};
    }
};

namespace detail {

template <class V>
bool same_bits(V a, V b) {
    return std::memcmp(&a, &b, sizeof(V)) == 0;
}

// Whether a stream in state s before point b goes on exactly as the one that left `shot` there:
// the same open run, open group and last group with the slope before it, bit for bit. Only the
// count of groups seen may differ, which moves the found turns' run_index and nothing else,
// once both have seen two groups and s copies no more head.
template <Element T>
bool same_course(const PassState<T>& s, const PassSnapshot<T>& shot) {
    const OpenRun<T>& r = shot.run;
    const OpenGroup<T>& g = shot.group;
    const TurnWalk<T>& w = shot.walk;
    return s.walk.seen >= s.head_limit && s.walk.seen >= 2 && w.seen >= 2 && s.run.start == r.start &&
           same_bits(s.run.key, r.key) && same_bits(s.run.y_sum, r.y_sum) && s.group.open == g.open &&
           same_bits(s.group.ref, g.ref) && same_bits(s.group.x_sum, g.x_sum) && s.group.count == g.count &&
           s.group.first == g.first && same_bits(s.walk.previous_x, w.previous_x) &&
           same_bits(s.walk.previous_y, w.previous_y) && s.walk.previous_first == w.previous_first &&
           s.walk.s_prev == w.s_prev;
}

// At block boundary b of a stretch that ends before point `to`: where the stage 1 job's stream
// of these points stood at b exactly as s stands, s takes the turns that stream found up to its
// last boundary before `to`, and its state there. Gives the point to stream on from.
template <Element T>
std::uint64_t take_streamed(PassState<T>& s, const Speculation<T>& streamed, std::uint64_t b, std::uint64_t to,
                            Buffer<FoundTurn<T>>& turns) {
    if (streamed.snapshots.empty() || b < streamed.boundary(0) || to <= streamed.boundary(0)) {
        return b;
    }
    const std::size_t here = static_cast<std::size_t>((b - streamed.boundary(0)) / stream_block);
    const std::size_t there = std::min(streamed.snapshots.size() - 1,
                                       static_cast<std::size_t>((to - 1 - streamed.boundary(0)) / stream_block));
    if (here >= there || !same_course(s, streamed.snapshots[here])) {
        return b;
    }
    const PassSnapshot<T>& from = streamed.snapshots[here];
    const PassSnapshot<T>& until = streamed.snapshots[there];
    const std::uint64_t seen = s.walk.seen;
    // Modulo 2^64: the stream's counts of groups and runs move by the same amounts as s's.
    for (std::uint64_t k = from.turns_before; k < until.turns_before; ++k) {
        FoundTurn<T> turn = streamed.turns[k];
        turn.run_index = turn.run_index - from.walk.seen + seen;
        turns.push_back(turn);
    }
    s.run = until.run;
    s.group = until.group;
    s.walk.previous_x = until.walk.previous_x;
    s.walk.previous_y = until.walk.previous_y;
    s.walk.previous_first = until.walk.previous_first;
    s.walk.s_prev = until.walk.s_prev;
    s.walk.seen = until.walk.seen - from.walk.seen + seen;
    s.runs_closed += until.runs_before - from.runs_before;
    s.retry_at = 0;
    return streamed.boundary(there);
}

// A stage 2 job: the runs of the stretches grouped and walked for turns, the first head_limit
// groups kept; where a stretch's points were streamed by their stage 1 job, the job takes from
// that stream what it would find itself (take_streamed).
template <Element T>
GroupedChunk<T> group_stretches(const CoordinateView<T> x, const CoordinateView<T> y,
                                const Buffer<Stretch<T>>& stretches, std::uint64_t head_limit,
                                const StretchKernels<T>& kernels) {
    GroupedChunk<T> chunk;
    RecordStore<FoundTurn<T>> pending(pending_room);
    Buffer<OpenEnded<T>> head(head_limit);
    PassState<T> state;
    state.pending = pending.data();
    state.head = head.data();
    state.head_limit = head_limit;
    state.kernels = &kernels;
    const auto take = [&](const FoundTurn<T>* turns, std::size_t count, std::uint64_t) {
        chunk.turns.insert(chunk.turns.end(), turns, turns + count);
    };
    std::uint64_t last_point = 0;
    for (const Stretch<T>& stretch : stretches) {
        const auto skip = [&](PassState<T>& s, std::uint64_t boundary) {
            return stretch.streamed == nullptr ? boundary
                                               : take_streamed(s, *stretch.streamed, boundary, stretch.to, chunk.turns);
        };
        open_pass_run(state, x, y, stretch.from);
        stream_in_blocks(state, x, y, stretch.from + 1, stretch.to, take, skip);
        if (stretch.closing != nullptr) {
            close_pass_run_as(state, *stretch.closing);
            last_point = stretch.closing->last;
        } else {
            close_pass_run(state, stretch.to);
            last_point = stretch.to - 1;
        }
        take(state.pending, state.pending_count, stretch.to);
        state.pending_count = 0;
    }
    // The open group is the chunk's last: the job does not walk past it, since the join may
    // still change it.
    const TurnWalk<T>& walk = state.walk;
    chunk.count = walk.seen + 1;
    const OpenEnded<T> last = group_so_far(state.group);
    chunk.final_group = {last.x, last.y_mean, last.first, last_point};
    head.resize(std::min(walk.seen, head_limit));
    chunk.head = std::move(head);
    chunk.before_final = {walk.previous_x, walk.previous_y, walk.previous_first};
    chunk.s_prev = walk.s_prev;
    return chunk;
}

// Runs the job of `chunk` again keeping all of its groups, for a join or a seam that needs
// more of them than it kept; what the join already settled for it stays.
template <Element T>
void keep_all_groups(GroupedChunk<T>& chunk, const CoordinateView<T>& x, const CoordinateView<T>& y,
                     const Buffer<Stretch<T>>& stretches, const StretchKernels<T>& kernels) {
    std::uint64_t points = 0;
    for (const Stretch<T>& stretch : stretches) {
        points += stretch.to - stretch.from;
    }
    GroupedChunk<T> whole = group_stretches(x, y, stretches, points, kernels);
    whole.final_group = chunk.final_group;
    whole.absorbed = chunk.absorbed;
    whole.base = chunk.base;
    chunk = std::move(whole);
}

}  // namespace detail

// Stages 2 and 3 of the chunked route over the stage 1 chunks, joined (join_segmented) into
// `runs` runs: stage 2 on `workers` jobs, the stage 2 join and the turn walk across the seams.
template <Element T>
TurnSets<T> chunked_turns(const CoordinateView<T>& x, const CoordinateView<T>& y,
                          const Buffer<SegmentedChunk<T>>& segmented, std::uint64_t runs, std::size_t workers,
                          const StretchKernels<T>& kernels = stretch_kernels<T>()) {
    const Buffer<IndexRange> ranges = chunk_ranges(runs, workers);
    // Where each job's first run starts, and (past the last) the end of the list.
    Buffer<detail::RunPosition> starts(ranges.size() + 1, detail::RunPosition{segmented.size(), 0});
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        starts[k] = detail::locate_run(segmented, x, ranges[k].start);
    }
    Buffer<Buffer<detail::Stretch<T>>> plans(ranges.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        plans[k] = detail::stretches_of(segmented, x, starts[k], starts[k + 1]);
    }
    // The jobs only read x, y and the stage 1 chunks; each fills its own result.
    Buffer<GroupedChunk<T>> chunks = run_jobs<GroupedChunk<T>>(
        ranges.size(), [&](std::size_t k) { return detail::group_stretches(x, y, plans[k], seam_groups, kernels); });

    const Buffer<JoinedChunk> joined = join_chunks<T>(
        chunks.size(), [&](std::size_t k) { return chunks[k].count; },
        [&](std::size_t k, std::uint64_t i) {
            if (!chunks[k].knows(i)) {
                detail::keep_all_groups(chunks[k], x, y, plans[k], kernels);
            }
            return chunks[k].record(i);
        },
        [&](std::size_t k) -> PointRun<T>& { return chunks[k].final_group; }, &PointRun<T>::y_mean,
        &PointRun<T>::x);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        chunks[k].absorbed = joined[k].absorbed;
        chunks[k].base = joined[k].base;
    }

    TurnSets<T> sets;
    TurnWalk<T> walk;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        GroupedChunk<T>& chunk = chunks[k];
        if (chunk.absorbed == chunk.count) {
            continue;
        }
        // The first pair (i, i + 1) whose slope is not carried, among the groups known whole.
        const auto settled_pair = [&] {
            const std::uint64_t known = chunk.known_head();
            for (std::uint64_t i = chunk.absorbed; i + 1 < known; ++i) {
                if (!carries_slope(chunk.head[i].x, chunk.head[i + 1].x)) {
                    return i;
                }
            }
            return chunk.count;
        };
        std::uint64_t settled = settled_pair();
        if (settled == chunk.count && chunk.known_head() != chunk.count - 1) {
            detail::keep_all_groups(chunk, x, y, plans[k], kernels);
            settled = settled_pair();
        }
        if (settled == chunk.count) {
            for (std::uint64_t i = chunk.absorbed; i < chunk.count; ++i) {
                walk_group(sets, walk, chunk.record(i));
            }
            continue;
        }
        for (std::uint64_t i = chunk.absorbed; i <= settled + 1; ++i) {
            walk_group(sets, walk, chunk.record(i));
        }
        const auto global = [&](std::uint64_t i) { return chunk.base + (i - chunk.absorbed); };
        for (FoundTurn<T> turn : chunk.turns) {
            if (turn.run_index > settled) {
                turn.run_index = global(turn.run_index);
                record_turns(sets, walk, &turn, 1);
            }
        }
        // Where the job's walk stood before its last group, which the join may have changed.
        walk.previous_x = chunk.before_final.x;
        walk.previous_y = chunk.before_final.y_mean;
        walk.previous_first = chunk.before_final.first;
        walk.s_prev = chunk.s_prev;
        walk.seen = global(chunk.count - 2) + 1;
        walk_group(sets, walk, chunk.final_group);
    }
    finish_turns(sets, walk);
    return sets;
}

}  // namespace stripemark
