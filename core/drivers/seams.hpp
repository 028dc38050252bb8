// Stage 3 across the stage 2 chunks, on the calling thread: after the stage 2 join (which, like
// the stage 1 join, touches only prefixes), the turn walk over the joined groups. It examines
// the groups near each seam itself and takes a job's turns from the first pair of its groups
// whose x differ on: from there, a job's walk depends on nothing before it, so it saw exactly
// what this walk sees. Where the join or a seam needs more of a job's groups than it kept, that
// job is run again keeping them all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffers.hpp"
#include "core/drivers/chunking.hpp"
#include "core/drivers/group_jobs.hpp"
#include "core/element.hpp"
#include "core/records.hpp"
#include "core/stages/turn_points.hpp"

namespace stripemark {

// The stage 2 join over the jobs' kept groups and last groups; `spans[k]` re-runs job k.
template <Element T>
void join_grouped(const CoordinateView<T>& x, const CoordinateView<T>& y, Buffer<GroupedChunk<T>>& chunks,
                  const Buffer<Buffer<PointSpan<T>>>& spans, T tolerance, const StretchKernels<T>& kernels) {
    const Buffer<JoinedChunk> joined = join_chunks<T>(
        chunks.size(), [&](std::size_t k) { return chunks[k].count; },
        [&](std::size_t k, std::uint64_t i) {
            if (!chunks[k].knows(i)) {
                keep_all_groups(chunks[k], x, y, spans[k], tolerance, kernels);
            }
            return chunks[k].record(i);
        },
        [&](std::size_t k) -> PointRun<T>& { return chunks[k].final_group; }, &PointRun<T>::y_mean,
        &PointRun<T>::x, tolerance);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        chunks[k].absorbed = joined[k].absorbed;
        chunks[k].base = joined[k].base;
    }
}

// The first pair (i, i + 1) of a job's groups known whole whose slope is not carried at
// `tolerance`, or the job's group count.
template <Element T>
std::uint64_t settled_pair(const GroupedChunk<T>& chunk, T tolerance) {
    const std::uint64_t known = chunk.known_head();
    for (std::uint64_t i = chunk.absorbed; i + 1 < known; ++i) {
        if (!carries_slope(chunk.head[i].x, chunk.head[i + 1].x, tolerance)) {
            return i;
        }
    }
    return chunk.count;
}

// The turn walk over the joined groups of the jobs, taking each job's own turns past its seam.
template <Element T>
TurnSets<T> walk_seams(const CoordinateView<T>& x, const CoordinateView<T>& y, Buffer<GroupedChunk<T>>& chunks,
                       const Buffer<Buffer<PointSpan<T>>>& spans, T tolerance, const StretchKernels<T>& kernels) {
    TurnSets<T> sets;
    TurnWalk<T> walk;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        GroupedChunk<T>& chunk = chunks[k];
        if (chunk.absorbed == chunk.count) {
            continue;
        }
        std::uint64_t settled = settled_pair(chunk, tolerance);
        if (settled == chunk.count && chunk.known_head() != chunk.count - 1) {
            keep_all_groups(chunk, x, y, spans[k], tolerance, kernels);
            settled = settled_pair(chunk, tolerance);
        }
        if (settled == chunk.count) {
            for (std::uint64_t i = chunk.absorbed; i < chunk.count; ++i) {
                walk_group(sets, walk, chunk.record(i), tolerance);
            }
            continue;
        }
        for (std::uint64_t i = chunk.absorbed; i <= settled + 1; ++i) {
            walk_group(sets, walk, chunk.record(i), tolerance);
        }
        const auto global = [&](std::uint64_t i) { return chunk.base + (i - chunk.absorbed); };
        // The job's turns past the settled pair, moved to the front of its own list with their
        // indices made global, and recorded as one batch: on short hatches a job holds a turn
        // every few dozen points.
        std::size_t taken = 0;
        for (const FoundTurn<T>& turn : chunk.turns) {
            if (turn.run_index > settled) {
                FoundTurn<T>& moved = chunk.turns[taken++];
                moved = turn;
                moved.run_index = global(turn.run_index);
            }
        }
        if (taken > 0) {
            record_turns(sets, walk, chunk.turns.data(), taken, tolerance);
        }
        // On from where the job's walk stood before its last group, which the join may have
        // changed.
        resume_walk(walk, chunk.walk, global(chunk.count - 2) + 1);
        walk_group(sets, walk, chunk.final_group, tolerance);
    }
    finish_turns(sets, walk);
    return sets;
}

}  // namespace stripemark
