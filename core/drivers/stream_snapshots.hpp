// The stream that a stage 1 job runs over the rest of its chunk where stage 2 will be chunked
// too, and its takeover by a stage 2 job. The stream goes through stages 1 to 3 from a run's
// first point as a stage 2 job would go from there, keeping a snapshot of its state at every
// block boundary and the turns it found. A stage 2 job that reaches a boundary in the very state
// the stream had there, but for the count of groups, would find what the stream found from there
// on; it takes that instead of streaming it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/one_pass.hpp"
#include "core/drivers/run_marks.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/run_consolidation.hpp"
#include "core/stages/run_segmentation.hpp"
#include "core/stages/turn_points.hpp"

namespace stripemark {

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

// A stage 1 job's stream over the rest of its chunk: its snapshots at every block boundary and
// the turns it found, whose run_index counts its own groups.
template <Element T>
struct StreamedRest {
    bool present = false;         // whether the job streamed its rest at all
    std::uint64_t start = 0;      // the stream's first point
    std::uint64_t first_run = 0;  // the chunk's index of the run that opens there
    Buffer<PassSnapshot<T>> snapshots;  // at block_end(start), and every stream_block points on
    Buffer<FoundTurn<T>> turns;

    std::uint64_t boundary(std::size_t i) const { return block_end(start) + i * stream_block; }
};

// The sink of the stream: it counts the runs closed, for the snapshots' run indices.
struct RunCount {
    std::uint64_t closed = 0;

    template <Element T>
    [[gnu::always_inline]] void group(std::uint64_t, T, T, std::uint64_t) {}
    [[gnu::always_inline]] void run() { ++closed; }
    [[gnu::always_inline]] void plain_points(std::uint64_t points) { closed += points; }
    [[gnu::always_inline]] void joining_points(std::uint64_t points) { closed += points; }
    [[gnu::always_inline]] bool may_skip(std::uint64_t) const { return true; }
};

// The rest of a chunk, from the first point of the open run `run` (the chunk's run `index`) to
// point `end`, streamed into `rest` at `tolerance`. Leaves the chunk's last run, with its y sum,
// in `run`; gives the runs closed.
template <Element T>
std::uint64_t stream_rest(const CoordinateView<T>& x, const CoordinateView<T>& y, OpenRun<T>& run,
                          std::uint64_t index, std::uint64_t end, T tolerance, const StretchKernels<T>& kernels,
                          StreamedRest<T>& rest) {
    rest.present = true;
    rest.start = run.start;
    rest.first_run = index;
    rest.snapshots.reserve((end - run.start) / stream_block + 1);
    RecordStore<FoundTurn<T>> pending(pending_room);
    PassState<T, RunCount> state = start_pass(pending.data(), tolerance, kernels, RunCount{});
    open_pass_run(state, x, y, run.start);
    const auto take = [&](const FoundTurn<T>* turns, std::size_t count, std::uint64_t at) {
        append_records(rest.turns, turns, count);
        if (at < end) {
            rest.snapshots.push_back(
                {state.run, state.group, state.walk, rest.turns.size(), index + state.sink.closed});
        }
    };
    stream_in_blocks(state, x, y, run.start + 1, end, take);
    run = state.run;
    return state.sink.closed;
}

// The nearest run at or before the chunk's run i (i >= rest.first_run) whose start the stream
// knows, with its open run there for cutting on (no y sum).
template <Element T>
KnownRunStart nearest_streamed_start(const StreamedRest<T>& rest, const CoordinateView<T>& x, std::uint64_t i,
                                     OpenRun<T>& run) {
    const Buffer<PassSnapshot<T>>& shots = rest.snapshots;
    const auto after = std::upper_bound(shots.begin(), shots.end(), i, [](std::uint64_t value, const PassSnapshot<T>& shot) {
        return value < shot.runs_before;
    });
    if (after == shots.begin()) {
        run = open_cut_run(x, rest.start);
        return {rest.first_run, rest.start};
    }
    const PassSnapshot<T>& shot = *(after - 1);
    run = cut_only(shot.run);
    return {shot.runs_before, rest.boundary(static_cast<std::size_t>(after - 1 - shots.begin())) - 1};
}

// Whether a pass in state s before a boundary goes on exactly as the stream that left `shot`
// there: the sink lets it skip, and run, group and walk stand alike (same_position). Both run
// at the call's one tolerance, so equal states go on alike whatever its value.
template <Element T, class Sink>
bool same_course(const PassState<T, Sink>& s, const PassSnapshot<T>& shot) {
    return s.sink.may_skip(s.walk.seen) && same_position(s.walk, shot.walk) && same_state(s.run, shot.run) &&
           same_state(s.group, shot.group);
}

// At block boundary b of a span of points that ends before point `to`: where the stream of these
// points stood at b exactly as s stands, s takes the turns the stream found up to its last
// boundary before `to`, and its state there. Gives the point to stream on from.
template <Element T, class Sink>
std::uint64_t take_streamed(PassState<T, Sink>& s, const StreamedRest<T>& rest, std::uint64_t b, std::uint64_t to,
                            Buffer<FoundTurn<T>>& turns) {
    if (rest.snapshots.empty() || b < rest.boundary(0) || to <= rest.boundary(0)) {
        return b;
    }
    const std::size_t here = static_cast<std::size_t>((b - rest.boundary(0)) / stream_block);
    const std::size_t there =
        std::min(rest.snapshots.size() - 1, static_cast<std::size_t>((to - 1 - rest.boundary(0)) / stream_block));
    if (here >= there || !same_course(s, rest.snapshots[here])) {
        return b;
    }
    const PassSnapshot<T>& from = rest.snapshots[here];
    const PassSnapshot<T>& until = rest.snapshots[there];
    const std::uint64_t seen = s.walk.seen;
    // Modulo 2^64: the stream's count of groups moves by the same amount as s's.
    make_room(turns, until.turns_before - from.turns_before);
    for (std::uint64_t k = from.turns_before; k < until.turns_before; ++k) {
        FoundTurn<T> turn = rest.turns[k];
        turn.run_index = turn.run_index - from.walk.seen + seen;
        turns.push_back(turn);
    }
    resume_pass(s, until.run, until.group, until.walk, until.walk.seen - from.walk.seen + seen);
    return rest.boundary(there);
}

}  // namespace stripemark
