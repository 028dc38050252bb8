// Stage 2 of the chunked route: the joined run list is cut into chunks by run index, and each
// job regenerates the runs of its chunk from the points (spans of points between known run
// starts, with the joined, extended last runs of the stage 1 chunks put in where they belong),
// groups them, and walks its groups for turns as stage 3 would. Where a span's points were
// streamed by their stage 1 job, it takes that stream over where it can (take_streamed). A job
// keeps its first groups, its last two, and the turns it found.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/buffers.hpp"
#include "core/drivers/locate_runs.hpp"
#include "core/drivers/one_pass.hpp"
#include "core/drivers/segment_jobs.hpp"
#include "core/drivers/stream_snapshots.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/turn_points.hpp"

namespace stripemark {

// The groups a stage 2 job keeps from its start, for the join and the seams.
inline constexpr std::uint64_t seam_groups = 128;

// A span of points that a stage 2 job streams: its runs are the stage 1 chunk's, and where the
// span ends at the chunk's end its last run is the joined one, `closing`.
template <Element T>
struct PointSpan {
    std::uint64_t from;
    std::uint64_t to;
    const PointRun<T>* closing;
    const StreamedRest<T>* rest;  // the stage 1 job's stream of the chunk's rest, if any
};

// The spans of the joined runs from the one at `start_at` to the one before `end_at`; an end_at
// with chunk == chunks.size() stands for the end of the list.
template <Element T>
Buffer<PointSpan<T>> spans_of(const Buffer<SegmentedChunk<T>>& chunks, const CoordinateView<T>& x,
                              RunPosition start_at, RunPosition end_at, T tolerance) {
    Buffer<PointSpan<T>> spans;
    std::size_t k = start_at.chunk;
    std::uint64_t p = start_at.point;
    for (;;) {
        if (k == end_at.chunk) {
            if (p < end_at.point) {
                spans.push_back({p, end_at.point, nullptr, &chunks[k].rest});
            }
            break;
        }
        spans.push_back({p, chunks[k].points.end, &chunks[k].tail, &chunks[k].rest});
        do {
            ++k;
        } while (k < chunks.size() && chunks[k].surviving() == 0);
        if (k == chunks.size()) {
            break;
        }
        p = first_point_of_run(chunks[k], x, chunks[k].absorbed, tolerance);
    }
    return spans;
}

// What a stage 2 job leaves of its chunk of runs.
template <Element T>
struct GroupedChunk {
    std::uint64_t count = 0;     // groups
    Buffer<OpenEnded<T>> head;   // the first closed groups
    PointRun<T> final_group{};   // the last group; the join extends it when it absorbs
    // The job's own walk for turns: what it found, and where it stood before the last group.
    Buffer<FoundTurn<T>> turns;
    TurnWalk<T> walk{};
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

// The sink of a stage 2 job: its first `limit` groups copied to `head`; no plain stretch is
// passed over, nor a stream taken over, before they are all copied.
template <Element T>
struct HeadCapture {
    OpenEnded<T>* head = nullptr;
    std::uint64_t limit = 0;

    [[gnu::always_inline]] void group(std::uint64_t seen, T gx, T gy, std::uint64_t gfirst) {
        if (seen < limit) [[unlikely]] {
            head[seen] = {gx, gy, gfirst};
        }
    }
    [[gnu::always_inline]] void run() {}
    [[gnu::always_inline]] void plain_points(std::uint64_t) {}
    [[gnu::always_inline]] void joining_points(std::uint64_t) {}
    [[gnu::always_inline]] bool may_skip(std::uint64_t seen) const { return seen >= limit; }
};

// A stage 2 job: the runs of the spans grouped and walked for turns, the first head_limit groups
// kept.
template <Element T>
GroupedChunk<T> group_spans(const CoordinateView<T> x, const CoordinateView<T> y, const Buffer<PointSpan<T>>& spans,
                            std::uint64_t head_limit, T tolerance, const StretchKernels<T>& kernels) {
    GroupedChunk<T> chunk;
    RecordStore<FoundTurn<T>> pending(pending_room);
    Buffer<OpenEnded<T>> head(head_limit);
    PassState<T, HeadCapture<T>> state =
        start_pass(pending.data(), tolerance, kernels, HeadCapture<T>{head.data(), head_limit});
    const auto take = [&](const FoundTurn<T>* turns, std::size_t count, std::uint64_t) {
        append_records(chunk.turns, turns, count);
    };
    std::uint64_t last_point = 0;
    for (const PointSpan<T>& span : spans) {
        const auto resume = [&](PassState<T, HeadCapture<T>>& s, std::uint64_t boundary) {
            return span.rest == nullptr ? boundary : take_streamed(s, *span.rest, boundary, span.to, chunk.turns);
        };
        open_pass_run(state, x, y, span.from);
        stream_in_blocks(state, x, y, span.from + 1, span.to, take, resume);
        if (span.closing != nullptr) {
            close_pass_run_as(state, *span.closing);
            last_point = span.closing->last;
        } else {
            close_pass_run(state, span.to);
            last_point = span.to - 1;
        }
        hand_on_pending(state, take, span.to);
    }
    // The open group is the chunk's last: the job does not walk past it, since the join may
    // still change it.
    chunk.count = state.walk.seen + 1;
    const OpenEnded<T> last = group_so_far(state.group);
    chunk.final_group = {last.x, last.y_mean, last.first, last_point};
    head.resize(std::min(state.walk.seen, head_limit));
    chunk.head = std::move(head);
    chunk.walk = state.walk;
    return chunk;
}

// Runs the job of `chunk` again keeping all of its groups, for a join or a seam that needs more
// of them than it kept; what the join already settled for it stays.
template <Element T>
void keep_all_groups(GroupedChunk<T>& chunk, const CoordinateView<T>& x, const CoordinateView<T>& y,
                     const Buffer<PointSpan<T>>& spans, T tolerance, const StretchKernels<T>& kernels) {
    std::uint64_t points = 0;
    for (const PointSpan<T>& span : spans) {
        points += span.to - span.from;
    }
    GroupedChunk<T> whole = group_spans(x, y, spans, points, tolerance, kernels);
    whole.final_group = chunk.final_group;
    whole.absorbed = chunk.absorbed;
    whole.base = chunk.base;
    chunk = std::move(whole);
}

}  // namespace stripemark
